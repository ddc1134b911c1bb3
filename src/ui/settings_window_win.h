#pragma once
// The settings window (KelpaTunSettings).
#include <windows.h>

void open_settings_window(HWND main);
void layout_settings_window(HWND settings);
// Re-lays out the settings window when one is open.
void refresh_settings_if_open();
void start_update_check(HWND settings);
LRESULT CALLBACK settings_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
