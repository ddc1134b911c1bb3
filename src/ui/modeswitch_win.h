#pragma once
// The rule / global switch, control 1007 of class KelpaTunMode.
#include <windows.h>

#include <string_view>

#include "base/error.h"

inline constexpr wchar_t kModeSwitchClass[] = L"KelpaTunMode";

// Registers the class and creates the control at the scaled (x, y), s(176) × s(28).
[[nodiscard]] Result<HWND> create_mode_switch(HWND parent, int x, int y);
LRESULT CALLBACK mode_switch_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// One label of the switch in (left, 0, right, bottom): pressed dark blue, else active or hovered blue,
// else grey.
void draw_mode_segment_text(HDC dc,
                            std::string_view text,
                            int left,
                            int right,
                            int bottom,
                            bool active,
                            bool hovered,
                            bool pressed);
