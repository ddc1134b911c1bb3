#include "ui/boxes.h"

#include "base/win.h"

namespace {
constexpr const wchar_t* kCaption = L"Kelpa TUN";
}

void info_box(HWND owner, std::string_view text) {
    ::MessageBoxW(owner, wide(text).c_str(), kCaption, MB_OK);
}

void fatal_error_box(std::string_view text) {
    ::MessageBoxW(nullptr, wide(text).c_str(), kCaption, MB_OK | MB_ICONERROR);
}
