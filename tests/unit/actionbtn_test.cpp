/*
 * Checks how button states become colours, fills, insets and font weights, and how the hover slot
 * tracks one button at a time. The look tests feed tables of states to the look functions and
 * compare the results, so a row fixes which of pressed, hovered and disabled wins when several are
 * set. States come either from the constants below or from button_state, which clears hover on a
 * disabled button. The last test instead keeps one slot through a sequence of moves and leaves,
 * where each step depends on the one before.
 */
#include <gtest/gtest.h>

#include "ui/actionbtn.h"
#include "ui/ids.h"

namespace {

// The fields are pressed, hovered, disabled in that order. button_state takes pressed, disabled,
// hovered, so the same three values mean different things in the two forms.
constexpr ButtonState kIdle{false, false, false};
constexpr ButtonState kHovered{false, true, false};
constexpr ButtonState kPressed{true, false, false};
constexpr ButtonState kPressedHovered{true, true, false};

}  // namespace

TEST(ActionButtons, DisabledIsNeverHovered) {
    // Asks for disabled and hovered together; hover is dropped here, before a look function sees
    // the state.
    const ButtonState s = button_state(false, true, true);
    EXPECT_FALSE(s.hovered);
    EXPECT_TRUE(s.disabled);
    EXPECT_TRUE(button_state(false, false, true).hovered);
    EXPECT_TRUE(button_state(true, false, false).pressed);
    // Every painter then shows the disabled look, not the hover look.
    EXPECT_EQ(text_button_look(s).text, kColorGreyText);
    // Not filled means that only the text colour sets a disabled text button apart.
    EXPECT_FALSE(text_button_look(s).filled);
    EXPECT_EQ(plus_disc_color(s), aa_rgb(140, 140, 148));
    EXPECT_EQ(refresh_look(s).disc, aa_rgb(232, 232, 238));
    EXPECT_EQ(refresh_look(s).glyph, aa_rgb(140, 140, 148));
    EXPECT_EQ(pill_look(s).fill, kColorNeutralFill);
    EXPECT_EQ(pill_look(s).text, kColorDisabledText);
}

TEST(ActionButtons, TextButtons) {
    struct Case {
        ButtonState s;
        bool filled, inset;
        AaColor fill, text;
    } cases[] = {
        {kIdle, false, false, kColorBackground, kColorBlue},
        {kHovered, true, false, kColorHoverFill, kColorDarkBlue},
        {kPressed, true, true, kColorPressedFill, kColorDarkBlue},
        {kPressedHovered, true, true, kColorPressedFill, kColorDarkBlue},
        // A disabled text reads RGB(110,110,115), as written, and a press shows nothing.
        {{true, false, true}, false, false, kColorBackground, aa_rgb(110, 110, 115)},
    };
    for (const Case& c : cases) {
        const TextButtonLook l = text_button_look(c.s);
        EXPECT_EQ(l.filled, c.filled);
        EXPECT_EQ(l.inset, c.inset);
        // For unfilled rows the fill in the table is only a placeholder and is not compared.
        if (c.filled) {
            EXPECT_EQ(l.fill, c.fill);
        }
        EXPECT_EQ(l.text, c.text);
    }
}

TEST(ActionButtons, CircularButtons) {
    EXPECT_EQ(plus_disc_color(kIdle), aa_rgb(0, 122, 255));
    EXPECT_EQ(plus_disc_color(kHovered), aa_rgb(0, 105, 220));
    EXPECT_EQ(plus_disc_color(kPressed), aa_rgb(0, 84, 200));
    // Same colour as pressed alone: hover adds nothing to a pressed button.
    EXPECT_EQ(plus_disc_color(kPressedHovered), aa_rgb(0, 84, 200));
    EXPECT_EQ(refresh_look(kIdle).disc, aa_rgb(232, 232, 238));
    EXPECT_EQ(refresh_look(kHovered).disc, aa_rgb(220, 220, 228));
    EXPECT_EQ(refresh_look(kPressedHovered).disc, aa_rgb(200, 200, 210));
    // Pressing darkens the disc, while the glyph goes grey only when the button is disabled.
    EXPECT_EQ(refresh_look(kPressed).glyph, aa_rgb(30, 30, 33));
    // Pressed while disabled (a click that started before the busy state): still the disabled glyph.
    EXPECT_EQ(refresh_look({true, false, true}).glyph, aa_rgb(140, 140, 148));
}

TEST(ActionButtons, PillButtons) {
    struct Case {
        ButtonState s;
        bool inset;
        AaColor fill, text;
    } cases[] = {
        {kIdle, false, kColorNeutralFill, kColorGreyText},
        {kHovered, false, kColorHoverFill, kColorBlue},
        {kPressed, true, kColorPressedFill, kColorDarkBlue},
        {kPressedHovered, true, kColorPressedFill, kColorDarkBlue},
        {{false, false, true}, false, kColorNeutralFill, kColorDisabledText},
    };
    // Idle and disabled pills share the neutral fill and differ only in text colour. The weight is
    // 400 in every row, so a change of state does not alter the text's thickness.
    for (const Case& c : cases) {
        const FilledButtonLook l = pill_look(c.s);
        EXPECT_EQ(l.inset, c.inset);
        EXPECT_EQ(l.fill, c.fill);
        EXPECT_EQ(l.text, c.text);
        EXPECT_EQ(l.weight, 400);
    }
}

TEST(ActionButtons, DialogButtonsPressedOverHoveredDisabledOverAll) {
    struct Case {
        // Style 0 is a pale fill with blue text at normal weight, 1 a blue fill with white bold
        // text, 2 a pale fill with red bold text.
        int style;
        ButtonState s;
        AaColor fill, text;
        int weight;
    } cases[] = {
        {0, kIdle, aa_rgb(230, 242, 255), aa_rgb(0, 122, 255), 400},
        {0, kHovered, aa_rgb(190, 210, 235), aa_rgb(0, 84, 200), 400},
        {0, kPressedHovered, aa_rgb(165, 192, 228), aa_rgb(0, 84, 200), 400},
        {1, kIdle, aa_rgb(0, 122, 255), aa_rgb(255, 255, 255), 700},
        {1, kHovered, aa_rgb(18, 140, 255), aa_rgb(255, 255, 255), 700},
        {1, kPressedHovered, aa_rgb(0, 84, 200), aa_rgb(255, 255, 255), 700},
        {2, kIdle, aa_rgb(230, 242, 255), aa_rgb(255, 59, 48), 700},
        {2, kHovered, aa_rgb(255, 235, 233), aa_rgb(230, 56, 54), 700},
        {2, kPressed, aa_rgb(255, 220, 218), aa_rgb(230, 56, 54), 700},
        {0, button_state(true, true, true), aa_rgb(242, 242, 244), aa_rgb(170, 170, 176), 400},
        {1, button_state(false, true, true), aa_rgb(242, 242, 244), aa_rgb(170, 170, 176), 700},
        {2, button_state(true, true, false), aa_rgb(242, 242, 244), aa_rgb(170, 170, 176), 700},
    };
    for (const Case& c : cases) {
        const FilledButtonLook l = dialog_button_look(c.style, c.s);
        EXPECT_EQ(l.fill, c.fill) << c.style;
        EXPECT_EQ(l.text, c.text) << c.style;
        // Weight follows the style alone: a disabled style 1 button is grey but still 700.
        EXPECT_EQ(l.weight, c.weight) << c.style;
        // Inset follows the pressed flag even on a disabled button, unlike text buttons, where a
        // disabled press shows nothing. The first disabled row is pressed and therefore inset in
        // grey.
        EXPECT_EQ(l.inset, c.s.pressed) << c.style;
    }
}

TEST(ActionButtons, DialogStylesByControlId) {
    // Plain numbers pin the id values themselves, so renumbering a control shows up here.
    for (int id : {2002, 2003, 2005, 2102, 2103, 2104, 2202, 2204, 3003, 3006, 3007, 3008, 3011}) {
        EXPECT_EQ(dialog_style_of(id), 0) << id;
    }
    EXPECT_EQ(dialog_style_of(kIdImportOk), 1);
    EXPECT_EQ(dialog_style_of(kIdRuleProxy), 1);
    EXPECT_EQ(dialog_style_of(kIdSetClose), 2);
    // -1 means the id has no dialog button style. The list includes close neighbours of styled
    // ids, such as 2001 beside 2002, to catch a lookup by range.
    for (int id : {0, 1, 1002, 2001, 2101, 2201, 3002, 3005, 4001}) {
        EXPECT_EQ(dialog_style_of(id), -1) << id;
    }
}

TEST(ActionButtons, ConnectSwitchFirstMatchingRow) {
    const AaColor green = aa_rgb(52, 199, 89), dark_blue = aa_rgb(0, 84, 200), blue = aa_rgb(0, 122, 255);
    // Rows follow the order of precedence. Connected looks at disabled, then hovered, and ignores
    // switching; Connecting and Disconnecting are blue whatever the flags. Idle and Failed try
    // switching first, then disabled, then hovered, so Failed with all three set is still on and
    // blue.
    struct Case {
        ConnState state;
        bool switching, disabled, hovered;
        SwitchLook want;
    } cases[] = {
        {ConnState::Connected, false, true, false, {true, aa_rgb(142, 220, 164)}},
        {ConnState::Connected, true, false, true, {true, dark_blue}},  // hovered: dark blue, not green
        {ConnState::Connected, false, false, false, {true, green}},
        {ConnState::Connecting, false, true, true, {true, blue}},
        {ConnState::Disconnecting, false, false, false, {true, blue}},
        {ConnState::Idle, true, false, false, {true, blue}},  // a connect just asked for
        {ConnState::Failed, true, true, true, {true, blue}},
        {ConnState::Idle, false, true, false, {false, aa_rgb(236, 236, 238)}},
        {ConnState::Failed, false, false, true, {false, aa_rgb(198, 198, 204)}},
        {ConnState::Idle, false, false, false, {false, aa_rgb(229, 229, 234)}},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // Passed as a callable rather than a value so that the test can count how often it is
        // asked.
        auto switching = [&] {
            ++asked;
            return c.switching;
        };
        EXPECT_EQ(connect_switch_look(c.state, switching, c.disabled, c.hovered), c.want)
            << static_cast<int>(c.state);
        // The switching flag is read only for Idle and Failed.
        const bool idle = c.state == ConnState::Idle || c.state == ConnState::Failed;
        // Exactly one call, so a single look cannot mix two answers if the flag changes in
        // between.
        EXPECT_EQ(asked, idle ? 1 : 0) << static_cast<int>(c.state);
    }
}

// The slot holds at most one button. A move tells the caller which buttons to repaint, and a leave
// counts only if it comes from the button still in the slot.
TEST(ActionButtons, HoverMovesBetweenButtonsAndALateLeaveChangesNothing) {
    HoverSlot slot;
    // Only the addresses matter: they stand for two different buttons.
    int a = 0, b = 0;
    EXPECT_EQ(slot.get(), nullptr);
    HoverSlot::Move m = slot.on_move(&a);
    EXPECT_EQ(m.repaint_old, nullptr);
    EXPECT_TRUE(m.repaint_self);
    // Further moves over the same button repaint nothing.
    m = slot.on_move(&a);
    EXPECT_EQ(m.repaint_old, nullptr);
    EXPECT_FALSE(m.repaint_self);
    // Straight onto another: both repaint, before the old one's leave arrives.
    m = slot.on_move(&b);
    // The old button is handed back here because its own leave will no longer match the slot and
    // so will not ask for a repaint.
    EXPECT_EQ(m.repaint_old, &a);
    EXPECT_TRUE(m.repaint_self);
    EXPECT_EQ(slot.get(), &b);
    // Had this late leave cleared the slot, b would lose its hover look with the pointer still
    // over it.
    EXPECT_FALSE(slot.on_leave(&a));
    EXPECT_EQ(slot.get(), &b);
    EXPECT_TRUE(slot.on_leave(&b));
    EXPECT_EQ(slot.get(), nullptr);
    // A repeated leave finds the slot empty and reports no change, so nothing is repainted twice.
    EXPECT_FALSE(slot.on_leave(&b));
}
