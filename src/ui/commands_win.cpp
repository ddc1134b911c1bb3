#include "ui/commands_win.h"

// Stubs of the skeleton: the workers engineer builds the commands.

void main_command(HWND, int) {}

void set_mode(HWND, bool) {}

void update_test_button(HWND) {}

void quit_app(HWND) {}
