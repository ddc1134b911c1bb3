#include <gtest/gtest.h>

#include "base/texts.h"
#include "ui/chrome.h"
#include "ui/ids.h"
#include "ui/nodelist.h"

namespace {

constexpr std::uint16_t kZhCn = 0x0804;
constexpr std::uint16_t kEnUs = 0x0409;

class Dpi {
public:
    explicit Dpi(std::uint32_t dpi) : old_(current_dpi()) { set_current_dpi(dpi); }
    ~Dpi() { set_current_dpi(old_); }

private:
    std::uint32_t old_;
};

}  // namespace

TEST(NodeList, RowLayoutAt96And144Dpi) {
    {
        Dpi dpi(96);
        const PaintRect item{0, 44, 263, 66};
        const NodeRowLayout l = node_row_layout(item);
        EXPECT_EQ(l.check, (PaintRect{2, 44, 24, 66}));
        EXPECT_EQ(l.flag_x, 22);
        EXPECT_EQ(l.flag_y, 44);
        EXPECT_EQ(l.flag_row_height, 22);
        EXPECT_EQ(l.latency_left, 263 - 58);
        EXPECT_EQ(l.latency, (PaintRect{205, 44, 257, 66}));
        // Without a flag the name starts s(22) from the left, beside the check mark; with one, 22 more.
        EXPECT_EQ(l.name(0, item), (PaintRect{22, 44, 205, 66}));
        EXPECT_EQ(l.name(22, item), (PaintRect{44, 44, 205, 66}));
    }
    {
        Dpi dpi(144);
        const PaintRect item{0, 0, 400, 33};
        const NodeRowLayout l = node_row_layout(item);
        EXPECT_EQ(l.check, (PaintRect{3, 0, 36, 33}));
        EXPECT_EQ(l.flag_x, 33);
        EXPECT_EQ(l.flag_row_height, 33);
        EXPECT_EQ(l.latency_left, 400 - (78 + 9));
        EXPECT_EQ(l.latency.right, 391);
        EXPECT_EQ(l.name(33, item).left, 66);
    }
}

TEST(NodeList, SelectedRowFollowsTheSavedNode) {
    EXPECT_TRUE(is_selected_row("US-1", "US-1"));
    EXPECT_FALSE(is_selected_row("US-1", "US-2"));
    EXPECT_FALSE(is_selected_row("", ""));  // no saved node: no highlight, even on an empty name
    EXPECT_FALSE(is_selected_row("us-1", "US-1"));
}

TEST(NodeList, TimeoutIsRedOnlyInTheCurrentLanguage) {
    {
        ScopedUiLanguage zh(kZhCn);
        EXPECT_EQ(latency_color("超时"), kColorRed);
        EXPECT_EQ(latency_color("Timeout"), kColorGreen);
        EXPECT_EQ(latency_color("12"), kColorGreen);
    }
    {
        ScopedUiLanguage en(kEnUs);
        EXPECT_EQ(latency_color("超时"), kColorGreen);
        EXPECT_EQ(latency_color("Timeout"), kColorRed);
        EXPECT_EQ(latency_color("timeout"), kColorGreen);
    }
}

TEST(NodeLine, TextInBothLanguages) {
    ScopedUiLanguage en(kEnUs);
    EXPECT_EQ(node_line_text("Tokyo 2", true), "Tokyo 2 \u00b7 Rule");
    EXPECT_EQ(node_line_text("Tokyo 2", false), "Tokyo 2 \u00b7 Global");
    EXPECT_EQ(node_line_text("", true), "");
    ScopedUiLanguage zh(kZhCn);
    EXPECT_EQ(node_line_text("Tokyo 2", true), "Tokyo 2 \u00b7 规则");
    EXPECT_EQ(node_line_text("Tokyo 2", false), "Tokyo 2 \u00b7 全局");
}

TEST(NodeLine, FlushRightOnlyWhenFlagAndTextAreNarrowerThanTheItem) {
    const PaintRect item{304, 84, 480, 106};  // 176 wide
    struct Case {
        int f, w;
        NodeLinePlacement want;
    } cases[] = {
        {22, 100, {480 - 122, true}}, {0, 100, {380, true}}, {22, 153, {305, true}},  // 175 < 176
        {22, 154, {304, false}},  // equal: from the left with an ellipsis
        {0, 400, {304, false}},       {22, 0, {458, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node_line_placement(item, c.f, c.w), c.want) << c.f << " + " << c.w;
    }
}

TEST(NodeLine, FlagSpaceIsReservedForEveryKey) {
    Dpi dpi(96);
    EXPECT_EQ(node_line_flag_space("\U0001F1FA\U0001F1F8 US-1"), 22);
    // A key without a picture still reserves the room.
    EXPECT_EQ(node_line_flag_space("\U0001F1EB\U0001F1F7 Paris"), 22);
    EXPECT_EQ(node_line_flag_space("Plain"), 0);
    EXPECT_EQ(node_line_flag_space("\U0001F1FAS"), 0);
    Dpi high(144);
    EXPECT_EQ(node_line_flag_space("\U0001F1FA\U0001F1F8 US-1"), 27 + 6);
    ScopedUiLanguage en(kEnUs);
    EXPECT_EQ(node_line_text("\U0001F1FA\U0001F1F8 US-1", true), "US-1 \u00b7 Rule");
}

TEST(CheckToggle, BoxTickAndLabel) {
    {
        Dpi dpi(96);
        const ToggleGeometry g = toggle_geometry({100, 168, 250, 190});  // 22 high
        EXPECT_EQ(g.box, (PaintRect{102, 171, 118, 187}));
        EXPECT_EQ(g.tick[0], (TogglePoint{105, 179}));
        EXPECT_EQ(g.tick[1], (TogglePoint{108, 183}));
        EXPECT_EQ(g.tick[2], (TogglePoint{115, 175}));
        EXPECT_EQ(g.label, (PaintRect{126, 168, 250, 190}));
        // A half below 1 (17 high: (17 - 16) / 2 = 0) or negative puts the box at the top.
        EXPECT_EQ(toggle_geometry({0, 10, 50, 27}).box.top, 10);
        EXPECT_EQ(toggle_geometry({0, 10, 50, 14}).box.top, 10);
        EXPECT_EQ(toggle_geometry({0, 10, 50, 28}).box.top, 11);
    }
    {
        Dpi dpi(144);
        const ToggleGeometry g = toggle_geometry({0, 0, 300, 33});
        EXPECT_EQ(g.box, (PaintRect{3, 4, 27, 28}));
        EXPECT_EQ(g.tick[2], (TogglePoint{3 + 20, 4 + 6}));
        EXPECT_EQ(g.label.left, 39);
    }
}

TEST(CheckToggle, ValueByControl) {
    Settings s;
    s.auto_connect_on_launch = true;
    s.mtu_9000 = false;
    EXPECT_TRUE(toggle_value(kIdAutoConnect, s));
    EXPECT_FALSE(toggle_value(kIdSetMtu, s));
    EXPECT_FALSE(toggle_value(0, s));
    s.auto_connect_on_launch = false;
    s.mtu_9000 = true;
    EXPECT_FALSE(toggle_value(kIdAutoConnect, s));
    EXPECT_TRUE(toggle_value(kIdSetMtu, s));
}
