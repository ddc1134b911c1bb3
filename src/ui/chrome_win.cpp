#include "ui/chrome_win.h"

#include "base/text.h"

// Stubs of the skeleton: the main-window engineer fills fonts, brushes, icon and controls.

HFONT default_font() {
    return nullptr;
}

HFONT cached_font_18(int) {
    return nullptr;
}

HFONT bold_font() {
    return nullptr;
}

void reset_fonts() {}

HBRUSH background_brush() {
    static HBRUSH brush = ::CreateSolidBrush(RGB(250, 250, 252));
    return brush;
}

HBRUSH white_brush() {
    static HBRUSH brush = ::CreateSolidBrush(RGB(255, 255, 255));
    return brush;
}

HICON app_icon() {
    return nullptr;
}

Result<HWND> create_child_control(HWND, const wchar_t*, std::string_view, DWORD, int, int, int, int, int) {
    return fail(not_built_yet("create_child_control"));
}

void move_dialog_item(HWND, int, int, int, int, int) {}

HWND dialog_item(HWND parent, int id) {
    return ::GetDlgItem(parent, id);
}

void set_item_text(HWND, int, std::string_view) {}

Result<> set_window_text(HWND, std::string_view) {
    return fail(not_built_yet("set_window_text"));
}

int text_width(std::string_view text, HFONT) {
    return static_cast<int>(text.size()) * 18;
}

Result<> resize_client_scaled(HWND, int, int) {
    return fail(not_built_yet("resize_client_scaled"));
}

WindowSlot& main_window_slot() {
    static WindowSlot slot;
    return slot;
}

WindowSlot& dialog_slot(DialogSlot which) {
    static WindowSlot slots[4];
    return slots[static_cast<int>(which)];
}

LockedMainWindow lock_main_window() {
    auto lock = main_window_slot().lock();
    const HWND window = main_window_slot().get_locked();
    return {std::move(lock), window};
}
