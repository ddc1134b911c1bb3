#pragma once
// The dialog framework: modeless top-level windows of their own classes, open at most once each,
// each disabling its owner while open (main → settings → custom routing → add rule).
#include <windows.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/chrome_win.h"
#include "ui/dialogs.h"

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

// ---- The opening every dialog shares ----

// One child control of a dialog; lengths in 96-DPI units. `hover` buttons get the hover tracking.
struct DialogControl {
    int id;
    const wchar_t* class_name;
    const char* text_chinese;  // null: no text
    const char* text_english;
    DWORD style;
    int x;
    int y;
    int width;
    int height;
    bool hover;
};

// Registers the class (at every opening), creates the window with the kind's outer size and title,
// its controls in order, then `arrange` (null: the kind's client size), centres it on the owner,
// shows it, records it in the slot (disabling the owner) and focuses the kind's first control. The
// focus checks of the slots come before, at the caller. When the window cannot be made, the failure
// is logged, the owner stays enabled and the slot empty; the result is then null.
HWND open_dialog(DialogKind kind,
                 DialogSlot slot,
                 HWND owner,
                 WNDPROC procedure,
                 std::span<const DialogControl> controls,
                 const std::function<void(HWND)>& arrange = nullptr);
// The text of a child, read into a buffer of `units` UTF-16 units (so at most units - 1 count).
[[nodiscard]] std::u16string item_text(HWND parent, int id, std::size_t units);
