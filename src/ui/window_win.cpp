#include "ui/window_win.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/device_id.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/state.h"
#include "base/texts.h"
#include "base/win.h"
#include "engine/engine.h"
#include "engine/latency_window.h"
#include "engine/nodes.h"
#include "net/expire.h"
#include "net/timetip.h"
#include "ui/actionbtn_win.h"
#include "ui/boxes.h"
#include "ui/chrome.h"
#include "ui/chrome_win.h"
#include "ui/commands_win.h"
#include "ui/ids.h"
#include "ui/messages.h"
#include "ui/modeswitch_win.h"
#include "ui/nodelist_win.h"
#include "ui/tray_win.h"
#include "ui/ui_state.h"
#include "ui/window.h"
#include "ui/workers.h"
#include "ui/workers_win.h"

namespace {

constexpr DWORD kVisible = WS_CHILD | WS_VISIBLE;
constexpr DWORD kOwnerButton = kVisible | WS_TABSTOP | BS_OWNERDRAW;
constexpr DWORD kMainStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

COLORREF colorref(Rgb c) {
    return RGB(c.r, c.g, c.b);
}

std::string window_text(HWND window, int max_units) {
    std::vector<wchar_t> buf(static_cast<std::size_t>(max_units) + 1, L'\0');
    const int n = ::GetWindowTextW(window, buf.data(), max_units + 1);
    return narrow(std::wstring_view(buf.data(), static_cast<std::size_t>(std::max(n, 0))));
}

void place(HWND window, const Rect& r) {
    ::SetWindowPos(window, nullptr, r.x, r.y, r.width, r.height, SWP_NOACTIVATE | SWP_NOZORDER);
}

void invalidate_item(HWND main, int id) {
    if (HWND item = dialog_item(main, id); item != nullptr) {
        ::InvalidateRect(item, nullptr, TRUE);
    }
}

void set_font(HWND window, HFONT font) {
    if (window != nullptr) {
        ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
}

MainTextWidths measured_widths() {
    return {.settings = text_width(settings_button_text(), cached_font_18(0)),
            .test = text_width(test_button_text(), cached_font_18(0)),
            .auto_connect = text_width(auto_connect_text(), default_font())};
}

// The list's items as it holds them, each read whole however long it is; none for an item that
// cannot be read.
std::vector<std::optional<std::string>> list_items(HWND list) {
    std::vector<std::optional<std::string>> items;
    const LRESULT count = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT len = ::SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        if (len == LB_ERR) {
            items.emplace_back();
            continue;
        }
        std::vector<wchar_t> buf(static_cast<std::size_t>(len) + 1, L'\0');
        const LRESULT got =
            ::SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf.data()));
        if (got == LB_ERR) {
            items.emplace_back();
            continue;
        }
        items.emplace_back(narrow(std::wstring_view(buf.data(), static_cast<std::size_t>(got))));
    }
    return items;
}

void paint_main(HWND window) {
    PAINTSTRUCT ps{};
    HDC dc = ::BeginPaint(window, &ps);
    if (dc == nullptr) {
        return;
    }
    RECT client{};
    ::GetClientRect(window, &client);
    ::FillRect(dc, &client, background_brush());
    HPEN pen = ::CreatePen(PS_SOLID, 1, colorref(kFrameRgb));
    HGDIOBJ old_pen = ::SelectObject(dc, pen);
    HGDIOBJ old_brush = ::SelectObject(dc, ::GetStockObject(NULL_BRUSH));
    if (HWND list = dialog_item(window, kIdNodeList); list != nullptr) {
        RECT r{};
        ::GetWindowRect(list, &r);
        POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
        ::ScreenToClient(window, &corners[0]);
        ::ScreenToClient(window, &corners[1]);
        // A one-pixel frame just outside the list.
        ::Rectangle(dc, corners[0].x - 1, corners[0].y - 1, corners[1].x + 1, corners[1].y + 1);
    }
    ::MoveToEx(dc, scale(296), scale(12), nullptr);
    ::LineTo(dc, scale(296), client.bottom - scale(12));
    ::SelectObject(dc, old_brush);
    ::SelectObject(dc, old_pen);
    ::DeleteObject(pen);
    ::EndPaint(window, &ps);
}

LRESULT label_colour(HWND window, HDC dc, HWND label, WPARAM wparam, LPARAM lparam) {
    switch (::GetDlgCtrlID(label)) {
    case kIdStatus: {
        const ConnState state = conn_state();
        const std::string text = window_text(label, 255);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, colorref(status_label_colour(text, state, is_switching())));
        return reinterpret_cast<LRESULT>(background_brush());
    }
    case kIdExpiry: {
        std::string source;
        {
            auto locked = lock_ui_state();
            if (locked.state) {
                source = expiry_source(*locked.state);
            }
        }
        SYSTEMTIME today{};
        ::GetLocalTime(&today);
        const int cls = expire_class(source, today.wYear, today.wMonth, today.wDay);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, colorref(expiry_label_colour(cls)));
        return reinterpret_cast<LRESULT>(background_brush());
    }
    case kIdSubscription:
    case kIdNodeCount:
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, colorref(::GetDlgCtrlID(label) == kIdSubscription ? kGreyTextRgb : kBlackRgb));
        return reinterpret_cast<LRESULT>(background_brush());
    case kIdHint:
        ::SetBkColor(dc, colorref(kWhiteRgb));
        ::SetTextColor(dc, colorref(kGreyTextRgb));
        return reinterpret_cast<LRESULT>(white_brush());
    case kIdToast:
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, colorref(kToastRgb));
        return reinterpret_cast<LRESULT>(background_brush());
    default:
        return ::DefWindowProcW(window, WM_CTLCOLORSTATIC, wparam, lparam);
    }
}

LRESULT draw_item(HWND window, WPARAM wparam, LPARAM lparam) {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
    switch (item->CtlID) {
    case kIdConnect:
        draw_connect_switch(*item);
        return TRUE;
    case kIdImport:
    case kIdRefresh:
    case kIdTest:
    case kIdSettings:
        draw_frame_button(*item);
        return TRUE;
    case kIdNodeLine:
        draw_node_line(*item);
        return TRUE;
    case kIdAutoConnect:
        draw_check_toggle(*item);
        return TRUE;
    case kIdLinkWhatsApp:
    case kIdLinkGoogle:
    case kIdCopyMac:
        draw_pill_button(*item);
        return TRUE;
    case kIdMacPill:
        draw_mac_pill(*item);
        return TRUE;
    default:
        if (node_list_item(WM_DRAWITEM, lparam)) {
            return TRUE;
        }
        return ::DefWindowProcW(window, WM_DRAWITEM, wparam, lparam);
    }
}

void dpi_changed(HWND window, WPARAM wparam, LPARAM lparam) {
    set_current_dpi(std::clamp<std::uint32_t>(HIWORD(wparam), kBaseDpi, kMaxDpi));
    log_line(kInfo, "dpi " + std::to_string(current_dpi()));
    reset_fonts();
    if (lparam != 0) {
        const auto* r = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       SWP_NOACTIVATE | SWP_NOZORDER);
    }
    layout_main_window(window);
    ::InvalidateRect(window, nullptr, TRUE);
}

// The mailboxes: each value is taken out under its own lock, which is released before anything
// else happens (a box runs a message loop that can deliver the next message of the same kind).
void current_latency_arrived(HWND window) {
    if (auto value = take_current_latency()) {
        set_node_latency(value->name, value->text);
        refresh_main_window(window);
    }
}

void time_tip_arrived(HWND window) {
    if (auto text = take_time_tip()) {
        info_box(window, *text);
    }
}

void batch_latencies_arrived(HWND window) {
    const std::vector<NodeLatency> entries = take_batch_latencies();
    if (entries.empty()) {
        return;
    }
    for (const NodeLatency& e : entries) {
        set_node_latency(e.name, e.text);
    }
    invalidate_item(window, kIdNodeList);
}

struct ControlSpec {
    int id;
    const wchar_t* class_name;
    std::string text;
    DWORD style;
    int x, y, width, height;
};

Result<> create_controls(HWND main) {
    const MainTextWidths t = measured_widths();
    // The creation places are replaced by the layout right after; the texts' widths are pixels here
    // as the table has them.
    const ControlSpec specs[] = {
        {kIdNodeCount, L"STATIC", node_count_text(0), kVisible, 12, 10, 100, 24},
        {kIdSettings, L"BUTTON", settings_button_text(), kOwnerButton, 278 - t.settings - t.test, 10,
         t.settings + 4, 24},
        {kIdTest, L"BUTTON", test_button_text(), kOwnerButton, 288 - t.test, 10, t.test + 4, 24},
        {kIdNodeList, L"LISTBOX", "",
         kVisible | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS, 12, 34, 280,
         464},
        {kIdHint, L"STATIC", no_nodes_hint_text(), WS_CHILD, 24, 50, 256, 72},
        {kIdSubscription, L"STATIC", no_subscription_text(), kVisible | SS_RIGHT | SS_CENTERIMAGE, 304, 14,
         141, 31},
        {kIdImport, L"BUTTON", "+", kOwnerButton, 449, 14, 31, 31},
        {kIdRefresh, L"BUTTON", "", kOwnerButton, 304, 50, 28, 28},
        {kIdExpiry, L"STATIC", "", kVisible | SS_RIGHT | SS_CENTERIMAGE, 336, 50, 144, 28},
        {kIdNodeLine, L"STATIC", "", kVisible | SS_OWNERDRAW, 304, 84, 176, 22},
        {kIdStatus, L"STATIC", status_word(ConnState::Idle), kVisible | SS_RIGHT | SS_CENTERIMAGE, 304, 108,
         176, 22},
        {kIdConnect, L"BUTTON", "", kOwnerButton, 428, 134, 52, 28},
        {kIdToast, L"STATIC", "", WS_CHILD | SS_CENTER, 304, 232, 176, 20},
        {kIdLinkWhatsApp, L"BUTTON", "WhatsApp", kOwnerButton, 304, 198, 85, 28},
        {kIdLinkGoogle, L"BUTTON", "Google", kOwnerButton, 395, 198, 85, 28},
        {kIdAutoConnect, L"BUTTON", auto_connect_text(), kOwnerButton, 452 - t.auto_connect, 168,
         t.auto_connect + 28, 22},
        {kIdModeSwitch, nullptr, "", 0, 304, 434, 0, 0},
        {kIdMacPill, L"STATIC", "", kVisible | SS_OWNERDRAW, 304, 470, 114, 28},
        {kIdCopyMac, L"BUTTON", copy_button_text(), kOwnerButton, 424, 470, 56, 28},
    };
    for (const ControlSpec& c : specs) {
        if (c.id == kIdModeSwitch) {
            if (auto made = create_mode_switch(main, c.x, c.y); !made) {
                return fail(std::move(made.error()));
            }
            continue;
        }
        auto made =
            create_child_control(main, c.class_name, c.text, c.style, c.x, c.y, c.width, c.height, c.id);
        if (!made) {
            return fail(std::move(made.error()));
        }
        if (c.id == kIdSubscription) {
            set_font(*made, bold_font());
        } else if (c.id == kIdExpiry) {
            set_font(*made, cached_font_18(1));
        } else if (c.id == kIdConnect) {
            track_hover(*made);
        }
    }
    for (int id : {kIdImport, kIdRefresh, kIdTest, kIdSettings, kIdLinkWhatsApp, kIdLinkGoogle, kIdCopyMac}) {
        track_hover(dialog_item(main, id));
    }
    return {};
}

// Start-up steps 1 to 4: the model from the state files.
void build_ui_state() {
    UiState state;
    state.settings = load_settings();
    state.store = load_store();
    if (state.store) {
        if (auto nodes = parse_subscription_nodes(state.store->raw)) {
            state.nodes = std::move(*nodes);
        }
    }
    // Only in memory: the file keeps the old name until something saves the settings.
    if (!state.nodes.empty() &&
        std::find(state.nodes.begin(), state.nodes.end(), state.settings.node) == state.nodes.end()) {
        state.settings.node = state.nodes.front();
    }
    (void)load_or_create_device_id();
    state.latency.assign(state.nodes.size(), std::string());
    set_ui_state(std::move(state));
}

}  // namespace

void run_message_loop() {
    MSG msg{};
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        bool dialog_open = false;
        bool taken = false;
        for (DialogSlot which : kDialogSlots) {
            HWND dialog = dialog_slot(which).get();
            if (dialog == nullptr) {
                continue;
            }
            dialog_open = true;
            if (::IsDialogMessageW(dialog, &msg)) {
                taken = true;
                break;
            }
        }
        if (taken) {
            continue;
        }
        if (!dialog_open) {
            HWND main = main_window_slot().get();
            if (main != nullptr && ::IsDialogMessageW(main, &msg)) {
                continue;
            }
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

Result<HWND> create_main_window() {
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    HCURSOR cursor = ::LoadCursorW(nullptr, IDC_ARROW);
    if (cursor == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = main_window_proc;
    wc.hInstance = module;
    wc.hIcon = app_icon();
    wc.hCursor = cursor;
    wc.hbrBackground = background_brush();
    wc.lpszClassName = kMainWindowClass;
    (void)::RegisterClassW(&wc);

    HWND main = ::CreateWindowExW(0, kMainWindowClass, wide(main_window_title()).c_str(), kMainStyle,
                                  CW_USEDEFAULT, CW_USEDEFAULT, kMainOuterWidth, kMainOuterHeight, nullptr,
                                  nullptr, module, nullptr);
    if (main == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    if (const UINT dpi = ::GetDpiForWindow(main); dpi > 95) {
        set_current_dpi(std::min<std::uint32_t>(dpi, kMaxDpi));
    }
    log_line(kInfo, "dpi " + std::to_string(current_dpi()));

    if (auto made = create_controls(main); !made) {
        return fail(std::move(made.error()));
    }
    layout_main_window(main);
    layout_main_window(main);
    refresh_main_window(main);
    return main;
}

Result<> run_main_window() {
    build_ui_state();
    auto created = create_main_window();
    if (!created) {
        return fail(std::move(created.error()));
    }
    HWND main = *created;

    ::ShowWindow(main, SW_SHOW);
    main_window_slot().set(main);
    ::SetFocus(dialog_item(main, kIdNodeList));

    tray_add(main);

    bool auto_connect = false;
    {
        auto locked = lock_ui_state();
        auto_connect = locked.state && locked.state->store && locked.state->settings.auto_connect_on_launch;
    }
    if (auto_connect) {
        start_connect(main);
    }
    start_cli_stop_watcher(main);
    ::SetTimer(main, kTimerKeepAlive, 2000, nullptr);

    run_message_loop();

    tray_remove(main);
    stop_engine(PeerMemory::Forget);
    return {};
}

Result<> activate_running_instance() {
    HWND main = ::FindWindowW(kMainWindowClass, nullptr);
    if (main == nullptr) {
        return {};
    }
    ::ShowWindow(main, SW_RESTORE);
    ::ShowWindow(main, SW_SHOW);
    ::SetForegroundWindow(main);
    focus_first_control(main);
    return {};
}

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_DESTROY:
        tray_remove(window);
        ::PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        paint_main(window);
        return 0;
    case WM_CLOSE:
        if (is_quitting()) {
            break;
        }
        ::ShowWindow(window, SW_HIDE);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // wParam 0: another program cancelled the log-off, and nothing changes.
        if (wparam != 0) {
            clear_session_intent();
            stop_engine(PeerMemory::Forget);
            refresh_main_window(window);
        }
        return 0;
    case WM_SHOWWINDOW: {
        const LRESULT result = ::DefWindowProcW(window, message, wparam, lparam);
        if (wparam != 0) {
            focus_first_control(window);
        }
        return result;
    }
    case WM_DRAWITEM:
        return draw_item(window, wparam, lparam);
    case WM_MEASUREITEM:
        if (node_list_item(WM_MEASUREITEM, lparam)) {
            return TRUE;
        }
        break;
    case WM_COMMAND:
        if (HIWORD(wparam) == 0 || HIWORD(wparam) == 1) {
            main_command(window, LOWORD(wparam));
        }
        return 0;
    case WM_SYSCOMMAND:
        if ((wparam & 0xFFF0) == SC_MINIMIZE) {
            ::ShowWindow(window, SW_HIDE);
            return 0;
        }
        break;
    case WM_TIMER:
        if (wparam == kTimerToast) {
            hide_toast(window);
        } else if (wparam == kTimerKeepAlive) {
            keep_alive_tick(window);
        }
        return 0;
    case WM_CTLCOLORSTATIC:
        return label_colour(window, reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam), wparam,
                            lparam);
    case WM_DPICHANGED:
        dpi_changed(window, wparam, lparam);
        return 0;
    case kMsgTrayIcon:
        if (auto id = tray_event(window, LOWORD(lparam))) {
            main_command(window, *id);
        }
        return 0;
    case kMsgWorkerEvent:
        on_worker_event(window);
        return 0;
    case kMsgCliStop:
        on_cli_stop_seen(window);
        return 0;
    case kMsgCurrentLatency:
        current_latency_arrived(window);
        return 0;
    case kMsgTimeTip:
        time_tip_arrived(window);
        return 0;
    case kMsgReconnect:
        start_reconnect(window);
        return 0;
    case kMsgBatchLatency:
        batch_latencies_arrived(window);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void show_toast(HWND main, std::string_view text) {
    set_item_text(main, kIdToast, text);
    if (HWND toast = dialog_item(main, kIdToast); toast != nullptr) {
        ::ShowWindow(toast, SW_SHOW);
        ::InvalidateRect(toast, nullptr, TRUE);
    }
    ::KillTimer(main, kTimerToast);
    ::SetTimer(main, kTimerToast, 10000, nullptr);
}

void hide_toast(HWND main) {
    ::KillTimer(main, kTimerToast);
    set_item_text(main, kIdToast, "");
    if (HWND toast = dialog_item(main, kIdToast); toast != nullptr) {
        ::ShowWindow(toast, SW_HIDE);
    }
}

void layout_main_window(HWND main) {
    for (const PlacedControl& p : main_layout(current_dpi(), measured_widths())) {
        move_dialog_item(main, p.id, p.rect.x, p.rect.y, p.rect.width, p.rect.height);
    }
    layout_expiry_row(main);
    if (HWND list = dialog_item(main, kIdNodeList); list != nullptr) {
        ::SendMessageW(list, LB_SETITEMHEIGHT, 0, scale(22));
    }
    // The labels get the fonts of this DPI (after reset_fonts these are new ones).
    set_font(main, default_font());
    for (int id : {kIdNodeCount, kIdStatus, kIdHint, kIdToast}) {
        set_font(dialog_item(main, id), default_font());
    }
    set_font(dialog_item(main, kIdSubscription), bold_font());
    set_font(dialog_item(main, kIdExpiry), cached_font_18(1));
    (void)resize_client_scaled(main, kMainClientWidth, kMainClientHeight);
}

void layout_expiry_row(HWND main) {
    HWND expiry = dialog_item(main, kIdExpiry);
    std::optional<int> width;
    if (expiry != nullptr) {
        if (const std::string text = window_text(expiry, 255); !text.empty()) {
            width = text_width(text, cached_font_18(1));
        }
    }
    const ExpiryRowPlaces places = expiry_row_layout(current_dpi(), width);
    if (expiry != nullptr) {
        place(expiry, places.expiry);
    }
    if (HWND refresh = dialog_item(main, kIdRefresh); refresh != nullptr) {
        place(refresh, places.refresh);
    }
}

void refresh_main_window(HWND main) {
    MainView view;
    {
        auto locked = lock_ui_state();
        view = compute_main_view(locked.state ? *locked.state : UiState{});
    }
    HWND list = dialog_item(main, kIdNodeList);
    if (list != nullptr && node_list_needs_rebuild(list_items(list), view.nodes)) {
        ::SendMessageW(list, LB_RESETCONTENT, 0, 0);
        for (const std::string& name : view.nodes) {
            ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(name).c_str()));
        }
    }
    if (list != nullptr) {
        place(list, {scale(12), scale(34), scale(280), scale(464)});
    }
    if (HWND hint = dialog_item(main, kIdHint); hint != nullptr) {
        place(hint, {scale(24), scale(50), scale(256), scale(72)});
        ::ShowWindow(hint, view.nodes.empty() ? SW_SHOW : SW_HIDE);
    }
    (void)resize_client_scaled(main, kMainClientWidth, kMainClientHeight);
    ::InvalidateRect(main, nullptr, TRUE);
    set_item_text(main, kIdNodeCount, node_count_text(view.nodes.size()));
    if (list != nullptr) {
        if (view.selected) {
            ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(*view.selected), 0);
        }
        ::InvalidateRect(list, nullptr, TRUE);
    }
    set_item_text(main, kIdStatus, status_word(conn_state()));
    set_item_text(main, kIdSubscription, view.subscription_label);
    set_item_text(main, kIdNodeLine, view.node_line);
    set_item_text(main, kIdExpiry, view.expiry_label);
    layout_expiry_row(main);
    for (int id : {kIdMacPill, kIdNodeLine, kIdConnect, kIdModeSwitch, kIdAutoConnect}) {
        invalidate_item(main, id);
    }
    update_test_button(main);
}
