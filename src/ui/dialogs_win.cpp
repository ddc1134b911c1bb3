#include "ui/dialogs_win.h"

// Stubs of the skeleton: the dialogs engineer builds the framework.

Result<HWND> create_dialog_window(const wchar_t*, std::string_view, int, int, HWND, HINSTANCE) {
    return fail(not_built_yet("dialogs"));
}

Result<> center_on_owner(HWND, HWND) {
    return fail(not_built_yet("dialogs"));
}

void register_open_dialog(HWND, HWND, DialogSlot) {}

bool focus_open_dialog(DialogSlot) {
    return false;
}

void dialog_closed(HWND, DialogSlot) {}
