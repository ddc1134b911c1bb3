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

// One owner of a Win32 resource and its close function, as WIL's unique_any: the resource is closed
// on every path out of its scope and never twice. `Close` and `Valid` are empty function objects and
// `Empty` is what an owner holds when it holds nothing, so a new kind of handle is a close function
// and an alias.
struct NonNull {
    template <typename T>
    [[nodiscard]] bool operator()(T h) const {
        return h != T{};
    }
};

// Kernel handles come back as null from some calls and as INVALID_HANDLE_VALUE from others.
struct HandleValid {
    [[nodiscard]] bool operator()(HANDLE h) const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

template <typename T, typename Close, typename Valid = NonNull, T Empty = T{}>
class UniqueAny {
public:
    UniqueAny() = default;
    explicit UniqueAny(T h) : h_(h) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& o) noexcept : h_(std::exchange(o.h_, Empty)) {}
    UniqueAny& operator=(UniqueAny&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.h_, Empty));
        }
        return *this;
    }
    ~UniqueAny() { reset(); }

    void reset(T h = Empty) {
        if (valid()) {
            Close{}(h_);
        }
        h_ = h;
    }
    [[nodiscard]] T get() const { return h_; }
    [[nodiscard]] T release() { return std::exchange(h_, Empty); }
    [[nodiscard]] bool valid() const { return Valid{}(h_); }
    // For a call that hands the resource out through a pointer: whatever was held is closed first.
    [[nodiscard]] T* put() {
        reset();
        return &h_;
    }

private:
    T h_ = Empty;
};

struct CloseHandleFn {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
struct FindCloseFn {
    void operator()(HANDLE h) const { ::FindClose(h); }
};
struct FreeLibraryFn {
    void operator()(HMODULE h) const { ::FreeLibrary(h); }
};
struct RegCloseKeyFn {
    void operator()(HKEY h) const { ::RegCloseKey(h); }
};
struct LocalFreeFn {
    void operator()(void* p) const { ::LocalFree(p); }
};
struct ReleaseScreenDcFn {
    void operator()(HDC dc) const { ::ReleaseDC(nullptr, dc); }
};

using UniqueHandle = UniqueAny<HANDLE, CloseHandleFn, HandleValid>;
using UniqueFind = UniqueAny<HANDLE, FindCloseFn, HandleValid>;
using UniqueModule = UniqueAny<HMODULE, FreeLibraryFn>;
using UniqueKey = UniqueAny<HKEY, RegCloseKeyFn>;
// A block the system allocated with LocalAlloc for the caller (FormatMessageW, CommandLineToArgvW).
template <typename T>
using UniqueLocal = UniqueAny<T*, LocalFreeFn>;
using UniqueScreenDc = UniqueAny<HDC, ReleaseScreenDcFn>;
