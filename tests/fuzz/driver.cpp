// A stand-in for libFuzzer where the compiler has none (GCC): runs every seed file, then mutations
// of them, through the target under the sanitizers. A crash or sanitizer report fails the run; the
// input that caused it is written to crash-input first. The same targets link with
// -fsanitize=fuzzer under a compiler that has it.
//   fuzz_x [-runs=N] [-max_total_time=SECONDS] [-seed=S] DIR_OR_FILE...
// With a time limit the run ends at whichever comes first; -runs=-1 means no count limit.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

// The header is there whenever the compiler ships the sanitizers, the callback only when the target
// is built with one (an optimised tree without them still links).
#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define KELPA_FUZZ_DEATH_CALLBACK 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> g_current;

void save_current() {
    std::ofstream out("crash-input", std::ios::binary);
    out.write(reinterpret_cast<const char*>(g_current.data()),
              static_cast<std::streamsize>(g_current.size()));
}

// An exact-size heap copy, so reading one byte past the input is a sanitizer report.
void run_one(const std::vector<std::uint8_t>& input) {
    g_current = input;
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    if (!input.empty()) {
        std::memcpy(copy.get(), input.data(), input.size());
    }
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

std::vector<std::uint8_t> mutate(const std::vector<std::uint8_t>& base,
                                 const std::vector<std::vector<std::uint8_t>>& all,
                                 std::mt19937_64& rng) {
    std::vector<std::uint8_t> v = base;
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        const auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
        switch (rng() % 7) {
        case 0:  // flip a bit
            if (!v.empty())
                v[pick(v.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        case 1:  // a byte of special value
            if (!v.empty()) {
                static const std::uint8_t specials[] = {0x00, 0x01, 0x3F, 0x40, 0x7F, 0x80, 0xC0, 0xFF,
                                                        '.',  '/',  ':',  '@',  '?',  '#',  '[',  ']'};
                v[pick(v.size())] = specials[pick(sizeof specials)];
            }
            break;
        case 2:  // insert a random byte
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(pick(v.size() + 1)),
                     static_cast<std::uint8_t>(rng()));
            break;
        case 3:  // erase a range
            if (!v.empty()) {
                const auto at = pick(v.size());
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(at),
                        v.begin() + static_cast<std::ptrdiff_t>(at + pick(v.size() - at) + 1));
            }
            break;
        case 4:  // truncate
            v.resize(pick(v.size() + 1));
            break;
        case 5: {  // splice in a piece of another input
            const auto& other = all[pick(all.size())];
            if (!other.empty()) {
                const auto from = pick(other.size());
                const auto len = pick(other.size() - from) + 1;
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(pick(v.size() + 1)),
                         other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + len));
            }
            break;
        }
        default:  // duplicate a range
            if (!v.empty() && v.size() < 4096) {
                const auto at = pick(v.size());
                const auto len = pick(v.size() - at) + 1;
                std::vector<std::uint8_t> piece(v.begin() + static_cast<std::ptrdiff_t>(at),
                                                v.begin() + static_cast<std::ptrdiff_t>(at + len));
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(pick(v.size() + 1)), piece.begin(),
                         piece.end());
            }
            break;
        }
    }
    return v;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    long seconds = 0;
    unsigned long long seed = 1;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0) {
            runs = std::strtol(arg.c_str() + 6, nullptr, 10);
        } else if (arg.rfind("-max_total_time=", 0) == 0) {
            seconds = std::strtol(arg.c_str() + 16, nullptr, 10);
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::directory_iterator(arg)) {
                seeds.push_back(read_file(e.path()));
            }
        } else {
            seeds.push_back(read_file(arg));
        }
    }
    // Whatever ends the run early leaves the input that did it behind.
#ifdef KELPA_FUZZ_DEATH_CALLBACK
    __sanitizer_set_death_callback(save_current);
#endif
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) {
        std::signal(sig, [](int) {
            save_current();
            std::_Exit(1);
        });
    }
    seeds.push_back({});
    for (const auto& s : seeds) {
        run_one(s);
    }
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long done = 0;
    for (; runs < 0 || done < runs; ++done) {
        // The clock is asked every 256 runs only: a DNS answer costs less than reading it.
        if (seconds > 0 && done % 256 == 0 && std::chrono::steady_clock::now() >= end) {
            break;
        }
        run_one(mutate(seeds[static_cast<std::size_t>(rng() % seeds.size())], seeds, rng));
    }
    std::printf("%zu seeds, %ld mutated runs: no failure\n", seeds.size(), done);
    return 0;
}
