#pragma once
// The node list and the owner-drawn labels of the main window.
#include <windows.h>

#include <string_view>

// WM_MEASUREITEM (s(22) rows) and WM_DRAWITEM of list 1001; false for anything else.
[[nodiscard]] bool node_list_item(UINT message, LPARAM item);
void draw_text_colored(HDC dc, std::string_view text, const RECT& rect, COLORREF colour, bool right_aligned);
void draw_node_line(const DRAWITEMSTRUCT& item);     // 1010
void draw_mac_pill(const DRAWITEMSTRUCT& item);      // 1018
void draw_check_toggle(const DRAWITEMSTRUCT& item);  // 1015 and the settings window's 3002
