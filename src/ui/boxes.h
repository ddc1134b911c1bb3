#pragma once
// The program's two message boxes, both captioned "Kelpa TUN".
#include <string_view>

#ifdef _WIN32
#include <windows.h>
// The ordinary box: owned by a window, one OK button.
void info_box(HWND owner, std::string_view text);
#endif
// The box for an error that ends the program: no owner, an error icon.
void fatal_error_box(std::string_view text);
