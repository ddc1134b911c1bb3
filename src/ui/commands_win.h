#pragma once
// The main window's commands (window thread).
#include <windows.h>

#include "ui/commands.h"

// WM_COMMAND with notification code 0 or 1: the low word of wParam is the id.
void main_command(HWND main, int id);
// global false selects "rule", true "global".
void set_mode(HWND main, bool global);
void update_test_button(HWND main);
void quit_app(HWND main);
