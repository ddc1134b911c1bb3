// The custom-routing dialog and, over it, the add-rule dialog:
//
//   +----------------------------------------+     +----------------------------------------+
//   | Only affects domains you add, as ...   |2105 | Enter a URL or domain (matched by ...) |2205
//   | +------------------------------------+ |     | [example.com                         ] |2201
//   | | example.com    direct              | |2101 |        [Direct] [ Proxy ] [Cancel]     |2202-2204
//   | | video.example.org    proxy         | |     +----------------------------------------+
//   | +------------------------------------+ |
//   | [Add rule] [Remove]          [ Close ] |2102 2103 2104
//   +----------------------------------------+
#include "ui/route_dialog_win.h"

#include <optional>
#include <string>

#include "base/state.h"
#include "base/win.h"
#include "engine/domain_rules.h"
#include "engine/engine.h"
#include "ui/actionbtn_win.h"
#include "ui/boxes.h"
#include "ui/chrome_win.h"
#include "ui/dialogs_win.h"
#include "ui/ids.h"
#include "ui/route_dialog.h"
#include "ui/settings_window_win.h"
#include "ui/ui_state.h"
#include "ui/workers_win.h"

namespace {

constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;

const DialogControl kRouteControls[] = {
    {kIdRouteNote, L"STATIC", "仅影响您填写的域名，用于个别网站分流例外。",
     "Only affects domains you add, as exceptions to routing.", WS_CHILD | WS_VISIBLE, 16, 12, 360, 22,
     false},
    {kIdRouteList, L"LISTBOX", nullptr, nullptr,
     WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY, 16, 40, 360, 160, false},
    {kIdRouteAdd, L"BUTTON", "添加规则", "Add rule", kButtonStyle, 16, 216, 90, 28, true},
    {kIdRouteRemove, L"BUTTON", "移除", "Remove", kButtonStyle, 116, 216, 80, 28, true},
    {kIdRouteClose, L"BUTTON", "关闭", "Close", kButtonStyle, 286, 216, 90, 28, true},
};

const DialogControl kRuleControls[] = {
    {kIdRuleNote, L"STATIC", "输入网址或域名（将按域名后缀匹配）。",
     "Enter a URL or domain (matched by suffix).", WS_CHILD | WS_VISIBLE, 16, 12, 360, 22, false},
    {kIdRuleDomain, L"EDIT", nullptr, nullptr, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 16, 42,
     360, 24, false},
    {kIdRuleDirect, L"BUTTON", "直连", "Direct", kButtonStyle, 96, 84, 80, 28, true},
    {kIdRuleProxy, L"BUTTON", "走代理", "Proxy", kButtonStyle, 186, 84, 80, 28, true},
    {kIdRuleCancel, L"BUTTON", "取消", "Cancel", kButtonStyle, 276, 84, 80, 28, true},
};

void open_rule_dialog(HWND route) {
    if (focus_open_dialog(DialogSlot::Rule)) {
        return;
    }
    (void)open_dialog(DialogKind::Rule, DialogSlot::Rule, route, rule_dialog_proc, kRuleControls);
}

std::string selected_line(HWND list, LRESULT index) {
    const LRESULT length = ::SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length <= 0) {
        return {};
    }
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got =
        ::SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    if (got <= 0) {
        return {};
    }
    text.resize(static_cast<std::size_t>(got));
    return narrow(text);
}

void remove_selected_rule(HWND dialog) {
    HWND list = dialog_item(dialog, kIdRouteList);
    const LRESULT index = list == nullptr ? LB_ERR : ::SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (index == LB_ERR) {
        info_box(dialog, select_rule_first_text());
        return;
    }
    const std::string domain = route_line_domain(selected_line(list, index));
    {
        auto ui = lock_ui_state();
        if (!ui.state) {
            return;
        }
        if (auto removed = remove_custom_rule(ui.state->settings, domain); !removed) {
            const std::string message = removed.error().outermost();
            ui.lock.unlock();
            info_box(dialog, message);
            return;
        }
        // A failed save is not reported: the change takes effect at the next connect all the same.
        (void)save_settings(ui.state->settings);
    }
    fill_route_list(dialog);
    refresh_settings_if_open();
    reconnect_if_rule_mode();
}

LRESULT draw_item(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
    if (const int style = dialog_button_style(static_cast<int>(item->CtlID)); style >= 0) {
        draw_dialog_button(*item, style);
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void open_route_dialog(HWND settings) {
    if (focus_open_dialog(DialogSlot::Route)) {
        return;
    }
    (void)open_dialog(DialogKind::Route, DialogSlot::Route, settings, route_dialog_proc, kRouteControls,
                      [](HWND dialog) {
                          fill_route_list(dialog);
                          const DialogShape& shape = dialog_shape(DialogKind::Route);
                          (void)resize_client_scaled(dialog, shape.client_width, shape.client_height);
                      });
}

void fill_route_list(HWND route_dialog) {
    HWND list = dialog_item(route_dialog, kIdRouteList);
    if (list == nullptr) {
        return;
    }
    ::SendMessageW(list, LB_RESETCONTENT, 0, 0);
    std::optional<std::vector<std::string>> lines;
    {
        auto ui = lock_ui_state();
        if (ui.state) {
            lines = route_list_lines(ui.state->settings);
        }
    }
    for (const std::string& line : lines.value_or(std::vector<std::string>{})) {
        const std::wstring text = wide(line);
        ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
}

void add_rule_from_dialog(HWND rule_dialog, bool to_proxy) {
    const std::string typed = rule_field_text(item_text(rule_dialog, kIdRuleDomain, kRuleFieldUnits));
    {
        auto ui = lock_ui_state();
        if (!ui.state) {
            return;
        }
        if (auto added = add_custom_rule(ui.state->settings, typed, to_proxy); !added) {
            const std::string message = added.error().outermost();
            ui.lock.unlock();
            info_box(rule_dialog, message);
            return;
        }
        (void)save_settings(ui.state->settings);
    }
    HWND owner = ::GetWindow(rule_dialog, GW_OWNER);
    if (owner == nullptr) {
        owner = rule_dialog;
    }
    ::DestroyWindow(rule_dialog);
    fill_route_list(owner);
    refresh_settings_if_open();
    reconnect_if_rule_mode();
}

void reconnect_if_rule_mode() {
    std::optional<std::string> mode;
    {
        auto ui = lock_ui_state();
        if (ui.state) {
            mode = ui.state->settings.mode;
        }
    }
    // The engine lock (inside conn_state) only after the UiState lock is released.
    if (!rule_change_needs_reconnect(mode, conn_state())) {
        return;
    }
    if (HWND main = main_window_slot().get(); main != nullptr) {
        start_reconnect(main);
    }
}

LRESULT CALLBACK route_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDCANCEL:
        case kIdRouteClose:
            ::DestroyWindow(window);
            break;
        case kIdRouteAdd:
            open_rule_dialog(window);
            break;
        case kIdRouteRemove:
            remove_selected_rule(window);
            break;
        default:
            break;
        }
        return 0;
    case WM_DRAWITEM:
        return draw_item(window, message, wparam, lparam);
    case WM_DESTROY:
        dialog_closed(window, DialogSlot::Route);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK rule_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDCANCEL:
        case kIdRuleCancel:
            ::DestroyWindow(window);
            break;
        case kIdRuleDirect:
            add_rule_from_dialog(window, false);
            break;
        case kIdRuleProxy:
            add_rule_from_dialog(window, true);
            break;
        default:
            // Enter (1) adds nothing: only Direct and Proxy say which kind of rule.
            break;
        }
        return 0;
    case WM_DRAWITEM:
        return draw_item(window, message, wparam, lparam);
    case WM_DESTROY:
        dialog_closed(window, DialogSlot::Rule);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}
