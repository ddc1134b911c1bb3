#include "ui/settings_window_win.h"

// Stubs of the skeleton: the dialogs engineer builds the settings window.

void open_settings_window(HWND) {}

void layout_settings_window(HWND) {}

void refresh_settings_if_open() {}

void start_update_check(HWND) {}
