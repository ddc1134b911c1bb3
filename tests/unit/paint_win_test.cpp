#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <set>

#include "base/texts.h"
#include "engine/engine.h"
#include "ui/aa_win.h"
#include "ui/actionbtn_win.h"
#include "ui/chrome.h"
#include "ui/flags_win.h"
#include "ui/ids.h"
#include "ui/nodelist_win.h"
#include "ui/ui_state.h"

namespace {

// A 32-bit top-down DIB selected into a memory DC, so what a painter draws can be read back.
class Surface {
public:
    Surface(int w, int h, COLORREF fill) : w_(w), h_(h) {
        dc_ = ::CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        bitmap_ =
            ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
        old_ = ::SelectObject(dc_, bitmap_);
        for (int i = 0; i < w * h; ++i) {
            bits_[i] = (GetRValue(fill) << 16) | (GetGValue(fill) << 8) | GetBValue(fill);
        }
    }
    ~Surface() {
        ::SelectObject(dc_, old_);
        ::DeleteObject(bitmap_);
        ::DeleteDC(dc_);
    }
    [[nodiscard]] bool ok() const { return dc_ != nullptr && bitmap_ != nullptr && bits_ != nullptr; }
    [[nodiscard]] HDC dc() const { return dc_; }
    [[nodiscard]] COLORREF at(int x, int y) const {
        ::GdiFlush();
        const std::uint32_t p = bits_[y * w_ + x];
        return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
    [[nodiscard]] DRAWITEMSTRUCT item(int id, RECT rc, UINT state = 0) const {
        DRAWITEMSTRUCT d{};
        d.CtlType = ODT_BUTTON;
        d.CtlID = static_cast<UINT>(id);
        d.itemState = state;
        d.hDC = dc_;
        d.rcItem = rc;
        return d;
    }

private:
    int w_, h_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    std::uint32_t* bits_ = nullptr;
};

constexpr COLORREF kPaper = RGB(1, 2, 3);
constexpr COLORREF kBackground = RGB(250, 250, 252);

}  // namespace

TEST(PaintWin, BlitPlacesTheImageAtItsCorner) {
    Surface s(40, 40, kPaper);
    ASSERT_TRUE(s.ok());
    AaImage img = aa_plus_icon(31, 31, aa_rgb(250, 250, 252), aa_rgb(0, 122, 255), aa_rgb(255, 255, 255));
    aa_blit(s.dc(), 5, 4, img);
    EXPECT_EQ(s.at(4, 4), kPaper);       // left of the picture
    EXPECT_EQ(s.at(5, 3), kPaper);       // above it
    EXPECT_EQ(s.at(5, 4), kBackground);  // its corner
    EXPECT_EQ(s.at(5 + 15, 4 + 15), RGB(255, 255, 255));
    EXPECT_EQ(s.at(5 + 6, 4 + 6), RGB(0, 122, 255));
    EXPECT_EQ(s.at(36, 4), kPaper);  // right of it
    // An empty image draws nothing.
    aa_blit(s.dc(), 0, 0, aa_plus_icon(0, 0, 0, 0, 0));
    EXPECT_EQ(s.at(0, 0), kPaper);
}

TEST(PaintWin, FrameButtonsByState) {
    struct Case {
        int id;
        UINT state;
        int x, y;
        COLORREF want;
    } cases[] = {
        {kIdImport, 0, 15, 15, RGB(255, 255, 255)},
        {kIdImport, 0, 6, 6, RGB(0, 122, 255)},
        {kIdImport, ODS_SELECTED, 6, 6, RGB(0, 84, 200)},
        {kIdImport, ODS_DISABLED, 6, 6, RGB(140, 140, 148)},
        {kIdRefresh, 0, 4, 14, RGB(232, 232, 238)},
        {kIdRefresh, ODS_SELECTED, 4, 14, RGB(200, 200, 210)},
        {kIdRefresh, ODS_DISABLED, 4, 14, RGB(232, 232, 238)},
        {kIdTest, 0, 1, 1, kBackground},
        {kIdTest, ODS_SELECTED, 0, 0, kBackground},  // the pressed fill is 1 pixel inside
        {kIdTest, ODS_SELECTED, 1, 1, RGB(165, 192, 228)},
        {kIdSettings, ODS_SELECTED | ODS_DISABLED, 1, 1, kBackground},
    };
    for (const Case& c : cases) {
        Surface s(31, 31, kPaper);
        ASSERT_TRUE(s.ok());
        const DRAWITEMSTRUCT d =
            s.item(c.id, {0, 0, c.id == kIdRefresh ? 28 : 31, c.id == kIdRefresh ? 28 : 31}, c.state);
        draw_frame_button(d);
        EXPECT_EQ(s.at(c.x, c.y), c.want) << c.id << " state " << c.state;
    }
}

TEST(PaintWin, ConnectSwitchIdleTrack) {
    Surface s(52, 28, kPaper);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(conn_state(), ConnState::Idle);
    draw_connect_switch(s.item(kIdConnect, {0, 0, 52, 28}));
    EXPECT_EQ(s.at(40, 14), RGB(229, 229, 234));  // the track right of the knob
    EXPECT_EQ(s.at(14, 14), RGB(255, 255, 255));  // the knob, left: off
    EXPECT_EQ(s.at(0, 0), kBackground);
    draw_connect_switch(s.item(kIdConnect, {0, 0, 52, 28}, ODS_DISABLED));
    EXPECT_EQ(s.at(40, 14), RGB(236, 236, 238));
}

TEST(PaintWin, PillAndDialogButtonsFillInsideTheBackground) {
    struct Case {
        int style;  // -1: the pill painter
        UINT state;
        COLORREF centre;
    } cases[] = {
        {-1, 0, RGB(242, 242, 244)},
        {-1, ODS_SELECTED, RGB(165, 192, 228)},
        {0, 0, RGB(230, 242, 255)},
        {1, 0, RGB(0, 122, 255)},
        {1, ODS_SELECTED, RGB(0, 84, 200)},
        {2, ODS_SELECTED, RGB(255, 220, 218)},
        {2, ODS_DISABLED, RGB(242, 242, 244)},
    };
    for (const Case& c : cases) {
        Surface s(85, 28, kPaper);
        ASSERT_TRUE(s.ok());
        const DRAWITEMSTRUCT d = s.item(kIdLinkGoogle, {0, 0, 85, 28}, c.state);
        if (c.style < 0) {
            draw_pill_button(d);
        } else {
            draw_dialog_button(d, c.style);
        }
        EXPECT_EQ(s.at(42, 14), c.centre) << c.style << " " << c.state;
        // The rounded corner shows the background, never what was under the item.
        EXPECT_EQ(s.at(0, 0), kBackground) << c.style;
    }
}

TEST(PaintWin, NodeListMeasuresAndFillsAnEmptyList) {
    MEASUREITEMSTRUCT m{};
    m.CtlID = kIdNodeList;
    EXPECT_TRUE(node_list_item(WM_MEASUREITEM, reinterpret_cast<LPARAM>(&m)));
    EXPECT_EQ(m.itemHeight, static_cast<UINT>(scale(22)));
    Surface s(100, 22, kPaper);
    ASSERT_TRUE(s.ok());
    DRAWITEMSTRUCT d = s.item(kIdNodeList, {0, 0, 100, 22});
    d.CtlType = ODT_LISTBOX;
    d.itemID = static_cast<UINT>(-1);
    EXPECT_TRUE(node_list_item(WM_DRAWITEM, reinterpret_cast<LPARAM>(&d)));
    EXPECT_EQ(s.at(50, 10), RGB(255, 255, 255));
    // Other controls and messages are not taken.
    d.CtlID = kIdNodeLine;
    EXPECT_FALSE(node_list_item(WM_DRAWITEM, reinterpret_cast<LPARAM>(&d)));
    EXPECT_FALSE(node_list_item(WM_PAINT, 0));
}

TEST(PaintWin, NodeFlagsDrawOnlyForKeysWithAPicture) {
    const COLORREF white = RGB(255, 255, 255);
    Surface s(60, 40, white);
    ASSERT_TRUE(s.ok());
    // 96 DPI: the flag is 18 x 12, centred in a 22-pixel row (offset 5), and takes 22 pixels.
    ASSERT_EQ(scale(18), 18);
    EXPECT_EQ(draw_node_flag(s.dc(), "\U0001F1FA\U0001F1F8 US-1", 10, 0, 22), 22);
    EXPECT_EQ(s.at(10, 4), white);
    EXPECT_EQ(s.at(9, 10), white);
    EXPECT_EQ(s.at(28, 10), white);
    EXPECT_EQ(s.at(10, 17), white);
    const COLORREF canton = s.at(11, 6), stripe = s.at(27, 16);
    EXPECT_GT(GetBValue(canton), GetRValue(canton) + 30) << std::hex << canton;
    EXPECT_GT(GetRValue(stripe), GetBValue(stripe) + 60) << std::hex << stripe;
    // The second draw comes from the cache and gives the same pixels; a row lower than the flag puts it
    // at the row's top.
    Surface again(60, 40, white);
    EXPECT_EQ(draw_node_flag(again.dc(), "\U0001F1FA\U0001F1F8", 10, 20, 8), 22);
    EXPECT_EQ(again.at(11, 20 + 1), canton);
    EXPECT_EQ(again.at(10, 19), white);
    // A key without a picture and a name without a key draw nothing.
    Surface none(60, 40, white);
    EXPECT_EQ(draw_node_flag(none.dc(), "\U0001F1EB\U0001F1F7 Paris", 0, 0, 22), 0);
    EXPECT_EQ(draw_node_flag(none.dc(), "Plain", 0, 0, 22), 0);
    EXPECT_EQ(draw_node_flag(none.dc(), "", 0, 0, 22), 0);
    for (int y = 0; y < 40; y += 3) {
        for (int x = 0; x < 60; x += 3) {
            ASSERT_EQ(none.at(x, y), white);
        }
    }
}

TEST(PaintWin, CheckToggleShowsItsSetting) {
    UiState st;
    st.settings.auto_connect_on_launch = true;
    st.settings.mtu_9000 = false;
    set_ui_state(st);
    // 1015 on: a blue box with a white tick; 3002 (mtu_9000, off): a white box with a grey border.
    Surface on(150, 22, kPaper);
    ASSERT_TRUE(on.ok());
    draw_check_toggle(on.item(kIdAutoConnect, {0, 0, 150, 22}));
    EXPECT_EQ(on.at(0, 0), kBackground);
    EXPECT_EQ(on.at(4, 6), RGB(0, 122, 255));
    EXPECT_EQ(on.at(2 + 6, 3 + 12 - 1), RGB(255, 255, 255));  // the tick's lowest point
    Surface off(150, 22, kPaper);
    draw_check_toggle(off.item(kIdSetMtu, {0, 0, 150, 22}));
    EXPECT_EQ(off.at(10, 11), RGB(255, 255, 255));
    EXPECT_EQ(off.at(2, 11), RGB(200, 200, 204));
    EXPECT_EQ(off.at(18, 11), kBackground);  // right of the box
    set_ui_state(UiState{});
}

TEST(PaintWin, NodeRowsFollowTheSavedNodeAndColourTheLatency) {
    UiState st;
    st.nodes = {"Alpha", "Beta"};
    st.latency = {"12", "Timeout"};
    st.settings.node = "Beta";
    st.store = SubscriptionStore{};
    set_ui_state(st);
    ScopedUiLanguage english(0x0409);
    auto row = [](int index) {
        auto s = std::make_unique<Surface>(280, 22, kPaper);
        DRAWITEMSTRUCT d = s->item(kIdNodeList, {0, 0, 280, 22});
        d.CtlType = ODT_LISTBOX;
        d.itemID = static_cast<UINT>(index);
        EXPECT_TRUE(node_list_item(WM_DRAWITEM, reinterpret_cast<LPARAM>(&d)));
        return s;
    };
    auto colours = [](const Surface& s, int left, int right) {
        std::set<COLORREF> out;
        for (int y = 0; y < 22; ++y) {
            for (int x = left; x < right; ++x) {
                out.insert(s.at(x, y));
            }
        }
        return out;
    };
    auto alpha = row(0), beta = row(1);
    EXPECT_EQ(alpha->at(150, 1), RGB(255, 255, 255));
    EXPECT_EQ(beta->at(150, 1), RGB(200, 228, 252));
    // The check mark only on the saved node; green latency "12", red "Timeout" at the right.
    EXPECT_FALSE(colours(*alpha, 2, 22).contains(RGB(52, 199, 89)));
    EXPECT_TRUE(colours(*beta, 2, 22).contains(RGB(52, 199, 89)));
    EXPECT_TRUE(colours(*alpha, 222, 274).contains(RGB(52, 199, 89)));
    EXPECT_TRUE(colours(*beta, 222, 274).contains(RGB(255, 59, 48)));
    // Nothing is drawn right of the latency column's end.
    EXPECT_EQ(colours(*beta, 275, 280), std::set<COLORREF>{RGB(200, 228, 252)});
    // The name in text colour between the check and the latency column.
    EXPECT_TRUE(colours(*alpha, 22, 100).contains(RGB(30, 30, 32)));
    set_ui_state(UiState{});
}
