#include "ui/flags_win.h"

// Stub of the skeleton: the drawing-kit engineer builds the flags.

int draw_node_flag(HDC, std::string_view, int, int, int) {
    return 0;
}
