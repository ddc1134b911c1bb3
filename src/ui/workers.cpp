#include "ui/workers.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/texts.h"
#include "engine/latency.h"
#include "engine/nodes.h"
#include "ui/cli.h"
#include "ui/ids.h"
#include "ui/ui_state.h"

namespace {

// The flags change only on the window's thread. busy's mutex is recursive because begin_busy holds it
// while it changes controls, and a control that answers synchronously may ask is_busy on that thread.
std::recursive_mutex g_busy_mutex;
bool g_busy = false;
std::mutex g_switching_mutex;
bool g_switching = false;

std::mutex g_run_mutex;
std::shared_ptr<ConnectRun> g_run;

void set_switching(bool value) {
    std::lock_guard lock(g_switching_mutex);
    g_switching = value;
}

void set_current_run(std::shared_ptr<ConnectRun> run) {
    std::lock_guard lock(g_run_mutex);
    g_run = std::move(run);
}

bool status_is_connecting(WorkerPorts& ports, WindowHandle window) {
    return ports.control_text(window, kIdStatus) == busy_word(BusyWord::Connecting);
}

WorkerEvent failed_event(std::string prefix, const Error& e) {
    return WorkerEvent{WorkerEvent::Failed{std::move(prefix) + e.outermost(), e.full()}};
}

// The stop steps of a connect thread that a stop request ended. A thread given up by its import
// ends without them: that import stops the engine itself, and a late stop here could only hit the
// user's next connect.
void end_stopped_run(WorkerPorts& ports, WindowHandle window, ConnectRun& run) {
    if (!run.claim_end()) {
        run.active = false;
        return;
    }
    ports.stop_engine(PeerMemory::Forget);
    (void)ports.save_intent(false);
    run.active = false;
    if (!run.quiet) {
        ports.post_event(window, WorkerEvent{WorkerEvent::Disconnected{}});
    }
}

}  // namespace

bool is_busy() {
    std::lock_guard lock(g_busy_mutex);
    return g_busy;
}

bool is_switching() {
    std::lock_guard lock(g_switching_mutex);
    return g_switching;
}

std::shared_ptr<ConnectRun> current_connect_run() {
    std::lock_guard lock(g_run_mutex);
    return g_run;
}

#ifdef KELPA_TEST_HOOKS
void reset_busy_protocol_for_tests() {
    {
        std::lock_guard lock(g_busy_mutex);
        g_busy = false;
    }
    set_switching(false);
    set_current_run(nullptr);
}
#endif

bool begin_busy_with(WorkerPorts& ports, WindowHandle window, std::string_view status_text) {
    std::lock_guard lock(g_busy_mutex);
    if (g_busy) {
        return false;
    }
    g_busy = true;
    set_controls_busy_with(ports, window, true);
    ports.set_control_text(window, kIdStatus, status_text);
    if (status_text == busy_word(BusyWord::Connecting)) {
        // During a connect the user may still pick another node, import or refresh.
        for (int id : {kIdNodeList, kIdImport, kIdRefresh}) {
            ports.enable_control(window, id, true);
        }
    }
    ports.repaint_control(window, kIdConnect);
    return true;
}

void set_controls_busy_with(WorkerPorts& ports, WindowHandle window, bool busy) {
    const bool enable = !busy;
    ports.enable_control(window, kIdConnect, enable);
    ports.repaint_control(window, kIdConnect);
    for (int id : {kIdImport, kIdRefresh, kIdTest, kIdSettings, kIdModeSwitch, kIdNodeList, kIdAutoConnect}) {
        ports.enable_control(window, id, enable);
    }
    if (!busy) {
        update_test_button_with(ports, window);
    }
}

void update_test_button_with(WorkerPorts& ports, WindowHandle window) {
    ports.enable_control(window, kIdTest, ports.conn_state() == ConnState::Connected && !is_busy());
    ports.repaint_control(window, kIdTest);
}

namespace {
void start_connect_steps(WorkerPorts& ports, WindowHandle window, bool reconnect) {
    if (!begin_busy_with(ports, window, busy_word(BusyWord::Connecting))) {
        return;
    }
    set_switching(true);
    ports.repaint_control(window, kIdConnect);
    spawn_connect_thread_with(ports, window, reconnect);
}
}  // namespace

void start_connect_with(WorkerPorts& ports, WindowHandle window) {
    bool stored = false;
    {
        auto ui = lock_ui_state();
        stored = ui.state && ui.state->store.has_value();
    }
    if (!stored) {
        // Looked at before begin_busy, so the box comes even while another operation runs.
        ports.show_box(window, import_first_text());
        return;
    }
    start_connect_steps(ports, window, false);
}

void start_reconnect_with(WorkerPorts& ports, WindowHandle window) {
    // No look for a stored subscription: the connect thread reports its absence.
    start_connect_steps(ports, window, true);
}

void start_disconnect_with(WorkerPorts& ports, WindowHandle window) {
    if (!begin_busy_with(ports, window, busy_word(BusyWord::Disconnecting))) {
        return;
    }
    set_switching(true);
    ports.repaint_control(window, kIdConnect);
    if (!ports.spawn("disconnect", [&ports, window] { disconnect_thread(ports, window); })) {
        // The spawner has logged it. The Parts give no text for it: an empty WM_APP + 2 returns the
        // window to idle, and its refresh shows the true state.
        (void)ports.post_message(window, kMsgWorkerEvent);
    }
}

void spawn_connect_thread_with(WorkerPorts& ports, WindowHandle window, bool reconnect) {
    auto run = std::make_shared<ConnectRun>();
    run->active = true;
    set_current_run(run);
    if (auto spawned = ports.spawn(
            "connect", [&ports, window, reconnect, run] { connect_thread(ports, window, reconnect, run); });
        !spawned) {
        run->active = false;
        ports.post_event(window, failed_event(connect_failed_prefix(), spawned.error()));
    }
}

void connect_thread(WorkerPorts& ports,
                    WindowHandle window,
                    bool reconnect,
                    std::shared_ptr<ConnectRun> run) {
    if (reconnect) {
        // A reconnect the program makes by itself keeps the recorded remote-desktop peers.
        ports.stop_engine(PeerMemory::Keep);
    }
    for (;;) {
        if (run->stop) {
            end_stopped_run(ports, window, *run);
            return;
        }
        const std::uint64_t generation = ports.connect_generation();
        std::optional<SubscriptionStore> store;
        Settings settings;
        {
            auto ui = lock_ui_state();
            if (ui.state) {
                store = ui.state->store;
                settings = ui.state->settings;
            }
        }
        if (ports.connect_generation() != generation) {
            continue;
        }
        if (!store) {
            if (run->stop) {
                continue;  // cancelled meanwhile: the stop steps, not a box nobody asked for
            }
            run->active = false;
            ports.post_event(window,
                             WorkerEvent{WorkerEvent::Failed{import_first_text(), import_first_text()}});
            return;
        }
        auto ran = ports.run_engine(*store, settings, generation);
        if (run->given_up()) {
            run->active = false;
            return;
        }
        if (ran) {
            if (run->stop) {
                end_stopped_run(ports, window, *run);
                return;
            }
            if (auto saved = ports.save_intent(true); !saved) {
                ports.log(kError, "save intent: " + saved.error().full());
            }
            ports.log(kInfo, "connected");
            run->active = false;
            ports.post_event(window, WorkerEvent{WorkerEvent::Connected{}});
            return;
        }
        if (is_superseded(ran.error())) {
            ports.log(kInfo, "connect superseded");
            continue;
        }
        run->active = false;
        if (run->stop) {
            if (!run->quiet) {
                ports.post_event(window, WorkerEvent{WorkerEvent::Disconnected{}});
            }
            return;
        }
        ports.log(kError, "connect failed: " + ran.error().full());
        ports.post_event(window, failed_event(connect_failed_prefix(), ran.error()));
        return;
    }
}

void start_import_with(WorkerPorts& ports, WindowHandle window, std::string address, bool refresh) {
    std::shared_ptr<ConnectRun> cancelled;
    if (!is_busy()) {
        if (!begin_busy_with(ports, window, busy_word(BusyWord::Importing))) {
            return;
        }
    } else {
        const bool connecting =
            ports.conn_state() == ConnState::Connecting || status_is_connecting(ports, window);
        if (!connecting) {
            return;  // another operation runs: the import is ignored
        }
        cancelled = current_connect_run();
        if (cancelled && cancelled->stop) {
            return;  // already cancelled by an import that is still waiting for it
        }
        if (!cancelled) {
            // busy with the Connecting word but no connect thread was ever made: nothing to wait for.
            cancelled = std::make_shared<ConnectRun>();
        }
        // Set before the generation moves, so the thread that fails as superseded finds them.
        cancelled->stop = true;
        cancelled->quiet = true;
        ports.raise_connect_generation();
        ports.set_control_text(window, kIdStatus, busy_word(BusyWord::Importing));
        for (int id : {kIdNodeList, kIdImport, kIdRefresh}) {
            ports.enable_control(window, id, false);
        }
    }
    if (auto spawned = ports.spawn("import",
                                   [&ports, address, window, cancelled, refresh]() mutable {
                                       import_thread(ports, std::move(address), window, std::move(cancelled),
                                                     refresh);
                                   });
        !spawned) {
        // The cancelled connect posts nothing, so this is what ends the busy state.
        ports.post_event(window, failed_event(import_failed_prefix(), spawned.error()));
    }
}

void import_thread(WorkerPorts& ports,
                   std::string address,
                   WindowHandle window,
                   std::shared_ptr<ConnectRun> cancelled,
                   bool refresh) {
    std::optional<std::string> notice;
    bool stop_connection = false;
    if (cancelled) {
        const auto start = ports.now();
        while (cancelled->active && ports.now() - start < kCancelWait) {
            ports.sleep(kCancelPoll);
        }
        if (cancelled->active) {
            // It may still be inside the engine; the raised generation keeps that attempt from
            // succeeding, and from now on the thread does nothing more.
            (void)cancelled->give_up();
        }
        stop_connection = true;
    } else {
        stop_connection = ports.conn_state() == ConnState::Connected;
    }
    if (stop_connection) {
        ports.stop_engine(PeerMemory::Forget);
        (void)ports.save_intent(false);
        notice = reconnect_after_import_text();
    }
    auto fetched = ports.fetch_subscription(address);
    if (!fetched) {
        ports.log(kError, "import failed: " + fetched.error().full());
        ports.post_event(window, failed_event(import_failed_prefix(), fetched.error()));
        return;
    }
    SubscriptionStore store{fetched->url, fetched->raw, fetched->expire};
    if (auto saved = ports.save_store(store); !saved) {
        ports.post_event(
            window, WorkerEvent{WorkerEvent::Failed{save_subscription_failed_text(), saved.error().full()}});
        return;
    }
    std::vector<std::string> nodes;
    if (auto parsed = parse_subscription_nodes(fetched->raw)) {
        nodes = std::move(*parsed);
    }
    Settings settings = ports.load_settings();
    settings.last_subscription_url = fetched->url;
    settings.account_expire = fetched->expire;
    bool keep = false;
    if (!settings.node.empty()) {
        for (const std::string& name : nodes) {
            keep = keep || name == settings.node;
        }
    }
    if (!keep) {
        settings.node = nodes.empty() ? std::string() : nodes.front();
    }
    (void)ports.save_settings(settings);
    ports.post_event(window, WorkerEvent{WorkerEvent::Imported{std::move(store), std::move(nodes),
                                                               std::move(notice), refresh}});
}

void disconnect_thread(WorkerPorts& ports, WindowHandle window) {
    ports.stop_engine(PeerMemory::Forget);
    if (auto saved = ports.save_intent(false); !saved) {
        ports.log(kError, "save intent: " + saved.error().full());
    }
    ports.post_event(window, WorkerEvent{WorkerEvent::Disconnected{}});
}

void on_worker_event_with(WorkerPorts& ports, WindowHandle window) {
    std::optional<WorkerEvent> event = ports.take_event();
    std::optional<std::string> notice;
    std::optional<std::string> toast;
    std::optional<WorkerEvent::Failed> failed;
    bool all_timeout = false;
    bool connected = false;
    if (event) {
        if (auto* imported = std::get_if<WorkerEvent::Imported>(&event->value)) {
            Settings settings = ports.load_settings();
            {
                auto ui = lock_ui_state();
                if (ui.state) {
                    ui.state->settings = std::move(settings);
                    ui.state->latency.assign(imported->nodes.size(), std::string());
                    ui.state->nodes = imported->nodes;
                    ui.state->store = imported->store;
                }
            }
            notice = imported->notice;
            toast = imported->refresh ? refreshed_toast_text() : imported_toast_text();
        } else if (auto* done = std::get_if<WorkerEvent::LatencyDone>(&event->value)) {
            const std::string timeout = latency_timeout_word();
            all_timeout = !done->texts.empty();
            for (const std::string& text : done->texts) {
                all_timeout = all_timeout && text == timeout;
            }
            auto ui = lock_ui_state();
            if (ui.state) {
                ui.state->latency = done->texts;
            }
        } else if (auto* f = std::get_if<WorkerEvent::Failed>(&event->value)) {
            failed = *f;
        } else if (std::holds_alternative<WorkerEvent::Connected>(event->value)) {
            connected = true;
        }
    }
    const ConnState state = ports.conn_state();
    {
        std::lock_guard lock(g_busy_mutex);
        g_busy = false;
    }
    set_switching(false);
    set_controls_busy_with(ports, window, false);
    ports.refresh_main_window(window);
    update_test_button_with(ports, window);
    if (notice) {
        ports.show_box(window, *notice);
    }
    if (toast) {
        ports.show_toast(window, *toast);
    }
    if (failed) {
        ports.show_box(window, failed->message);
        ports.spawn_time_tip(window, failed->detail);
    }
    if (all_timeout) {
        ports.spawn_time_tip(window, std::nullopt);
    }
    if (connected && state == ConnState::Connected) {
        if (std::string name = selected_node_name(); !name.empty()) {
            // A failure to start the test is logged by the spawner; nothing else depends on it.
            (void)ports.spawn_auto_latency(window, std::move(name), raise_latency_generation());
        }
    }
    if (event) {
        ports.focus_first_control(window);
    }
}

void cli_stop_watch_once(WorkerPorts& ports, WindowHandle window) {
    if (ports.cli_stop_exists()) {
        (void)ports.post_message(window, kMsgCliStop);
    }
}

void cli_stop_watcher(WorkerPorts& ports, WindowHandle window) {
    for (;;) {
        cli_stop_watch_once(ports, window);
        ports.sleep(kCliStopPoll);
    }
}

void start_cli_stop_watcher_with(WorkerPorts& ports, WindowHandle window) {
    (void)ports.spawn("cli-stop watcher", [&ports, window] { cli_stop_watcher(ports, window); });
}

void on_cli_stop_seen_with(WorkerPorts& ports, WindowHandle window) {
    if (is_busy()) {
        return;  // the file stays; the watcher reports it again after the operation
    }
    ports.delete_cli_stop();
    if (ports.conn_state() == ConnState::Connected) {
        start_disconnect_with(ports, window);
    }
}

void keep_alive_tick_with(WorkerPorts& ports, WindowHandle window) {
    if (is_busy() || !ports.load_intent() || ports.conn_state() != ConnState::Connected ||
        ports.tun_adapter_present()) {
        return;
    }
    ports.log(kInfo, "keep-alive reconnect");
    start_reconnect_with(ports, window);
}
