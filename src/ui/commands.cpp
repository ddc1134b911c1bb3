#include "ui/commands.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/builtin.h"
#include "base/log.h"
#include "base/text.h"
#include "base/texts.h"
#include "engine/latency_window.h"
#include "ui/ids.h"
#include "ui/node_names.h"
#include "ui/ui_state.h"

namespace {

std::mutex g_quitting_mutex;
bool g_quitting = false;

bool mode_is_rule(std::string_view mode) {
    return mode.size() == 4 && ascii_iequals(mode, "rule");
}

void choose_node(CommandPorts& ports, WindowHandle window) {
    const std::optional<int> index = ports.list_selection(window);
    if (!index || *index < 0) {
        return;
    }
    std::string line;
    ConnState state = ConnState::Idle;
    {
        auto ui = lock_ui_state();
        if (!ui.state || static_cast<std::size_t>(*index) >= ui.state->nodes.size()) {
            return;
        }
        const std::string name = ui.state->nodes[static_cast<std::size_t>(*index)];
        if (name == ui.state->settings.node) {
            return;
        }
        ui.state->settings.node = name;
        (void)ports.save_settings(ui.state->settings);
        state = ports.conn_state();
        // The label catches the moment after the switch was pressed and before the engine has
        // reached Connecting.
        if (state == ConnState::Connecting ||
            ports.control_text(window, kIdStatus) == busy_word(BusyWord::Connecting)) {
            ports.raise_connect_generation();
            ports.log(kInfo, "connect superseded node=" + name);
        }
        line = node_display_name(name) + " \u00B7 " +
               (settings_mode_is_rule(ui.state->settings) ? rule_word() : global_word());
    }
    ports.set_control_text(window, kIdNodeLine, line);
    ports.repaint_control(window, kIdNodeLine);
    ports.repaint_control(window, kIdNodeList);
    if (state == ConnState::Connected) {
        (void)ports.post_message(window, kMsgReconnect);
    }
}

void refresh_subscription(CommandPorts& ports, WindowHandle window) {
    std::string address;
    {
        auto ui = lock_ui_state();
        if (ui.state) {
            address =
                ui.state->store ? ui.state->store->url : trimmed(ui.state->settings.last_subscription_url);
        }
    }
    if (!trimmed(address).empty()) {
        start_import_with(ports, window, std::move(address), true);
    } else {
        ports.open_import_dialog(window);
    }
}

void test_latency(CommandPorts& ports, WindowHandle window) {
    if (ports.conn_state() != ConnState::Connected) {
        ports.show_box(window, connect_first_to_test_text());
        return;
    }
    if (!begin_busy_with(ports, window, busy_word(BusyWord::Testing))) {
        return;
    }
    (void)raise_latency_generation();
    std::vector<std::string> names;
    {
        auto ui = lock_ui_state();
        if (ui.state) {
            ui.state->latency.assign(ui.state->nodes.size(), std::string());
            names = ui.state->nodes;
        }
    }
    clear_batch_latencies();
    ports.repaint_control(window, kIdNodeList);
    if (!ports.spawn_latency_batch(window, std::move(names))) {
        // Logged by the spawner; an empty WM_APP + 2 returns the window to idle.
        (void)ports.post_message(window, kMsgWorkerEvent);
    }
}

void copy_mac(CommandPorts& ports, WindowHandle window) {
    const std::string address = ports.first_mac_address();
    if (address.empty()) {
        ports.show_box(window, no_mac_address_text());
        return;
    }
    if (ports.set_clipboard_text(address)) {
        ports.show_toast(window, copied_toast_text());
    } else {
        ports.show_box(window, clipboard_failed_text());
    }
}

void open_link(CommandPorts& ports, WindowHandle window, const std::string& address) {
    if (!ports.open_url_in_browser(address)) {
        ports.show_box(window, browser_failed_text());
    }
}

void toggle_auto_connect(CommandPorts& ports, WindowHandle window) {
    {
        auto ui = lock_ui_state();
        if (ui.state) {
            ui.state->settings.auto_connect_on_launch = !ui.state->settings.auto_connect_on_launch;
            (void)ports.save_settings(ui.state->settings);
        }
    }
    ports.repaint_control(window, kIdAutoConnect);
}

}  // namespace

bool is_rule_mode() {
    auto ui = lock_ui_state();
    return !ui.state || mode_is_rule(ui.state->settings.mode);
}

bool is_quitting() {
    std::lock_guard lock(g_quitting_mutex);
    return g_quitting;
}

#ifdef KELPA_TEST_HOOKS
void reset_quitting_for_tests() {
    std::lock_guard lock(g_quitting_mutex);
    g_quitting = false;
}
#endif

std::string messaging_link_address() {
    return "https://" + builtin_settings().link_messaging_host;
}

std::string search_link_address() {
    return "https://" + builtin_settings().link_search_host + "/ncr";
}

void main_command_with(CommandPorts& ports, WindowHandle window, int id) {
    switch (id) {
    case kIdNodeList:
        choose_node(ports, window);
        break;
    case kIdConnect:
        switch (ports.conn_state()) {
        case ConnState::Idle:
        case ConnState::Failed:
            start_connect_with(ports, window);
            break;
        case ConnState::Connected:
            start_disconnect_with(ports, window);
            break;
        case ConnState::Connecting:
        case ConnState::Disconnecting:
            break;
        }
        break;
    case kIdImport:
        ports.open_import_dialog(window);
        break;
    case kIdRefresh:
        refresh_subscription(ports, window);
        break;
    case kIdTest:
        test_latency(ports, window);
        break;
    case kIdSettings:
        if (!ports.focus_open_dialog(OpenDialog::Settings) && !ports.focus_open_dialog(OpenDialog::Import)) {
            ports.open_settings_window(window);
        }
        break;
    case kIdAutoConnect:
        toggle_auto_connect(ports, window);
        break;
    case kIdLinkWhatsApp:
        open_link(ports, window, messaging_link_address());
        break;
    case kIdLinkGoogle:
        open_link(ports, window, search_link_address());
        break;
    case kIdCopyMac:
        copy_mac(ports, window);
        break;
    case kIdTrayShowHide:
        if (ports.window_shown(window)) {
            ports.hide_window(window);
        } else {
            ports.show_window(window);
            ports.focus_first_control(window);
        }
        break;
    case kIdTrayExit:
        quit_app_with(ports, window);
        break;
    default:
        break;
    }
}

void set_mode_with(CommandPorts& ports, WindowHandle window, bool global) {
    const std::string target = global ? "global" : "rule";
    ConnState state = ConnState::Idle;
    {
        auto ui = lock_ui_state();
        if (!ui.state || ascii_iequals(ui.state->settings.mode, target)) {
            return;
        }
        ui.state->settings.mode = target;
        (void)ports.save_settings(ui.state->settings);
        state = ports.conn_state();
    }
    ports.refresh_main_window(window);
    if (state == ConnState::Connected) {
        // A mode change during a connect leaves that attempt with the mode it copied.
        start_reconnect_with(ports, window);
    }
}

void quit_app_with(CommandPorts& ports, WindowHandle window) {
    {
        std::lock_guard lock(g_quitting_mutex);
        g_quitting = true;
    }
    ports.clear_session_intent();
    ports.tray_remove(window);
    ports.stop_engine(PeerMemory::Forget);
    ports.destroy_window(window);
}
