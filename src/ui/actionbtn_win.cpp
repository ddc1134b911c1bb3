#include "ui/actionbtn_win.h"

#include <commctrl.h>

#include "engine/engine.h"
#include "ui/aa_win.h"
#include "ui/chrome.h"
#include "ui/ids.h"
#include "ui/paint_win.h"
#include "ui/workers.h"

namespace {

HoverSlot g_hovered;

constexpr UINT_PTR kHoverSubclassId = 1;
constexpr UINT kCentredText = DT_SINGLELINE | DT_VCENTER | DT_CENTER;

ButtonState state_of(const DRAWITEMSTRUCT& item) {
    const bool disabled = (item.itemState & ODS_DISABLED) != 0;
    // The hovered control is looked up only for an enabled button.
    const bool hovered = !disabled && item.hwndItem != nullptr && item.hwndItem == hovered_control();
    return button_state((item.itemState & ODS_SELECTED) != 0, disabled, hovered);
}

void track_leave(HWND window) {
    TRACKMOUSEEVENT tme{};
    tme.cbSize = sizeof tme;
    tme.dwFlags = TME_LEAVE;
    tme.hwndTrack = window;
    tme.dwHoverTime = 0;
    (void)::TrackMouseEvent(&tme);
}

// A text in the control's own words, in a font made for this paint.
void draw_button_text(const DRAWITEMSTRUCT& item,
                      int units,
                      int size,
                      int weight,
                      AaColor color,
                      const PaintRect& r) {
    const std::wstring text = window_text(item.hwndItem, units);
    if (text.empty()) {
        return;
    }
    GdiObject<HFONT> font = paint_font(size, weight);
    Selected selected(item.hDC, font.get());
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, colorref(color));
    draw_wide_text(item.hDC, text, r, kCentredText);
}

void draw_filled_button(const DRAWITEMSTRUCT& item, const FilledButtonLook& look, int units) {
    const PaintRect whole = from_rect(item.rcItem);
    fill_solid(item.hDC, whole, kColorBackground);
    const PaintRect r = look.inset ? whole.inset(1) : whole;
    fill_round(item.hDC, r, look.fill, scale(8));
    draw_button_text(item, units, 16, look.weight, look.text, r);
}

}  // namespace

HWND hovered_control() {
    return static_cast<HWND>(const_cast<void*>(g_hovered.get()));
}

LRESULT CALLBACK
hover_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    switch (message) {
    case WM_MOUSEMOVE: {
        const HoverSlot::Move move = g_hovered.on_move(window);
        if (move.repaint_self) {
            if (move.repaint_old != nullptr) {
                ::InvalidateRect(static_cast<HWND>(const_cast<void*>(move.repaint_old)), nullptr, TRUE);
            }
            ::InvalidateRect(window, nullptr, TRUE);
        }
        // Asked again on every move, so a leave is reported whichever way the mouse went.
        track_leave(window);
        break;
    }
    case WM_MOUSELEAVE:
        if (g_hovered.on_leave(window)) {
            ::InvalidateRect(window, nullptr, TRUE);
        }
        break;
    case WM_NCDESTROY:
        (void)::RemoveWindowSubclass(window, hover_subclass_proc, kHoverSubclassId);
        break;
    default:
        break;
    }
    return ::DefSubclassProc(window, message, wparam, lparam);
}

void track_hover(HWND button) {
    (void)::SetWindowSubclass(button, hover_subclass_proc, kHoverSubclassId, 0);
}

void draw_frame_button(const DRAWITEMSTRUCT& item) {
    const ButtonState s = state_of(item);
    const PaintRect whole = from_rect(item.rcItem);
    switch (item.CtlID) {
    case kIdTest:
    case kIdSettings: {
        const TextButtonLook look = text_button_look(s);
        fill_solid(item.hDC, whole, kColorBackground);
        const PaintRect r = look.inset ? whole.inset(1) : whole;
        if (look.filled) {
            fill_solid(item.hDC, r, look.fill);
        }
        draw_button_text(item, 32, 18, 400, look.text, r);
        break;
    }
    case kIdImport:
        aa_blit(
            item.hDC, whole.left, whole.top,
            aa_plus_icon(whole.width(), whole.height(), kColorBackground, plus_disc_color(s), kColorWhite));
        break;
    case kIdRefresh: {
        const RefreshLook look = refresh_look(s);
        aa_blit(item.hDC, whole.left, whole.top,
                aa_refresh_icon(whole.width(), whole.height(), kColorBackground, look.disc, look.glyph));
        break;
    }
    default:
        break;
    }
}

void draw_pill_button(const DRAWITEMSTRUCT& item) {
    draw_filled_button(item, pill_look(state_of(item)), 64);
}

void draw_connect_switch(const DRAWITEMSTRUCT& item) {
    const ButtonState s = state_of(item);
    const SwitchLook look = connect_switch_look(
        conn_state(), [] { return is_switching(); }, s.disabled, s.hovered);
    const PaintRect whole = from_rect(item.rcItem);
    aa_blit(
        item.hDC, whole.left, whole.top,
        aa_switch_image(whole.width(), whole.height(), kColorBackground, look.track, kColorWhite, look.on));
}

void draw_dialog_button(const DRAWITEMSTRUCT& item, int style) {
    draw_filled_button(item, dialog_button_look(style, state_of(item)), 64);
}

int dialog_button_style(int id) {
    return dialog_style_of(id);
}
