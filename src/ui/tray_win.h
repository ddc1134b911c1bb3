#pragma once
// The tray icon (id 1) of the main window.
#include <windows.h>

#include <optional>

void tray_add(HWND main);
void tray_remove(HWND main);
// WM_APP + 1 with the mouse message: the command id for main_command, or nothing.
[[nodiscard]] std::optional<int> tray_event(HWND main, UINT mouse_message);
