#pragma once
// The dialog framework: modeless top-level windows of their own classes, open at most once each,
// each disabling its owner while open (main → settings → custom routing → add rule).
#include <windows.h>

#include <string_view>

#include "base/error.h"
#include "ui/chrome_win.h"

// WS_CAPTION | WS_SYSMENU at CW_USEDEFAULT with the outer size in pixels, unscaled.
[[nodiscard]] Result<HWND> create_dialog_window(const wchar_t* class_name,
                                                std::string_view title,
                                                int outer_width,
                                                int outer_height,
                                                HWND owner,
                                                HINSTANCE module);
// Centred on the owner, kept inside the owner monitor's work area.
[[nodiscard]] Result<> center_on_owner(HWND owner, HWND dialog);
// Records the shown dialog, disables the owner, brings the dialog to the front.
void register_open_dialog(HWND owner, HWND dialog, DialogSlot slot);
// True when the slot holds a visible window, which is then brought to the front.
[[nodiscard]] bool focus_open_dialog(DialogSlot slot);
// The WM_DESTROY handling of every dialog.
void dialog_closed(HWND dialog, DialogSlot slot);
