#pragma once
// The main window's procedure and what other modules ask of it.
#include <windows.h>

#include <string_view>

#include "base/error.h"

inline constexpr wchar_t kMainWindowClass[] = L"KelpaTunWnd";

// Start-up steps 5 to 11: the class, the window at the DPI it was made on, its controls, laid out and
// filled from UiState; not shown yet. run_main_window builds UiState first.
[[nodiscard]] Result<HWND> create_main_window();

// The main thread's loop until WM_QUIT: keyboard messages go to the open dialogs first, to the main
// window as a dialog only while none is open.
void run_message_loop();

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The toast label 1014: shown with the text for 10 s (timer 1), then hidden.
void show_toast(HWND main, std::string_view text);
void hide_toast(HWND main);

// Places every control for the current DPI; the expiry row alone after its text changed.
void layout_main_window(HWND main);
void layout_expiry_row(HWND main);

// Shows what UiState and the engine hold (window thread only).
void refresh_main_window(HWND main);
