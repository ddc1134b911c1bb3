#include <gtest/gtest.h>

#include "ui/modeswitch.h"

namespace {

// The switch's values are process-wide; every test starts from none.
class ModeSwitch : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        mode_switch_mouse_leave();
        (void)mode_switch_release(0, 1, false);
    }
};

}  // namespace

TEST_F(ModeSwitch, HalvesSplitAtTheIntegerMiddle) {
    struct Case {
        int x, cw, want;
    } cases[] = {{0, 176, 0},
                 {87, 176, 0},
                 {88, 176, 1},
                 {175, 176, 1},
                 {52, 105, 1},
                 {51, 105, 0},
                 // Outside the control while captured: left of the middle is the left half.
                 {-40, 176, 0},
                 {500, 176, 1},
                 // A zero or negative width counts as 1: every x from 0 is on the right.
                 {0, 0, 1},
                 {-1, 0, 0},
                 {0, -5, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(mode_half(c.x, c.cw), c.want) << c.x << " of " << c.cw;
    }
}

TEST_F(ModeSwitch, PressAndReleasePairs) {
    struct Case {
        int down_x, up_x;
        bool enabled_at_release;
        std::optional<bool> want;  // global
    } cases[] = {
        {10, 20, true, false},            // press and release on Rule
        {150, 100, true, true},           // on Global
        {150, 40, true, std::nullopt},    // press on Global, release over Rule: nothing
        {40, 150, true, std::nullopt},    // and the other way
        {150, 900, true, true},           // released far right, outside the control: still Global
        {40, -30, true, false},           // far left
        {150, 150, false, std::nullopt},  // disabled meanwhile: nothing
    };
    for (const Case& c : cases) {
        mode_switch_press(mode_half(c.down_x, 176));
        EXPECT_EQ(mode_switch_pressed(), mode_half(c.down_x, 176));
        EXPECT_EQ(mode_switch_release(c.up_x, 176, c.enabled_at_release), c.want)
            << c.down_x << "->" << c.up_x;
        // The press ends at every release.
        EXPECT_EQ(mode_switch_pressed(), kModeHalfNone);
    }
    // A release without a press (the press went to another window) selects nothing.
    EXPECT_EQ(mode_switch_release(20, 176, true), std::nullopt);
}

TEST_F(ModeSwitch, Keys) {
    struct Case {
        unsigned key;
        bool enabled, rule;
        std::optional<bool> want;
    } cases[] = {
        {kVkReturn, true, true, true},         {kVkReturn, true, false, false},
        {kVkSpace, true, true, true},          {kVkSpace, true, false, false},
        {kVkLeft, true, true, false},          {kVkLeft, true, false, false},
        {kVkRight, true, true, true},          {kVkRight, true, false, true},
        {0x09, true, true, std::nullopt},      {0x1B, true, true, std::nullopt},
        {'A', true, false, std::nullopt},      {kVkReturn, false, true, std::nullopt},
        {kVkRight, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mode_key_target(c.key, c.enabled, c.rule), c.want) << c.key;
    }
}

TEST_F(ModeSwitch, EnterIsAskedForButTabAndEscStayWithTheDialogManager) {
    EXPECT_EQ(mode_switch_dialog_code(false), 0x81u);
    EXPECT_EQ(mode_switch_dialog_code(true), 0x85u);
}

TEST_F(ModeSwitch, HoverChangesOnlyWhenTheHalfChanges) {
    EXPECT_EQ(mode_switch_hover(), kModeHalfNone);
    EXPECT_TRUE(mode_switch_hover_move(0));
    EXPECT_FALSE(mode_switch_hover_move(0));
    EXPECT_TRUE(mode_switch_hover_move(1));
    EXPECT_EQ(mode_switch_hover(), 1);
    mode_switch_mouse_leave();
    EXPECT_EQ(mode_switch_hover(), kModeHalfNone);
}

TEST_F(ModeSwitch, PaintFillsInOrder) {
    const AaColor active = aa_rgb(230, 242, 255);
    // 176 x 28 at 96 DPI: i = 2, r = 12, track corner 16; rule active, nothing hovered or pressed.
    ModeSwitchPaint p = mode_switch_paint(176, 28, true, -1, -1, 2, 12, 16);
    std::vector<ModeFill> want = {{{0, 0, 176, 28}, kColorBackground, 0},
                                  {{0, 0, 176, 28}, kColorNeutralFill, 16},
                                  {{2, 2, 86, 26}, active, 12}};
    EXPECT_EQ(p.fills, want);
    EXPECT_EQ(p.rule.rect, (PaintRect{0, 0, 88, 28}));
    EXPECT_EQ(p.global.rect, (PaintRect{88, 0, 176, 28}));
    EXPECT_TRUE(p.rule.active);
    EXPECT_FALSE(p.global.active);

    // Hovering the inactive half fills it; hovering the active one adds nothing.
    p = mode_switch_paint(176, 28, true, 1, -1, 2, 12, 16);
    ASSERT_EQ(p.fills.size(), 4u);
    EXPECT_EQ(p.fills[3], (ModeFill{{90, 2, 174, 26}, kColorHoverFill, 12}));
    EXPECT_TRUE(p.global.hovered);
    EXPECT_EQ(mode_switch_paint(176, 28, true, 0, -1, 2, 12, 16).fills.size(), 3u);

    // Pressed on the hovered inactive half: only the pressed fill, one pixel further in.
    p = mode_switch_paint(176, 28, true, 1, 1, 2, 12, 16);
    ASSERT_EQ(p.fills.size(), 4u);
    EXPECT_EQ(p.fills[3], (ModeFill{{91, 3, 173, 25}, kColorPressedFill, 12}));
    // Pressed on the active half (global at 144 DPI: i = 3, r = 18, corner 24, 264 x 42).
    p = mode_switch_paint(264, 42, false, -1, 1, 3, 18, 24);
    ASSERT_EQ(p.fills.size(), 4u);
    EXPECT_EQ(p.fills[2], (ModeFill{{135, 3, 261, 39}, active, 18}));
    EXPECT_EQ(p.fills[3], (ModeFill{{136, 4, 260, 38}, kColorPressedFill, 18}));
    EXPECT_TRUE(p.global.pressed);
    EXPECT_FALSE(p.rule.pressed);
    // A zero-sized client is taken as 1 x 1.
    p = mode_switch_paint(0, 0, true, -1, -1, 2, 12, 16);
    EXPECT_EQ(p.fills[0].rect, (PaintRect{0, 0, 1, 1}));
}

TEST_F(ModeSwitch, LabelColours) {
    EXPECT_EQ(mode_segment_text_color(false, false, false), aa_rgb(110, 110, 115));
    EXPECT_EQ(mode_segment_text_color(true, false, false), aa_rgb(0, 122, 255));
    EXPECT_EQ(mode_segment_text_color(false, true, false), aa_rgb(0, 122, 255));
    EXPECT_EQ(mode_segment_text_color(true, true, true), aa_rgb(0, 84, 200));
    EXPECT_EQ(mode_segment_text_color(false, false, true), aa_rgb(0, 84, 200));
}
