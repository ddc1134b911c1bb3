#pragma once
// QR pictures made at test time by the host's own tools (qrencode, ImageMagick, cwebp), for the
// native tree directly and for the Windows tree from inside Wine, whose processes can start a host
// program and wait for it. Every fixture is written once per test program into its own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

#include "base/fs.h"
#include "support.h"

namespace qr_fixtures {

inline constexpr const char* kUrl = "https://sub.example.com/api/v1/client/subscribe?token=3f9a&flag=meta";
inline constexpr const char* kSecondUrl = "https://second.example.net/readable";
inline constexpr const char* kUnicodeUrl = "https://例子.测试/订阅?名=值&v=café";

#ifdef _WIN32
// Wine's own entry points; none of them exists on real Windows, where these fixtures are skipped.
// A Wine entry point by name, or null.
template <typename Fn>
Fn wine_entry(const wchar_t* module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(module), name)));
}

inline bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline std::string host_path(const Path& p) {
    using Fn = char*(__cdecl*)(const wchar_t*);
    auto fn = wine_entry<Fn>(L"kernel32.dll", "wine_get_unix_file_name");
    if (fn == nullptr) {
        return {};
    }
    char* unix_path = fn(p.c_str());
    if (unix_path == nullptr) {
        return {};
    }
    std::string out = unix_path;
    ::HeapFree(::GetProcessHeap(), 0, unix_path);
    return out;
}

// Starts a host program and waits for it; its exit status, or -1 when it could not be started.
inline int run_host(const std::vector<std::string>& argv) {
    using Fn = long(__cdecl*)(char* const*, int);
    auto fn = wine_entry<Fn>(L"ntdll.dll", "__wine_unix_spawnvp");
    if (fn == nullptr) {
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return static_cast<int>(fn(args.data(), 1));
}
#else
inline bool under_wine() {
    return false;
}

inline std::string host_path(const Path& p) {
    return p.string();
}

inline int run_host(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

inline bool host_tools_reachable() {
#ifdef _WIN32
    return under_wine();
#else
    return true;
#endif
}

// The folder of the fixtures, made on first use; empty with a test failure when a tool is missing.
class Fixtures {
public:
    static const Fixtures& get() {
        static Fixtures f;
        return f;
    }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] Path path(const std::string& name) const { return dir_.path() / name; }
    [[nodiscard]] std::string bytes(const std::string& name) const {
        auto r = read_whole_file(path(name));
        return r ? *r : std::string();
    }
    [[nodiscard]] const std::string& problem() const { return problem_; }

private:
    Fixtures() { ok_ = make(); }

    bool run(const std::vector<std::string>& argv) {
        if (run_host(argv) == 0) {
            return true;
        }
        problem_ = "could not run";
        for (const auto& a : argv) {
            problem_ += " " + a;
        }
        problem_ += " (Debian packages qrencode, imagemagick and webp)";
        return false;
    }

    bool make() {
        const std::string d = host_path(dir_.path());
        if (d.empty()) {
            problem_ = "no host path for the fixture folder";
            return false;
        }
        auto at = [&](const char* name) { return d + "/" + name; };
        const std::string qrencode = "/usr/bin/qrencode", convert = "/usr/bin/convert",
                          cwebp = "/usr/bin/cwebp";
        return run({qrencode, "-s", "6", "-m", "4", "-o", at("url.png"), kUrl}) &&
               run({qrencode, "-s", "6", "-m", "4", "-o", at("second.png"), kSecondUrl}) &&
               run({qrencode, "-s", "6", "-m", "4", "-o", at("newline.png"),
                    std::string(kSecondUrl) + "\r\n"}) &&
               run({qrencode, "-s", "6", "-m", "4", "-o", at("unicode.png"), kUnicodeUrl}) &&
               run({qrencode, "-s", "6", "-m", "4", "-o", at("blank.png"), "   "}) &&
               run({convert, at("url.png"), at("url.jpg")}) && run({convert, at("url.png"), at("url.gif")}) &&
               run({convert, at("url.png"), at("url.bmp")}) &&
               run({convert, at("url.png"), "BMP3:" + at("url3.bmp")}) &&
               run({convert, at("url.png"), "-fill", "#1e3c78", "-opaque", "black",
                    "PNG24:" + at("url-rgb.png")}) &&
               run({convert, at("url.png"), "-alpha", "on", "PNG32:" + at("url-rgba.png")}) &&
               run({cwebp, "-quiet", "-q", "75", at("url.png"), "-o", at("url.webp")}) &&
               run({cwebp, "-quiet", "-lossless", at("url.png"), "-o", at("url-lossless.webp")}) &&
               run({convert, at("blank.png"), at("url.png"), "+append", at("blank-then-url.png")}) &&
               run({convert, at("url.png"), at("blank.png"), "-append", at("url-then-blank.png")}) &&
               // Most of the code under a black square: far beyond what error correction can mend.
               run({convert, at("url.png"), "-fill", "black", "-draw", "rectangle 40,40 150,150",
                    at("damaged.png")}) &&
               run({convert, at("damaged.png"), at("second.png"), "+append", at("damaged-and-second.png")}) &&
               run({convert, "-size", "160x120", "xc:white", "-fill", "black", "-draw",
                    "rectangle 20,20 60,100", at("plain.png")});
    }

    TempDir dir_;
    bool ok_ = false;
    std::string problem_;
};

}  // namespace qr_fixtures

// Fails the test when the fixtures could not be made; skips it where no host tools can run at all.
#define REQUIRE_QR_FIXTURES()                                                                       \
    do {                                                                                            \
        if (!qr_fixtures::host_tools_reachable()) {                                                 \
            GTEST_SKIP() << "host tools for QR fixtures are reachable only natively or under Wine"; \
        }                                                                                           \
        ASSERT_TRUE(qr_fixtures::Fixtures::get().ok()) << qr_fixtures::Fixtures::get().problem();   \
    } while (0)
