/*
 * Creates the mode switch as a child window and carries out in GDI and window messages what the
 * portable switch code decides. Mouse and key messages are turned into a half or a target mode; a
 * target goes to set_mode, addressed to the parent window, and the control is invalidated so that
 * the next paint reads the new state. Hover and press are process-wide, so the procedure keeps
 * nothing per window.
 */
#include "ui/modeswitch_win.h"

#include <windowsx.h>

#include <algorithm>

#include "base/fs.h"
#include "base/texts.h"
#include "base/win.h"
#include "ui/chrome.h"
#include "ui/commands_win.h"
#include "ui/ids.h"
#include "ui/modeswitch.h"
#include "ui/paint_win.h"

Result<HWND> create_mode_switch(HWND parent, int x, int y) {
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    // Registration fails when the class already exists, so its result is ignored; if the class is
    // really absent, CreateWindowExW fails and reports the error.
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = mode_switch_proc;
    wc.hInstance = module;
    wc.lpszClassName = kModeSwitchClass;
    (void)::RegisterClassW(&wc);
    // For a child window the menu argument carries the control id, hence the cast of
    // kIdModeSwitch.
    HWND control = ::CreateWindowExW(
        0, kModeSwitchClass, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, scale(x), scale(y), scale(176),
        scale(28), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdModeSwitch)), module, nullptr);
    if (control == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    return control;
}

namespace {

// At least 1, also when GetClientRect fails and leaves the rectangle zeroed.
int client_width(HWND window) {
    RECT rc{};
    (void)::GetClientRect(window, &rc);
    return std::max<int>(rc.right - rc.left, 1);
}

// The parent is the window that takes mode changes; a switch without one stands in for it.
HWND mode_target(HWND window) {
    HWND parent = ::GetParent(window);
    return parent != nullptr ? parent : window;
}

void paint_switch(HWND window) {
    PAINTSTRUCT ps{};
    HDC dc = ::BeginPaint(window, &ps);
    if (dc == nullptr) {
        return;
    }
    RECT rc{};
    (void)::GetClientRect(window, &rc);
    const int cw = std::max<int>(rc.right - rc.left, 1), ch = std::max<int>(rc.bottom - rc.top, 1);
    // is_rule_mode takes the UiState lock before the hover and press locks are read.
    const bool rule = is_rule_mode();
    const ModeSwitchPaint plan = mode_switch_paint(cw, ch, rule, mode_switch_hover(), mode_switch_pressed(),
                                                   scale(2), scale(12), scale(16));
    // The order of the fills matters: each later one covers part of those before it, and the
    // labels come after them all.
    for (const ModeFill& f : plan.fills) {
        fill_round(dc, f.rect, f.color, f.corner);
    }
    GdiObject<HFONT> font = paint_font(16, 400);
    Selected selected(dc, font.get());
    ::SetBkMode(dc, TRANSPARENT);
    draw_mode_segment_text(dc, rule_word(), plan.rule.rect.left, plan.rule.rect.right, ch, plan.rule.active,
                           plan.rule.hovered, plan.rule.pressed);
    draw_mode_segment_text(dc, global_word(), plan.global.rect.left, plan.global.rect.right, ch,
                           plan.global.active, plan.global.hovered, plan.global.pressed);
    ::EndPaint(window, &ps);
}

}  // namespace

void draw_mode_segment_text(HDC dc,
                            std::string_view text,
                            int left,
                            int right,
                            int bottom,
                            bool active,
                            bool hovered,
                            bool pressed) {
    ::SetTextColor(dc, colorref(mode_segment_text_color(active, hovered, pressed)));
    // DT_VCENTER only works together with DT_SINGLELINE. The text is centred between left and
    // right, from the top of the control down to bottom.
    draw_wide_text(dc, wide(text), {left, 0, right, bottom}, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
}

LRESULT CALLBACK mode_switch_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_ENABLE:
        ::InvalidateRect(window, nullptr, TRUE);
        return 0;
    case WM_PAINT:
        paint_switch(window);
        return 0;
    case WM_ERASEBKGND:
        // Claims the background as erased, because paint_switch begins by filling the whole client
        // area; erasing first would only add flicker.
        return 1;
    case WM_GETDLGCODE: {
        // Enter must reach the control: the dialog manager would make it command 1 of the main window.
        const MSG* msg = reinterpret_cast<const MSG*>(lparam);
        // lparam is null when the dialog manager asks in general, and points to the message when
        // it asks about one, so it is checked before use.
        const bool return_down = msg != nullptr && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN;
        return static_cast<LRESULT>(mode_switch_dialog_code(return_down));
    }
    case WM_KEYDOWN: {
        // Keys without a target change nothing and are not passed on to DefWindowProcW.
        const std::optional<bool> global = mode_key_target(
            static_cast<unsigned>(wparam), ::IsWindowEnabled(window) != FALSE, is_rule_mode());
        if (global) {
            set_mode(mode_target(window), *global);
            ::InvalidateRect(window, nullptr, TRUE);
        }
        return 0;
    }
    case WM_MOUSEMOVE: {
        if (::IsWindowEnabled(window) != FALSE) {
            // Repaints only when the pointer crosses into another half, not on each move.
            if (mode_switch_hover_move(mode_half(GET_X_LPARAM(lparam), client_width(window)))) {
                ::InvalidateRect(window, nullptr, TRUE);
            }
            // A leave request is used up once WM_MOUSELEAVE has been sent, so it is renewed with
            // each move. Without it the hover would stay lit after the pointer has gone.
            TRACKMOUSEEVENT tme{};
            tme.cbSize = sizeof tme;
            tme.dwFlags = TME_LEAVE;
            tme.hwndTrack = window;
            (void)::TrackMouseEvent(&tme);
        }
        return 0;
    }
    case WM_LBUTTONDOWN:
        if (::IsWindowEnabled(window) != FALSE) {
            // The press is recorded before the capture is taken; the capture brings the release
            // here even when the pointer has left the control.
            mode_switch_press(mode_half(GET_X_LPARAM(lparam), client_width(window)));
            (void)::SetCapture(window);
            ::InvalidateRect(window, nullptr, TRUE);
        }
        return 0;
    case WM_LBUTTONUP: {
        // While captured, x can be negative or beyond the width, which is why the signed
        // GET_X_LPARAM is used: -5 counts as the left half.
        const std::optional<bool> global = mode_switch_release(GET_X_LPARAM(lparam), client_width(window),
                                                               ::IsWindowEnabled(window) != FALSE);
        (void)::ReleaseCapture();
        ::InvalidateRect(window, nullptr, TRUE);
        if (global) {
            // Runs last, when the press has ended and the capture is released, so set_mode does
            // not run in the middle of a click.
            set_mode(mode_target(window), *global);
        }
        return 0;
    }
    case WM_MOUSELEAVE:
        mode_switch_mouse_leave();
        ::InvalidateRect(window, nullptr, TRUE);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}
