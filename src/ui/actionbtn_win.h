#pragma once
// Owner-drawn buttons and their hover tracking.
#include <windows.h>

// The button under the mouse, or null.
[[nodiscard]] HWND hovered_control();
// The subclass (id 1, reference data 0) every owner-drawn push button gets right after creation.
LRESULT CALLBACK
hover_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);
// Installs hover_subclass_proc on the button.
void track_hover(HWND button);

void draw_frame_button(const DRAWITEMSTRUCT& item);
void draw_pill_button(const DRAWITEMSTRUCT& item);
void draw_connect_switch(const DRAWITEMSTRUCT& item);
// style 0 neutral, 1 primary, 2 red text.
void draw_dialog_button(const DRAWITEMSTRUCT& item, int style);
// The style of a dialog button by its id; -1 for an id that is not a dialog button.
[[nodiscard]] int dialog_button_style(int id);
