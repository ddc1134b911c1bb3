#include "ui/modeswitch_win.h"

#include "base/fs.h"
#include "ui/chrome.h"
#include "ui/ids.h"

Result<HWND> create_mode_switch(HWND parent, int x, int y) {
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = mode_switch_proc;
    wc.hInstance = module;
    wc.lpszClassName = kModeSwitchClass;
    (void)::RegisterClassW(&wc);
    HWND control = ::CreateWindowExW(
        0, kModeSwitchClass, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, scale(x), scale(y), scale(176),
        scale(28), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdModeSwitch)), module, nullptr);
    if (control == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    return control;
}

// Stub of the skeleton: the drawing-kit engineer builds the switch's procedure.
LRESULT CALLBACK mode_switch_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return ::DefWindowProcW(window, message, wparam, lparam);
}
