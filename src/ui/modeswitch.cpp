/*
 * Decides what the two-part switch does and how it looks, without touching a window. Mouse input
 * updates the shared hover and press values, a release or key yields the mode to select, and
 * mode_switch_paint turns the state it is given into an ordered list of fills plus two labels.
 */
#include "ui/modeswitch.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// One switch in the process, so its hover and press live here, each under its own lock; they are
// never held together.
struct LockedHalf {
    std::mutex mutex;
    int value = kModeHalfNone;

    int get() {
        std::lock_guard lock(mutex);
        return value;
    }
    // Sets and returns the old value under one lock, so callers can compare old and new without
    // another thread slipping in between.
    int exchange(int v) {
        std::lock_guard lock(mutex);
        return std::exchange(value, v);
    }
};
LockedHalf g_hover;
LockedHalf g_pressed;

// Insets the half by i on its four sides. With cw 176 and i 2, half is 88: the rule part spans 2
// to 86 and the global part 90 to 174.
PaintRect half_rect(int half, int side, int ch, int cw, int i) {
    return side == kModeHalfRule ? PaintRect{i, i, half - i, ch - i} : PaintRect{half + i, i, cw - i, ch - i};
}

}  // namespace

int mode_half(int x, int client_width) {
    const int cw = std::max(client_width, 1);
    return x >= cw / 2 ? kModeHalfGlobal : kModeHalfRule;
}

std::optional<bool> mode_key_target(unsigned key, bool enabled, bool rule) {
    if (!enabled) {
        return std::nullopt;
    }
    switch (key) {
    case kVkReturn:
    case kVkSpace:
        return rule;  // a toggle: from rule to global and back
    case kVkLeft:
        return false;
    case kVkRight:
        return true;
    default:
        return std::nullopt;
    }
}

unsigned mode_switch_dialog_code(bool message_is_return_down) {
    return kDlgcWantArrows | kDlgcWantChars | (message_is_return_down ? kDlgcWantMessage : 0u);
}

int mode_switch_hover() {
    return g_hover.get();
}

int mode_switch_pressed() {
    return g_pressed.get();
}

bool mode_switch_hover_move(int half) {
    return g_hover.exchange(half) != half;
}

void mode_switch_mouse_leave() {
    (void)g_hover.exchange(kModeHalfNone);
}

void mode_switch_press(int half) {
    (void)g_pressed.exchange(half);
}

std::optional<bool> mode_switch_release(int x, int client_width, bool enabled) {
    // Taken before any check, so the press ends even if the control is disabled or the release is
    // on the other half.
    const int t = g_pressed.exchange(kModeHalfNone);
    if (t < 0 || !enabled || mode_half(x, client_width) != t) {
        return std::nullopt;
    }
    return t == kModeHalfGlobal;
}

ModeSwitchPaint
mode_switch_paint(int cw, int ch, bool rule, int hover, int pressed, int i, int r, int track_corner) {
    cw = std::max(cw, 1);
    ch = std::max(ch, 1);
    const int half = cw / 2;
    ModeSwitchPaint p;
    p.fills.push_back({{0, 0, cw, ch}, kColorBackground, 0});
    p.fills.push_back({{0, 0, cw, ch}, kColorNeutralFill, track_corner});
    const int active = rule ? kModeHalfRule : kModeHalfGlobal;
    p.fills.push_back({half_rect(half, active, ch, cw, i), aa_rgb(230, 242, 255), r});
    // The active half shows no hover fill, and a half being pressed shows only the pressed fill.
    if (hover >= 0 && hover != active && pressed != hover) {
        p.fills.push_back({half_rect(half, hover, ch, cw, i), kColorHoverFill, r});
    }
    if (pressed >= 0) {
        // Drawn last and one pixel smaller on each side, so a rim of the fill beneath stays
        // visible.
        p.fills.push_back({half_rect(half, pressed, ch, cw, i).inset(1), kColorPressedFill, r});
    }
    p.rule = {{0, 0, half, ch}, rule, hover == kModeHalfRule, pressed == kModeHalfRule};
    p.global = {{half, 0, cw, ch}, !rule, hover == kModeHalfGlobal, pressed == kModeHalfGlobal};
    return p;
}

AaColor mode_segment_text_color(bool active, bool hovered, bool pressed) {
    // Pressed is tested first because a pressed half is usually hovered as well.
    if (pressed) {
        return kColorDarkBlue;
    }
    return active || hovered ? kColorBlue : kColorGreyText;
}
