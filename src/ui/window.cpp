#include "ui/window.h"

#include "base/text.h"
#include "base/texts.h"
#include "base/version.h"
#include "net/expire.h"
#include "net/subscription.h"
#include "ui/chrome.h"
#include "ui/ids.h"
#include "ui/node_names.h"

// Sketch of the main window in 96-DPI units (client 492 × 510):
//
//   12          292 296 304                             480
//   +-----------------+ | [subscription label    ] (+)      14
//   | 0 nodes [Set][Test]| (r) [       expiry text]         50
//   | node list        | | node · mode                       84
//   |                  | |                    status        108
//   |  (hint while     | |                      [switch]    134
//   |   there are no   | |          [x] Connect on launch   168
//   |   nodes)         | | [WhatsApp ]  [Google    ]        198
//   |                  | |        toast                     232
//   |                  | | [ Rule   |  Global ]             434
//   +-----------------+ | [ hardware address ] [Copy]      470
//                     498

std::vector<PlacedControl> main_layout(std::uint32_t dpi, const MainTextWidths& widths) {
    const auto s = [dpi](int v) { return scale_at(v, dpi); };
    // The Test button stays flush with the list's right edge however long its text is; Settings
    // sits left of it.
    const int w1005 = widths.test + s(4);
    const int x1005 = s(280) + s(12) - w1005;
    const int w1006 = widths.settings + s(4);
    const int column = s(304);
    const int column_width = s(176);
    const int column_right = column + column_width;
    const int w1016 = (column_width - s(6)) / 2;
    const int w1015 = s(26) + widths.auto_connect + s(2);
    return {
        {kIdNodeCount, {s(12), s(10), s(100), s(24)}},
        {kIdSettings, {x1005 - w1006 - s(6), s(10), w1006, s(24)}},
        {kIdTest, {x1005, s(10), w1005, s(24)}},
        {kIdNodeList, {s(12), s(34), s(280), s(464)}},
        {kIdHint, {s(24), s(50), s(256), s(72)}},
        {kIdSubscription, {column, s(14), column_width - s(31) - s(4), s(31)}},
        {kIdImport, {column_right - s(31), s(14), s(31), s(31)}},
        {kIdNodeLine, {column, s(84), column_width, s(22)}},
        {kIdStatus, {column, s(108), column_width, s(22)}},
        {kIdConnect, {column_right - s(52), s(134), s(52), s(28)}},
        {kIdToast, {column, s(232), column_width, s(20)}},
        {kIdLinkWhatsApp, {column, s(198), w1016, s(28)}},
        {kIdLinkGoogle, {column + w1016 + s(6), s(198), column_width - w1016 - s(6), s(28)}},
        {kIdAutoConnect, {column_right - w1015, s(168), w1015, s(22)}},
        {kIdModeSwitch, {column, s(434), column_width, s(28)}},
        {kIdMacPill, {column, s(470), column_width - s(56) - s(6), s(28)}},
        {kIdCopyMac, {column_right - s(56), s(470), s(56), s(28)}},
    };
}

ExpiryRowPlaces expiry_row_layout(std::uint32_t dpi, std::optional<int> text_width) {
    const auto s = [dpi](int v) { return scale_at(v, dpi); };
    const int right = s(304) + s(176);
    int w = text_width ? *text_width + s(2) : 0;
    if (w < 1) {
        w = 1;
    }
    ExpiryRowPlaces out;
    out.expiry = {right - w, s(50), w, s(28)};
    const int refresh_x = text_width ? out.expiry.x - s(2) - s(28) : right - s(28);
    out.refresh = {refresh_x, s(50), s(28), s(28)};
    return out;
}

std::string main_window_title() {
    return "Kelpa TUN " + std::string(kProgramVersion);
}

std::string mode_word(std::string_view mode) {
    // Exactly the four letters: "rule " is not the rule mode here.
    return ascii_iequals(mode, "rule") ? rule_word() : global_word();
}

std::string status_word(ConnState state) {
    switch (state) {
    case ConnState::Idle:
        return localized("未连接", "Disconnected");
    case ConnState::Connecting:
        return localized("连接中", "Connecting");
    case ConnState::Connected:
        return localized("已连接", "Connected");
    case ConnState::Disconnecting:
        return localized("正在断开", "Disconnecting");
    case ConnState::Failed:
        return localized("失败", "Failed");
    }
    return localized("未连接", "Disconnected");
}

std::string expiry_source(const UiState& state) {
    if (state.store && !state.store->expire.empty()) {
        return state.store->expire;
    }
    return state.settings.account_expire;
}

MainView compute_main_view(const UiState& state) {
    MainView view;
    view.subscription_label = state.store ? subscription_token(state.store->url) : no_subscription_text();
    if (state.store && !state.nodes.empty()) {
        const std::string shown = expire_text(expiry_source(state));
        if (!shown.empty()) {
            view.expiry_label = expires_prefix_text() + shown;
        }
        view.node_line = node_display_name(state.settings.node) + " \u00B7 " + mode_word(state.settings.mode);
    }
    for (std::size_t i = 0; i < state.nodes.size(); ++i) {
        if (state.nodes[i] == state.settings.node) {
            view.selected = i;
            break;
        }
    }
    view.nodes = state.nodes;
    return view;
}

bool node_list_needs_rebuild(const std::vector<std::optional<std::string>>& items,
                             const std::vector<std::string>& nodes) {
    if (items.size() != nodes.size()) {
        return true;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i] || *items[i] != nodes[i]) {
            return true;
        }
    }
    return false;
}

Rgb status_label_colour(std::string_view label_text, ConnState state, bool switching) {
    if (is_busy_status_text(label_text) || state == ConnState::Connecting ||
        state == ConnState::Disconnecting || switching) {
        return {0, 122, 255};
    }
    switch (state) {
    case ConnState::Connected:
        return {52, 199, 89};
    case ConnState::Failed:
        return {255, 59, 48};
    default:
        return kGreyTextRgb;
    }
}

Rgb expiry_label_colour(int expire_class) {
    switch (expire_class) {
    case 1:
        return {250, 168, 38};
    case 2:
        return {142, 36, 170};
    case 3:
        return {230, 56, 54};
    default:
        return kGreyTextRgb;
    }
}
