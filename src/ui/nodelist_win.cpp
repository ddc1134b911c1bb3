#include "ui/nodelist_win.h"

#include "base/win.h"
#include "ui/chrome.h"
#include "ui/chrome_win.h"
#include "ui/commands.h"
#include "ui/desktop.h"
#include "ui/flags_win.h"
#include "ui/ids.h"
#include "ui/node_names.h"
#include "ui/nodelist.h"
#include "ui/paint_win.h"
#include "ui/ui_state.h"

namespace {

constexpr UINT kLineText = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;

void paint_node_row(const DRAWITEMSTRUCT& item) {
    const PaintRect r = from_rect(item.rcItem);
    if (item.itemID == static_cast<UINT>(-1)) {
        fill_solid(item.hDC, r, kColorItemWhite);
        return;
    }
    const std::string selected = selected_node_name();
    const std::string name = node_name_at(item.itemID).value_or(std::string());
    const std::string latency = latency_text_at(item.itemID).value_or(std::string());
    const bool is_selected = is_selected_row(selected, name);
    fill_solid(item.hDC, r, is_selected ? kColorSelectedNode : kColorItemWhite);

    GdiObject<HFONT> font = paint_font(16, 400);
    Selected selected_font(item.hDC, font.get());
    ::SetBkMode(item.hDC, TRANSPARENT);
    const NodeRowLayout l = node_row_layout(r);
    if (is_selected) {
        draw_text_colored(item.hDC, "\u2713", to_rect(l.check), colorref(kColorGreen), false);
    }
    const int flag_width = draw_node_flag(item.hDC, name, l.flag_x, l.flag_y, l.flag_row_height);
    const std::string shown = node_display_name(name);
    if (!shown.empty()) {
        draw_text_colored(item.hDC, shown, to_rect(l.name(flag_width, r)), colorref(kColorText), false);
    }
    if (!latency.empty()) {
        draw_text_colored(item.hDC, latency, to_rect(l.latency), colorref(latency_color(latency)), true);
    }
}

}  // namespace

bool node_list_item(UINT message, LPARAM item) {
    if (message == WM_MEASUREITEM) {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(item);
        if (measure != nullptr) {
            measure->itemHeight = static_cast<UINT>(scale(22));
        }
        return true;
    }
    if (message == WM_DRAWITEM) {
        const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(item);
        if (draw == nullptr || draw->CtlID != static_cast<UINT>(kIdNodeList)) {
            return false;
        }
        paint_node_row(*draw);
        return true;
    }
    return false;
}

void draw_text_colored(HDC dc, std::string_view text, const RECT& rect, COLORREF colour, bool right_aligned) {
    ::SetTextColor(dc, colour);
    if (text.empty()) {
        return;
    }
    draw_wide_text(dc, wide(text), from_rect(rect), kLineText | (right_aligned ? DT_RIGHT : DT_LEFT));
}

void draw_node_line(const DRAWITEMSTRUCT& item) {
    const PaintRect r = from_rect(item.rcItem);
    fill_solid(item.hDC, r, kColorBackground);
    const std::string name = selected_node_name();
    const std::string text = node_line_text(name, is_rule_mode());
    GdiObject<HFONT> font = paint_font(16, 400);
    Selected selected(item.hDC, font.get());
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, colorref(kColorText));
    if (text.empty()) {
        return;
    }
    const std::wstring wtext = wide(text);
    SIZE extent{};
    (void)::GetTextExtentPoint32W(item.hDC, wtext.c_str(), static_cast<int>(wtext.size()), &extent);
    const int f = node_line_flag_space(name);
    const NodeLinePlacement at = node_line_placement(r, f, extent.cx);
    (void)draw_node_flag(item.hDC, name, at.x, r.top, r.height());
    draw_wide_text(item.hDC, wtext, {at.x + f, r.top, r.right, r.bottom},
                   kLineText | (at.right_aligned ? DT_RIGHT : 0));
}

void draw_mac_pill(const DRAWITEMSTRUCT& item) {
    const PaintRect r = from_rect(item.rcItem);
    fill_solid(item.hDC, r, kColorBackground);
    fill_round(item.hDC, r, kColorNeutralFill, scale(8));
    // Read at every paint: an adapter may come or go at any time.
    const std::string mac = first_mac_address();
    if (mac.empty()) {
        return;
    }
    GdiObject<HFONT> font = paint_font(14, 400, L"Segoe UI");
    Selected selected(item.hDC, font.get());
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, RGB(0, 0, 0));
    draw_wide_text(item.hDC, wide(mac), r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
}

void draw_check_toggle(const DRAWITEMSTRUCT& item) {
    const PaintRect r = from_rect(item.rcItem);
    ::FillRect(item.hDC, &item.rcItem, background_brush());
    bool on = false;
    {
        UiStateLock ui = lock_ui_state();
        on = toggle_value(static_cast<int>(item.CtlID), ui.state ? ui.state->settings : Settings{});
    }
    const ToggleGeometry g = toggle_geometry(r);
    {
        GdiObject<HPEN> pen(
            ::CreatePen(PS_SOLID, 1, on ? colorref(kColorBlue) : colorref(kColorToggleOffBorder)));
        GdiObject<HBRUSH> brush(::CreateSolidBrush(on ? colorref(kColorBlue) : colorref(kColorItemWhite)));
        Selected selected_pen(item.hDC, pen.get());
        Selected selected_brush(item.hDC, brush.get());
        ::RoundRect(item.hDC, g.box.left, g.box.top, g.box.right, g.box.bottom, 4, 4);
    }
    if (on) {
        GdiObject<HPEN> tick(::CreatePen(PS_SOLID, 2, RGB(255, 255, 255)));
        Selected selected_pen(item.hDC, tick.get());
        const POINT points[3] = {
            {g.tick[0].x, g.tick[0].y}, {g.tick[1].x, g.tick[1].y}, {g.tick[2].x, g.tick[2].y}};
        ::Polyline(item.hDC, points, 3);
    }
    const std::wstring label = window_text(item.hwndItem, 64);
    if (label.empty()) {
        return;
    }
    GdiObject<HFONT> font = paint_font(16, 400);
    Selected selected_font(item.hDC, font.get());
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, colorref(kColorText));
    draw_wide_text(item.hDC, label, g.label, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
}
