/*
 * Works out where the parts of node rows, the current-node line and the toggles go, and which text
 * and colour they get. It only computes: sizes pass through scale, and the caller supplies the
 * item rectangle and measured widths.
 */
#include "ui/nodelist.h"

#include "base/texts.h"
#include "engine/latency.h"
#include "ui/chrome.h"
#include "ui/ids.h"
#include "ui/node_names.h"

PaintRect NodeRowLayout::name(int flag_width, const PaintRect& item) const {
    return {item.left + flag_width + scale(22), item.top, latency_left, item.bottom};
}

NodeRowLayout node_row_layout(const PaintRect& item) {
    NodeRowLayout l;
    l.check = {item.left + scale(2), item.top, item.left + scale(2) + scale(22), item.top + scale(22)};
    l.flag_x = item.left + scale(22);
    l.flag_y = item.top;
    l.flag_row_height = scale(22);
    // The latency column is 52 wide and ends 6 before the right edge; the name stops where it
    // begins.
    l.latency_left = item.right - (scale(52) + scale(6));
    l.latency = {l.latency_left, item.top, item.right - scale(6), item.bottom};
    return l;
}

bool is_selected_row(std::string_view selected_name, std::string_view row_name) {
    // With nothing selected no row matches, not even one with an empty name.
    return !selected_name.empty() && selected_name == row_name;
}

AaColor latency_color(std::string_view text) {
    return text == latency_timeout_word() ? kColorRed : kColorGreen;
}

std::string node_line_text(std::string_view name, bool rule) {
    if (name.empty()) {
        return {};
    }
    const std::string mode = rule ? rule_word() : global_word();
    return node_display_name(name) + " \u00b7 " + mode;
}

int node_line_flag_space(std::string_view name) {
    return split_flag_prefix(name).key ? scale(18) + scale(4) : 0;
}

NodeLinePlacement node_line_placement(const PaintRect& item, int flag_space, int text_width) {
    // Right-aligned only if flag and text are narrower than the item: width 200, flag 22 and text
    // 100 start at 78. An exact fit already starts at the left.
    if (flag_space + text_width < item.width()) {
        return {item.right - flag_space - text_width, true};
    }
    return {item.left, false};
}

ToggleGeometry toggle_geometry(const PaintRect& item) {
    ToggleGeometry g;
    const int bx = item.left + scale(2);
    const int half = (item.height() - scale(16)) / 2;
    // Centres the box in a taller row, 3 down for height 22 at scale 1; otherwise it starts at the
    // top.
    const int ty = half >= 1 ? item.top + half : item.top;
    g.box = {bx, ty, item.left + scale(18), ty + scale(16)};
    g.tick[0] = {bx + scale(3), ty + scale(8)};
    g.tick[1] = {bx + scale(6), ty + scale(12)};
    g.tick[2] = {bx + scale(13), ty + scale(4)};
    g.label = {item.left + scale(26), item.top, item.right, item.bottom};
    return g;
}

bool toggle_value(int id, const Settings& settings) {
    // Any id other than kIdAutoConnect reads mtu_9000.
    return id == kIdAutoConnect ? settings.auto_connect_on_launch : settings.mtu_9000;
}
