#include "ui/nodelist_win.h"

// Stubs of the skeleton: the drawing-kit engineer builds the painters.

bool node_list_item(UINT, LPARAM) {
    return false;
}

void draw_text_colored(HDC, std::string_view, const RECT&, COLORREF, bool) {}

void draw_node_line(const DRAWITEMSTRUCT&) {}

void draw_mac_pill(const DRAWITEMSTRUCT&) {}

void draw_check_toggle(const DRAWITEMSTRUCT&) {}
