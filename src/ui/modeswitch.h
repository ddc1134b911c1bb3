#pragma once
// The rule / global switch's decisions, apart from Windows: which half a point is in, what a key or a
// click asks for, the process-wide hover and press values, and what a paint fills in which colour.
// modeswitch_win.cpp carries them out.
#include <optional>
#include <vector>

#include "ui/actionbtn.h"

// The halves: -1 none, 0 the left (rule), 1 the right (global).
inline constexpr int kModeHalfNone = -1;
inline constexpr int kModeHalfRule = 0;
inline constexpr int kModeHalfGlobal = 1;

// The half of a point with that x: the right one from cw / 2 on (integer division), with the client
// width taken as at least 1. A point outside the control (while the mouse is captured) still falls on
// one side.
[[nodiscard]] int mode_half(int x, int client_width);

// The target of a key: Enter and space toggle, left selects rule, right global; none for any other key
// or while the control is disabled. The value is `global`.
inline constexpr unsigned kVkReturn = 0x0D;
inline constexpr unsigned kVkSpace = 0x20;
inline constexpr unsigned kVkLeft = 0x25;
inline constexpr unsigned kVkRight = 0x27;
[[nodiscard]] std::optional<bool> mode_key_target(unsigned key, bool enabled, bool rule);

// WM_GETDLGCODE: arrows and characters always; also the message itself when it is Enter going down,
// which the dialog manager would otherwise turn into a default-button command. Tab and Esc stay with
// the dialog manager.
inline constexpr unsigned kDlgcWantArrows = 0x0001;
inline constexpr unsigned kDlgcWantMessage = 0x0004;
inline constexpr unsigned kDlgcWantChars = 0x0080;
[[nodiscard]] unsigned mode_switch_dialog_code(bool message_is_return_down);

// The process-wide hover and press values, each under its own lock.
[[nodiscard]] int mode_switch_hover();
[[nodiscard]] int mode_switch_pressed();
// A mouse move over half h: true when the hover changed (the control repaints).
[[nodiscard]] bool mode_switch_hover_move(int half);
void mode_switch_mouse_leave();
void mode_switch_press(int half);
// The button went up at x: the press ends in every case; the mode to select (`global`) when the
// control is enabled and the release is on the half of the press.
[[nodiscard]] std::optional<bool> mode_switch_release(int x, int client_width, bool enabled);

// What one paint draws, in order: the background, the track, the active half, then perhaps the hover
// and the pressed fill; rounded rectangles with the given corner ellipse.
struct ModeFill {
    PaintRect rect;
    AaColor color;
    int corner;  // 0: a plain rectangle
    bool operator==(const ModeFill&) const = default;
};
struct ModeLabel {
    PaintRect rect;
    bool active;
    bool hovered;
    bool pressed;
};
struct ModeSwitchPaint {
    std::vector<ModeFill> fills;
    ModeLabel rule;
    ModeLabel global;
};
// cw and ch are the client size (each taken as at least 1); i = s(2), r = s(12) and the track's
// corner s(16) come in as pixels.
[[nodiscard]] ModeSwitchPaint
mode_switch_paint(int cw, int ch, bool rule, int hover, int pressed, int i, int r, int track_corner);
// A label's colour: pressed dark blue, else active or hovered blue, else grey.
[[nodiscard]] AaColor mode_segment_text_color(bool active, bool hovered, bool pressed);
