#pragma once
// The drawing kit's decisions, apart from GDI: which colours a button takes in which state, which
// button the mouse is over, and the rectangles the painters fill. The painters (actionbtn_win.cpp,
// nodelist_win.cpp, modeswitch_win.cpp) only carry these out.
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/engine.h"
#include "ui/aa.h"

// A rectangle in device pixels, right and bottom exclusive, as Windows has them.
struct PaintRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    [[nodiscard]] int width() const { return right - left; }
    [[nodiscard]] int height() const { return bottom - top; }
    // The rectangle moved in by d on every side.
    [[nodiscard]] PaintRect inset(int d) const { return {left + d, top + d, right - d, bottom - d}; }
    bool operator==(const PaintRect&) const = default;
};

// The palette of the flat controls.
inline constexpr AaColor kColorBackground = aa_rgb(250, 250, 252);
inline constexpr AaColor kColorBlue = aa_rgb(0, 122, 255);
inline constexpr AaColor kColorDarkBlue = aa_rgb(0, 84, 200);
inline constexpr AaColor kColorHoverFill = aa_rgb(190, 210, 235);
inline constexpr AaColor kColorPressedFill = aa_rgb(165, 192, 228);
inline constexpr AaColor kColorNeutralFill = aa_rgb(242, 242, 244);
inline constexpr AaColor kColorGreyText = aa_rgb(110, 110, 115);
inline constexpr AaColor kColorDisabledText = aa_rgb(170, 170, 176);
inline constexpr AaColor kColorWhite = aa_rgb(255, 255, 255);

// The state of an owner-drawn button at one paint.
struct ButtonState {
    bool pressed = false;
    bool hovered = false;
    bool disabled = false;
};
// From the item's selected and disabled flags and whether it is the hovered control; a disabled
// button is never hovered.
[[nodiscard]] ButtonState button_state(bool selected, bool disabled, bool is_hovered_control);

// The text buttons 1005 and 1006.
struct TextButtonLook {
    bool filled = false;  // a fill over the background
    bool inset = false;   // fill and text 1 pixel inside the item
    AaColor fill = kColorBackground;
    AaColor text = kColorBlue;
};
[[nodiscard]] TextButtonLook text_button_look(ButtonState s);

// The "+" button 1003: the disc's colour (the bar is white).
[[nodiscard]] AaColor plus_disc_color(ButtonState s);
// The refresh button 1004.
struct RefreshLook {
    AaColor disc;
    AaColor glyph;
};
[[nodiscard]] RefreshLook refresh_look(ButtonState s);

// The grey pill buttons 1016, 1017 and 1019.
struct FilledButtonLook {
    bool inset = false;
    AaColor fill = kColorNeutralFill;
    AaColor text = kColorGreyText;
    int weight = 400;
};
[[nodiscard]] FilledButtonLook pill_look(ButtonState s);
// The dialog buttons in style 0 (neutral), 1 (primary) or 2 (red text); another style draws as 0.
[[nodiscard]] FilledButtonLook dialog_button_look(int style, ButtonState s);
// The style of a dialog button by its id; -1 for any other id.
[[nodiscard]] int dialog_style_of(int id);

// The connect switch 1002. `switching` is asked only while the state is Idle or Failed.
struct SwitchLook {
    bool on = false;
    AaColor track = aa_rgb(229, 229, 234);
    bool operator==(const SwitchLook&) const = default;
};
[[nodiscard]] SwitchLook connect_switch_look(ConnState state,
                                             const std::function<bool()>& switching,
                                             bool disabled,
                                             bool hovered);

// The one control under the mouse, by an opaque handle. The subclass procedure moves it; a late
// mouse-leave of a control that is no longer the hovered one changes nothing.
class HoverSlot {
public:
    struct Move {
        const void* repaint_old = nullptr;  // the control that lost the hover, when one did
        bool repaint_self = false;          // the moving control became the hovered one
    };
    [[nodiscard]] Move on_move(const void* self);
    // True when `self` was the hovered control and is no longer.
    [[nodiscard]] bool on_leave(const void* self);
    [[nodiscard]] const void* get() const;

private:
    mutable std::mutex mutex_;
    const void* hovered_ = nullptr;
};
