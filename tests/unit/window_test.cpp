#include <gtest/gtest.h>

#include <map>

#include "base/texts.h"
#include "ui/chrome.h"
#include "ui/ids.h"
#include "ui/node_names.h"
#include "ui/ui_state.h"
#include "ui/window.h"

namespace {

constexpr std::uint16_t kChinese = 0x0804;
constexpr std::uint16_t kEnglish = 0x0409;

std::map<int, Rect> by_id(const std::vector<PlacedControl>& placed) {
    std::map<int, Rect> out;
    for (const auto& p : placed) {
        out[p.id] = p.rect;
    }
    return out;
}

}  // namespace

TEST(Scale, Table) {
    struct Case {
        int v;
        std::uint32_t dpi;
        int want;
    } cases[] = {
        {22, 96, 22},    {296, 96, 296},  {-5, 96, -5},  {22, 144, 33},   {6, 144, 9},
        {296, 144, 444}, {1, 120, 1},     {-1, 120, -1}, {100, 600, 500}, {100, 480, 500},
        {0, 144, 0},     {176, 120, 220}, {31, 144, 47}, {7, 90, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scale_at(c.v, c.dpi), c.want) << c.v << " at " << c.dpi;
    }
}

TEST(MainLayout, At96EveryRowOfTheTable) {
    const auto places = main_layout(96, {.settings = 52, .test = 28, .auto_connect = 100});
    // Placed in the order the layout applies them.
    const std::vector<int> order = {
        kIdNodeCount,  kIdSettings,    kIdTest,       kIdNodeList, kIdHint,   kIdSubscription,
        kIdImport,     kIdNodeLine,    kIdStatus,     kIdConnect,  kIdToast,  kIdLinkWhatsApp,
        kIdLinkGoogle, kIdAutoConnect, kIdModeSwitch, kIdMacPill,  kIdCopyMac};
    ASSERT_EQ(places.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(places[i].id, order[i]) << i;
    }
    const auto r = by_id(places);
    EXPECT_EQ(r.at(kIdNodeCount), (Rect{12, 10, 100, 24}));
    EXPECT_EQ(r.at(kIdTest), (Rect{260, 10, 32, 24}));
    EXPECT_EQ(r.at(kIdSettings), (Rect{198, 10, 56, 24}));
    EXPECT_EQ(r.at(kIdNodeList), (Rect{12, 34, 280, 464}));
    EXPECT_EQ(r.at(kIdHint), (Rect{24, 50, 256, 72}));
    EXPECT_EQ(r.at(kIdSubscription), (Rect{304, 14, 141, 31}));
    EXPECT_EQ(r.at(kIdImport), (Rect{449, 14, 31, 31}));
    EXPECT_EQ(r.at(kIdNodeLine), (Rect{304, 84, 176, 22}));
    EXPECT_EQ(r.at(kIdStatus), (Rect{304, 108, 176, 22}));
    EXPECT_EQ(r.at(kIdConnect), (Rect{428, 134, 52, 28}));
    EXPECT_EQ(r.at(kIdToast), (Rect{304, 232, 176, 20}));
    EXPECT_EQ(r.at(kIdLinkWhatsApp), (Rect{304, 198, 85, 28}));
    EXPECT_EQ(r.at(kIdLinkGoogle), (Rect{395, 198, 85, 28}));
    EXPECT_EQ(r.at(kIdAutoConnect), (Rect{352, 168, 128, 22}));
    EXPECT_EQ(r.at(kIdModeSwitch), (Rect{304, 434, 176, 28}));
    EXPECT_EQ(r.at(kIdMacPill), (Rect{304, 470, 114, 28}));
    EXPECT_EQ(r.at(kIdCopyMac), (Rect{424, 470, 56, 28}));
}

TEST(MainLayout, At144) {
    const auto r = by_id(main_layout(144, {.settings = 80, .test = 40, .auto_connect = 150}));
    EXPECT_EQ(r.at(kIdTest), (Rect{392, 15, 46, 36}));
    EXPECT_EQ(r.at(kIdSettings), (Rect{392 - 86 - 9, 15, 86, 36}));
    EXPECT_EQ(r.at(kIdNodeList), (Rect{18, 51, 420, 696}));
    EXPECT_EQ(r.at(kIdSubscription), (Rect{456, 21, 211, 47}));
    EXPECT_EQ(r.at(kIdImport), (Rect{673, 21, 47, 47}));
    EXPECT_EQ(r.at(kIdLinkWhatsApp), (Rect{456, 297, 127, 42}));
    EXPECT_EQ(r.at(kIdLinkGoogle), (Rect{592, 297, 128, 42}));
    EXPECT_EQ(r.at(kIdAutoConnect), (Rect{720 - 192, 252, 192, 33}));
    EXPECT_EQ(r.at(kIdCopyMac), (Rect{636, 705, 84, 42}));
    // Every control of the right column stays inside it.
    for (int id : {kIdSubscription, kIdImport, kIdNodeLine, kIdStatus, kIdConnect, kIdToast, kIdLinkWhatsApp,
                   kIdLinkGoogle, kIdAutoConnect, kIdModeSwitch, kIdMacPill, kIdCopyMac}) {
        EXPECT_GE(r.at(id).x, 456) << id;
        EXPECT_LE(r.at(id).right(), 720) << id;
    }
}

TEST(MainLayout, LongButtonTextsMoveLeftAndTheTestButtonKeepsItsRightEdge) {
    for (std::uint32_t dpi : {96u, 144u}) {
        const int edge = scale_at(280, dpi) + scale_at(12, dpi);
        for (int test : {28, 60, 120}) {
            for (int settings : {40, 90}) {
                const auto r =
                    by_id(main_layout(dpi, {.settings = settings, .test = test, .auto_connect = 90}));
                EXPECT_EQ(r.at(kIdTest).right(), edge) << dpi << " " << test;
                EXPECT_EQ(r.at(kIdTest).width, test + scale_at(4, dpi));
                EXPECT_EQ(r.at(kIdSettings).right() + scale_at(6, dpi), r.at(kIdTest).x);
                EXPECT_EQ(r.at(kIdSettings).width, settings + scale_at(4, dpi));
            }
        }
    }
}

TEST(ExpiryRow, EmptyAndFilled) {
    struct Case {
        std::uint32_t dpi;
        std::optional<int> width;
        ExpiryRowPlaces want;
    } cases[] = {
        {96, 70, {{408, 50, 72, 28}, {378, 50, 28, 28}}},
        {96, std::nullopt, {{479, 50, 1, 28}, {452, 50, 28, 28}}},
        {144, 105, {{612, 75, 108, 42}, {567, 75, 42, 42}}},
        {144, std::nullopt, {{719, 75, 1, 42}, {678, 75, 42, 42}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expiry_row_layout(c.dpi, c.width), c.want) << c.dpi << " " << c.width.value_or(-1);
    }
}

namespace {

UiState subscribed(std::vector<std::string> nodes,
                   std::string node,
                   std::string expire = "",
                   std::string account_expire = "") {
    UiState s;
    s.store = SubscriptionStore{"https://sub.example/sub/TOKEN42", "{}", std::move(expire)};
    s.nodes = std::move(nodes);
    s.settings.node = std::move(node);
    s.settings.account_expire = std::move(account_expire);
    return s;
}

}  // namespace

TEST(MainView, NoSubscriptionAndZeroNodes) {
    for (auto [lang, none] : {std::pair{kEnglish, "No subscription"}, std::pair{kChinese, "无订阅"}}) {
        ScopedUiLanguage l(lang);
        UiState empty;
        empty.settings.account_expire = "2027-01-01";
        const MainView v = compute_main_view(empty);
        EXPECT_EQ(v.subscription_label, none);
        EXPECT_EQ(v.expiry_label, "");
        EXPECT_EQ(v.node_line, "");
        EXPECT_FALSE(v.selected);
        EXPECT_TRUE(v.nodes.empty());
    }
    ScopedUiLanguage l(kEnglish);
    // A stored subscription without nodes shows its token but neither expiry nor node line.
    const MainView v = compute_main_view(subscribed({}, "", "2027-01-01"));
    EXPECT_EQ(v.subscription_label, "TOKEN42");
    EXPECT_EQ(v.expiry_label, "");
    EXPECT_EQ(v.node_line, "");
}

TEST(MainView, ExpiryFromStoreThenSettings) {
    struct Case {
        std::uint16_t lang;
        std::string store_expire;
        std::string settings_expire;
        std::string want;
    } cases[] = {
        {kEnglish, "2027-03-01", "2026-01-01", "Expires: 2027-03-01"},
        {kEnglish, "", "2026-01-05", "Expires: 2026-01-05"},
        {kChinese, "2027-3-7", "", "到期：2027-03-07"},
        {kEnglish, "", "", ""},
        // expire_text of blanks is empty: the label stays empty.
        {kEnglish, "   ", "", ""},
        {kEnglish, "soon, maybe later", "", "Expires: soon, mayb"},
    };
    for (const auto& c : cases) {
        ScopedUiLanguage l(c.lang);
        const MainView v = compute_main_view(subscribed({"a"}, "a", c.store_expire, c.settings_expire));
        EXPECT_EQ(v.expiry_label, c.want) << c.store_expire << "|" << c.settings_expire;
    }
}

TEST(MainView, NodeLineModeWordAndSelection) {
    struct Case {
        std::uint16_t lang;
        std::string mode;
        std::string node;
        std::string line;
        std::optional<std::size_t> selected;
    } cases[] = {
        {kEnglish, "rule", "b", "b \u00B7 Rule", 1},
        {kEnglish, "RULE", "b", "b \u00B7 Rule", 1},
        {kEnglish, "rule ", "b", "b \u00B7 Global", 1},
        {kEnglish, "global", "a", "a \u00B7 Global", 0},
        {kChinese, "Rule", "a", "a \u00B7 规则", 0},
        {kChinese, "global", "a", "a \u00B7 全局", 0},
        {kEnglish, "rule", "\U0001F1FA\U0001F1F8 US-1", "US-1 \u00B7 Rule", 2},
        {kEnglish, "rule", "missing", "missing \u00B7 Rule", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedUiLanguage l(c.lang);
        UiState s = subscribed({"a", "b", "\U0001F1FA\U0001F1F8 US-1"}, c.node);
        s.settings.mode = c.mode;
        const MainView v = compute_main_view(s);
        EXPECT_EQ(v.node_line, c.line) << c.mode;
        EXPECT_EQ(v.selected, c.selected) << c.node;
        EXPECT_EQ(v.nodes, s.nodes);
    }
}

TEST(MainView, StateWordsAndCountInBothLanguages) {
    struct Case {
        ConnState state;
        const char* chinese;
        const char* english;
    } cases[] = {
        {ConnState::Idle, "未连接", "Disconnected"},
        {ConnState::Connecting, "连接中", "Connecting"},
        {ConnState::Connected, "已连接", "Connected"},
        {ConnState::Disconnecting, "正在断开", "Disconnecting"},
        {ConnState::Failed, "失败", "Failed"},
    };
    for (const auto& c : cases) {
        {
            ScopedUiLanguage l(kChinese);
            EXPECT_EQ(status_word(c.state), c.chinese);
        }
        ScopedUiLanguage l(kEnglish);
        EXPECT_EQ(status_word(c.state), c.english);
    }
    {
        ScopedUiLanguage l(kChinese);
        EXPECT_EQ(node_count_text(0), "0 个节点");
        EXPECT_EQ(node_count_text(12), "12 个节点");
    }
    ScopedUiLanguage l(kEnglish);
    EXPECT_EQ(node_count_text(2), "2 nodes");
    EXPECT_EQ(main_window_title(), "Kelpa TUN 5.0.1");
}

TEST(LabelColours, StatusRule) {
    const Rgb blue{0, 122, 255};
    const Rgb green{52, 199, 89};
    const Rgb red{255, 59, 48};
    const Rgb grey{110, 110, 115};
    struct Case {
        std::uint16_t lang;
        const char* text;
        ConnState state;
        bool switching;
        Rgb want;
    } cases[] = {
        {kEnglish, "Importing", ConnState::Idle, false, blue},
        {kEnglish, "Testing", ConnState::Connected, false, blue},
        {kChinese, "正在测速", ConnState::Idle, false, blue},
        // Only the words of the current language are busy words.
        {kChinese, "Importing", ConnState::Idle, false, grey},
        {kEnglish, "正在导入", ConnState::Connected, false, green},
        {kEnglish, "Failed", ConnState::Failed, false, red},
        {kEnglish, "Failed", ConnState::Failed, true, blue},
        {kEnglish, "Disconnected", ConnState::Idle, true, blue},
        {kEnglish, "Disconnected", ConnState::Idle, false, grey},
        {kEnglish, "Connected", ConnState::Connected, false, green},
        {kEnglish, "Disconnected", ConnState::Connecting, false, blue},
        {kEnglish, "Connected", ConnState::Disconnecting, false, blue},
    };
    for (const auto& c : cases) {
        ScopedUiLanguage l(c.lang);
        const Rgb got = status_label_colour(c.text, c.state, c.switching);
        EXPECT_EQ(got, c.want) << c.text << " " << static_cast<int>(c.state) << " " << c.switching;
    }
    EXPECT_EQ(expiry_label_colour(0), grey);
    EXPECT_EQ(expiry_label_colour(1), (Rgb{250, 168, 38}));
    EXPECT_EQ(expiry_label_colour(2), (Rgb{142, 36, 170}));
    EXPECT_EQ(expiry_label_colour(3), (Rgb{230, 56, 54}));
}

TEST(NodeList, RebuildDecisionReadsItemsWhole) {
    const std::string long_a = std::string(300, 'n') + "-a";
    const std::string long_b = std::string(300, 'n') + "-b";
    using Items = std::vector<std::optional<std::string>>;
    EXPECT_FALSE(node_list_needs_rebuild({}, {}));
    EXPECT_FALSE(node_list_needs_rebuild(Items{"x", long_a}, {"x", long_a}));
    // The names differ only after unit 256: a cut read would take them for equal.
    EXPECT_TRUE(node_list_needs_rebuild(Items{"x", long_a}, {"x", long_b}));
    EXPECT_TRUE(node_list_needs_rebuild(Items{"x"}, {"x", "y"}));
    EXPECT_TRUE(node_list_needs_rebuild(Items{"x", "y"}, {"x"}));
    EXPECT_TRUE(node_list_needs_rebuild(Items{"x", std::nullopt}, {"x", "y"}));
    EXPECT_TRUE(node_list_needs_rebuild(Items{"y", "x"}, {"x", "y"}));
}

TEST(NodeNames, FlagPrefix) {
    struct Case {
        std::string name;
        std::optional<std::string> key;
        std::string rest;
        std::string shown;
    } cases[] = {
        {"\U0001F1FA\U0001F1F8 US-1", "1f1fa-1f1f8", "US-1", "US-1"},
        {"\U0001F1FA\U0001F1F8", "1f1fa-1f1f8", "", "\U0001F1FA\U0001F1F8"},
        {"\U0001F1EB\U0001F1F7\u3000Paris\t", "1f1eb-1f1f7", "Paris", "Paris"},
        {"\U0001F1E6\U0001F1EAx", "1f1e6-1f1ea", "x", "x"},
        {"\U0001F1FAX rest ", std::nullopt, "\U0001F1FAX rest ", "\U0001F1FAX rest "},
        {"\U0001F1FA", std::nullopt, "\U0001F1FA", "\U0001F1FA"},
        {"", std::nullopt, "", ""},
        {" Tokyo ", std::nullopt, " Tokyo ", " Tokyo "},
        {"\xF0\x9F\x87", std::nullopt, "\xF0\x9F\x87", "\xF0\x9F\x87"},
    };
    for (const auto& c : cases) {
        const FlagSplit split = split_flag_prefix(c.name);
        EXPECT_EQ(split.key, c.key) << c.name;
        EXPECT_EQ(split.rest, c.rest) << c.name;
        EXPECT_EQ(node_display_name(c.name), c.shown) << c.name;
        if (split.key) {
            EXPECT_EQ(split.key->size(), 11u);
        }
    }
}

TEST(UiStateModel, LatencyExtendsToTheNodesIndex) {
    UiState s;
    s.nodes = {"a", "b", "c", "b"};
    s.latency = {"1"};
    set_ui_state(s);
    set_node_latency("c", "42");
    set_node_latency("b", "Timeout");
    set_node_latency("zz", "9");
    EXPECT_EQ(latency_text_at(0), "1");
    EXPECT_EQ(latency_text_at(1), "Timeout");
    EXPECT_EQ(latency_text_at(2), "42");
    // Only the first node of a repeated name gets it.
    EXPECT_EQ(latency_text_at(3), "");
    EXPECT_FALSE(latency_text_at(4));
    set_ui_state(UiState{});
}
