#include "base/device_id.h"

#include <chrono>

#include "base/folders.h"
#include "base/fs.h"
#include "base/state.h"
#include "base/text.h"

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kIdLength = 8;

std::uint64_t clock_seed() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns < 0 ? 1 : static_cast<std::uint64_t>(ns);
}

}  // namespace

bool is_valid_device_id(std::string_view text) {
    if (text.size() != kIdLength) {
        return false;
    }
    for (char c : text) {
        if (kAlphabet.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::string make_device_id(std::uint64_t seed) {
    std::uint64_t x = seed;
    std::string id;
    for (std::size_t i = 0; i < kIdLength; ++i) {
        x = x * 6364136223846793005ULL + 1;
        id += kAlphabet[x % kAlphabet.size()];
    }
    return id;
}

Result<std::string> load_or_create_device_id() {
    const Path dir = data_dir();
    const Path file = dir / kDeviceIdFile;
    if (auto text = read_state_text(file)) {
        const std::string_view stored = trim_unicode(*text);
        if (is_valid_device_id(stored)) {
            return std::string(stored);
        }
    }

    std::string id = make_device_id(clock_seed());
    if (!is_valid_device_id(id)) {
        return fail("设备码无效");
    }
    if (auto made = create_dir_all(dir); !made) {
        return std::unexpected(std::move(made.error()));
    }
    if (auto written = write_state_file(file, id + "\n"); !written) {
        return std::unexpected(std::move(written.error()).context("无法保存设备码"));
    }
    return id;
}
