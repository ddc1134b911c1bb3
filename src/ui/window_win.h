#pragma once
// The main window's procedure and what other modules ask of it.
#include <windows.h>

#include <string_view>

inline constexpr wchar_t kMainWindowClass[] = L"KelpaTunWnd";

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The toast label 1014: shown with the text for 10 s (timer 1), then hidden.
void show_toast(HWND main, std::string_view text);
void hide_toast(HWND main);

// Places every control for the current DPI; the expiry row alone after its text changed.
void layout_main_window(HWND main);
void layout_expiry_row(HWND main);

// Shows what UiState and the engine hold (window thread only).
void refresh_main_window(HWND main);
