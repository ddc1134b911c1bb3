#include "ui/window_win.h"

#include "ui/window.h"

// Stubs of the skeleton: the main-window engineer builds the window here.

Result<> run_main_window() {
    return fail(not_built_yet("main window"));
}

Result<> activate_running_instance() {
    return fail(not_built_yet("window activation"));
}

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void show_toast(HWND, std::string_view) {}

void hide_toast(HWND) {}

void layout_main_window(HWND) {}

void layout_expiry_row(HWND) {}

void refresh_main_window(HWND) {}
