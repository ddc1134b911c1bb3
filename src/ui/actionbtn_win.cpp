#include "ui/actionbtn_win.h"

// Stubs of the skeleton: the drawing-kit engineer builds the buttons and the hover tracking.

HWND hovered_control() {
    return nullptr;
}

LRESULT CALLBACK
hover_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void track_hover(HWND) {}

void draw_frame_button(const DRAWITEMSTRUCT&) {}

void draw_pill_button(const DRAWITEMSTRUCT&) {}

void draw_connect_switch(const DRAWITEMSTRUCT&) {}

void draw_dialog_button(const DRAWITEMSTRUCT&, int) {}

int dialog_button_style(int) {
    return -1;
}
