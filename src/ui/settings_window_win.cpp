// The settings window (rule mode; in global mode the rule row goes and the rows below move up):
//
//   +------------------------------------------+
//   | [ Update ]          Checking…            |  3008 3009
//   | Custom rules (2)          [ Manage… ]    |  3010 3011
//   | [x] MTU 9000 (experimental)              |  3002
//   | [ Exclude active remote-desktop peers ]  |  3003
//   | [ Tips ]                                 |  3006
//   | [ About ]                                |  3007
//   | Version 5.0.1             [ Close ]      |  3005 3004
//   +------------------------------------------+
#include "ui/settings_window_win.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/state.h"
#include "base/texts.h"
#include "base/win.h"
#include "engine/engine.h"
#include "engine/remote_peers.h"
#include "net/updater.h"
#include "ui/actionbtn_win.h"
#include "ui/boxes.h"
#include "ui/chrome.h"
#include "ui/chrome_win.h"
#include "ui/commands_win.h"
#include "ui/dialogs_win.h"
#include "ui/ids.h"
#include "ui/messages.h"
#include "ui/nodelist_win.h"
#include "ui/route_dialog_win.h"
#include "ui/settings_window.h"
#include "ui/ui_state.h"
#include "ui/workers_win.h"

namespace {

constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;
constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE;

// In tab order. The labels whose texts are computed get them from the layout (3010) and at opening
// (3005).
const DialogControl kControls[] = {
    {kIdSetUpdate, L"BUTTON", "软件更新", "Update", kButtonStyle, 16, 12, 140, 28, true},
    {kIdSetUpdateStatus, L"STATIC", nullptr, nullptr, kLabelStyle, 164, 16, 156, 22, false},
    {kIdSetRuleCount, L"STATIC", nullptr, nullptr, kLabelStyle, 16, 52, 200, 22, false},
    {kIdSetManageRules, L"BUTTON", "管理…", "Manage…", kButtonStyle, 230, 48, 90, 28, true},
    {kIdSetMtu, L"BUTTON", "MTU 9000（实验）", "MTU 9000 (experimental)", kButtonStyle, 16, 88, 304, 28,
     false},
    {kIdSetRemote, L"BUTTON", "排除当前远程连接", "Exclude active remote-desktop peers", kButtonStyle, 16,
     128, 304, 28, true},
    {kIdSetTips, L"BUTTON", "使用建议", "Tips", kButtonStyle, 16, 168, 304, 28, true},
    {kIdSetAbout, L"BUTTON", "关于", "About", kButtonStyle, 16, 208, 304, 28, true},
    {kIdSetVersion, L"STATIC", nullptr, nullptr, kLabelStyle, 16, 252, 180, 22, false},
    {kIdSetClose, L"BUTTON", "关闭", "Close", kButtonStyle, 230, 248, 90, 28, true},
};

void toggle_mtu(HWND window) {
    ConnState state = ConnState::Idle;
    {
        auto ui = lock_ui_state();
        if (!ui.state) {
            return;
        }
        ui.state->settings.mtu_9000 = !ui.state->settings.mtu_9000;
        // The toggle shows the value in memory even when it cannot be saved.
        (void)save_settings(ui.state->settings);
        state = conn_state();
        if (state == ConnState::Connecting) {
            // The running connect starts over with the new option.
            connect_generation.fetch_add(1);
        }
    }
    if (HWND toggle = dialog_item(window, kIdSetMtu); toggle != nullptr) {
        ::InvalidateRect(toggle, nullptr, TRUE);
    }
    if (state == ConnState::Connected) {
        if (HWND main = main_window_slot().get(); main != nullptr) {
            start_reconnect(main);
        }
    }
}

void record_remote_peers(HWND window) {
    auto peers = collect_remote_peers();
    if (!peers) {
        log_line(kError, "remote collect: " + peers.error().full());
        info_box(window, remote_read_error_text(peers.error().full()));
        return;
    }
    const std::size_t n = peers->size();
    set_remote_peers(std::move(*peers));
    info_box(window, remote_recorded_text(n));
}

void on_ready(HWND window, UpdateEvent::Ready& ready) {
    const std::wstring text = wide(update_ready_text(ready.version));
    const std::wstring caption = wide(restart_caption_text());
    if (::MessageBoxW(window, text.c_str(), caption.c_str(), MB_YESNO) != IDYES) {
        discard_update(std::move(ready.file));
        return;
    }
    if (auto scheduled = schedule_update(ready.file); !scheduled) {
        info_box(window, scheduled.error().outermost());
        return;
    }
    HWND main = ::GetWindow(window, GW_OWNER);
    if (main == nullptr) {
        main = main_window_slot().get();
    }
    ::DestroyWindow(window);
    if (main != nullptr) {
        quit_app(main);
    }
}

// The run itself ends in the update thread; an event only changes what the window shows.
void on_update_event(HWND window) {
    auto event = take_update_event();
    if (!event) {
        return;
    }
    std::visit(
        [window](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, UpdateEvent::Progress>) {
                set_item_text(window, kIdSetUpdateStatus, v.text);
            } else if constexpr (std::is_same_v<V, UpdateEvent::UpToDate>) {
                set_item_text(window, kIdSetUpdateStatus, "");
                info_box(window, up_to_date_text(v.version));
            } else if constexpr (std::is_same_v<V, UpdateEvent::Ready>) {
                set_item_text(window, kIdSetUpdateStatus, "");
                on_ready(window, v);
            } else {
                set_item_text(window, kIdSetUpdateStatus, "");
                log_line(kError, "update: " + v.text);
                info_box(window, v.text);
            }
        },
        event->value);
}

void command(HWND window, int id) {
    switch (id) {
    case IDCANCEL:
    case kIdSetClose:
        ::DestroyWindow(window);
        break;
    case kIdSetMtu:
        toggle_mtu(window);
        break;
    case kIdSetRemote:
        record_remote_peers(window);
        break;
    case kIdSetTips:
        info_box(window, tips_text());
        break;
    case kIdSetAbout:
        info_box(window, about_text());
        break;
    case kIdSetUpdate:
        start_update_check(window);
        break;
    case kIdSetManageRules:
        open_route_dialog(window);
        break;
    default:
        break;
    }
}

}  // namespace

void open_settings_window(HWND main) {
    if (focus_open_dialog(DialogSlot::Settings) || focus_open_dialog(DialogSlot::Import)) {
        return;
    }
    (void)open_dialog(DialogKind::Settings, DialogSlot::Settings, main, settings_proc, kControls,
                      [](HWND window) {
                          set_item_text(window, kIdSetVersion, version_text());
                          layout_settings_window(window);
                      });
}

void layout_settings_window(HWND settings) {
    std::optional<std::string> mode;
    std::size_t rules = 0;
    {
        auto ui = lock_ui_state();
        if (ui.state) {
            mode = ui.state->settings.mode;
            rules = custom_rule_count(ui.state->settings);
        }
    }
    const SettingsLayout layout = settings_layout(settings_rule_mode(mode));
    for (const ItemPlace& p : layout.items) {
        move_dialog_item(settings, p.id, scale(p.x), scale(p.y), scale(p.width), scale(p.height));
    }
    for (int id : {kIdSetRuleCount, kIdSetManageRules}) {
        if (HWND item = dialog_item(settings, id); item != nullptr) {
            ::ShowWindow(item, layout.rule_row_shown ? SW_SHOW : SW_HIDE);
        }
    }
    set_item_text(settings, kIdSetRuleCount, custom_rules_text(rules));
    (void)resize_client_scaled(settings, layout.client_width, layout.client_height);
}

void refresh_settings_if_open() {
    if (HWND settings = dialog_slot(DialogSlot::Settings).get(); settings != nullptr) {
        layout_settings_window(settings);
    }
}

void start_update_check(HWND settings) {
    const UpdateLaunch launch =
        launch_update_thread([notify = notify_window(settings, kMsgUpdateEvent)] { update_thread(notify); });
    switch (launch.start) {
    case UpdateStart::InProgress:
        info_box(settings, update_in_progress_text());
        break;
    case UpdateStart::Started:
        // The thread's first event is handled after this returns, so the text is not overwritten.
        set_item_text(settings, kIdSetUpdateStatus, checking_text());
        break;
    case UpdateStart::NotStarted:
        log_line(kError, "update: " + launch.error);
        info_box(settings, launch.error);
        break;
    }
}

LRESULT CALLBACK settings_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_COMMAND:
        command(window, LOWORD(wparam));
        return 0;
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
        const int id = static_cast<int>(item->CtlID);
        if (id == kIdSetMtu) {
            draw_check_toggle(*item);
            return TRUE;
        }
        if (const int style = dialog_button_style(id); style >= 0) {
            draw_dialog_button(*item, style);
            return TRUE;
        }
        break;
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wparam);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, RGB(110, 110, 115));
        return reinterpret_cast<LRESULT>(background_brush());
    }
    case WM_DPICHANGED: {
        const std::uint32_t dpi = HIWORD(wparam);
        set_current_dpi(dpi < kBaseDpi + 1 ? kBaseDpi : std::min(dpi, kMaxDpi));
        reset_fonts();
        // The window keeps its place: only its client size follows the new scale.
        layout_settings_window(window);
        ::InvalidateRect(window, nullptr, TRUE);
        return 0;
    }
    case kMsgUpdateEvent:
        on_update_event(window);
        return 0;
    case WM_DESTROY:
        dialog_closed(window, DialogSlot::Settings);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}
