#pragma once
// Windows-only helpers: UTF-16 at the Win32 boundary and one owner per handle.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

[[nodiscard]] inline std::wstring wide(std::string_view s) {
    std::u16string u = utf8_to_utf16(s);
    return std::wstring(u.begin(), u.end());
}

[[nodiscard]] inline std::string narrow(std::wstring_view s) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// The process's arguments as Windows splits them, the program name first.
[[nodiscard]] std::vector<std::string> command_line_arguments();

// Owns one kernel handle; closing it twice or forgetting it on an early return is impossible.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.h_, nullptr));
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    void reset(HANDLE h = nullptr) {
        if (valid()) {
            ::CloseHandle(h_);
        }
        h_ = h;
    }
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] HANDLE release() { return std::exchange(h_, nullptr); }
    [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = nullptr;
};
