#include "ui/tray_win.h"

// Stubs of the skeleton: the workers engineer builds the tray icon.

void tray_add(HWND) {}

void tray_remove(HWND) {}

std::optional<int> tray_event(HWND, UINT) {
    return std::nullopt;
}
