#include "ui/actionbtn.h"

#include "ui/ids.h"

ButtonState button_state(bool selected, bool disabled, bool is_hovered_control) {
    return {selected, !disabled && is_hovered_control, disabled};
}

TextButtonLook text_button_look(ButtonState s) {
    TextButtonLook look;
    if (!s.disabled && (s.pressed || s.hovered)) {
        look.filled = true;
        look.inset = s.pressed;
        look.fill = s.pressed ? kColorPressedFill : kColorHoverFill;
    }
    if (s.disabled) {
        look.text = kColorGreyText;
    } else if (s.pressed || s.hovered) {
        look.text = kColorDarkBlue;
    } else {
        look.text = kColorBlue;
    }
    return look;
}

AaColor plus_disc_color(ButtonState s) {
    if (s.disabled) {
        return aa_rgb(140, 140, 148);
    }
    if (s.pressed) {
        return kColorDarkBlue;
    }
    return s.hovered ? aa_rgb(0, 105, 220) : kColorBlue;
}

RefreshLook refresh_look(ButtonState s) {
    RefreshLook look;
    look.glyph = s.disabled ? aa_rgb(140, 140, 148) : aa_rgb(30, 30, 33);
    if (s.pressed) {
        look.disc = aa_rgb(200, 200, 210);
    } else if (s.hovered) {
        look.disc = aa_rgb(220, 220, 228);
    } else {
        look.disc = aa_rgb(232, 232, 238);
    }
    return look;
}

FilledButtonLook pill_look(ButtonState s) {
    FilledButtonLook look;
    look.inset = s.pressed;
    if (s.pressed) {
        look.fill = kColorPressedFill;
    } else if (s.hovered) {
        look.fill = kColorHoverFill;
    }
    if (s.disabled) {
        look.text = kColorDisabledText;
    } else if (s.pressed) {
        look.text = kColorDarkBlue;
    } else if (s.hovered) {
        look.text = kColorBlue;
    }
    return look;
}

FilledButtonLook dialog_button_look(int style, ButtonState s) {
    struct Row {
        AaColor fill, text;
    };
    struct Style {
        Row idle, hovered, pressed;
        int weight;
    };
    static constexpr Style kStyles[] = {
        {{aa_rgb(230, 242, 255), kColorBlue},
         {kColorHoverFill, kColorDarkBlue},
         {kColorPressedFill, kColorDarkBlue},
         400},
        {{kColorBlue, kColorWhite}, {aa_rgb(18, 140, 255), kColorWhite}, {kColorDarkBlue, kColorWhite}, 700},
        {{aa_rgb(230, 242, 255), aa_rgb(255, 59, 48)},
         {aa_rgb(255, 235, 233), aa_rgb(230, 56, 54)},
         {aa_rgb(255, 220, 218), aa_rgb(230, 56, 54)},
         700},
    };
    const Style& st = kStyles[style == 1 || style == 2 ? style : 0];
    FilledButtonLook look;
    look.inset = s.pressed;
    look.weight = st.weight;
    // Pressed before hovered; a disabled button shows neither.
    const Row row = s.disabled  ? Row{kColorNeutralFill, kColorDisabledText}
                    : s.pressed ? st.pressed
                    : s.hovered ? st.hovered
                                : st.idle;
    look.fill = row.fill;
    look.text = row.text;
    return look;
}

int dialog_style_of(int id) {
    switch (id) {
    case kIdImportPasteQr:
    case kIdImportChooseImage:
    case kIdImportCancel:
    case kIdRouteAdd:
    case kIdRouteRemove:
    case kIdRouteClose:
    case kIdRuleDirect:
    case kIdRuleCancel:
    case kIdSetRemote:
    case kIdSetTips:
    case kIdSetAbout:
    case kIdSetUpdate:
    case kIdSetManageRules:
        return 0;
    case kIdImportOk:
    case kIdRuleProxy:
        return 1;
    case kIdSetClose:
        return 2;
    default:
        return -1;
    }
}

SwitchLook connect_switch_look(ConnState state,
                               const std::function<bool()>& switching,
                               bool disabled,
                               bool hovered) {
    switch (state) {
    case ConnState::Connected:
        if (disabled) {
            return {true, aa_rgb(142, 220, 164)};
        }
        return {true, hovered ? kColorDarkBlue : aa_rgb(52, 199, 89)};
    case ConnState::Connecting:
    case ConnState::Disconnecting:
        return {true, kColorBlue};
    case ConnState::Idle:
    case ConnState::Failed:
        break;
    }
    // A connect just asked for shows on and blue before the engine reports Connecting.
    if (switching && switching()) {
        return {true, kColorBlue};
    }
    if (disabled) {
        return {false, aa_rgb(236, 236, 238)};
    }
    return {false, hovered ? aa_rgb(198, 198, 204) : aa_rgb(229, 229, 234)};
}

HoverSlot::Move HoverSlot::on_move(const void* self) {
    std::lock_guard lock(mutex_);
    const void* old = hovered_;
    hovered_ = self;
    if (old == self) {
        return {};
    }
    return {old, true};
}

bool HoverSlot::on_leave(const void* self) {
    std::lock_guard lock(mutex_);
    if (hovered_ != self || self == nullptr) {
        return false;
    }
    hovered_ = nullptr;
    return true;
}

const void* HoverSlot::get() const {
    std::lock_guard lock(mutex_);
    return hovered_;
}
