#pragma once
// Flag pictures in front of node names.
#include <windows.h>

#include <string_view>

// Draws the flag of the name's key at (x, y) for a row of that height; the width the caller leaves
// before the name, 0 when no flag was drawn.
[[nodiscard]] int draw_node_flag(HDC dc, std::string_view name, int x, int y, int row_height);
