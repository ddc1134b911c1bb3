// The busy protocol bound to the real main window: its controls, the window messages, the engine, the
// state files, the subscription download and the system's threads and clock.
#include "ui/workers_win.h"

#include <thread>
#include <utility>

#include "base/folders.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/texts.h"
#include "base/win.h"
#include "engine/nodes.h"
#include "net/timetip.h"
#include "ui/boxes.h"
#include "ui/chrome_win.h"
#include "ui/cli.h"
#include "ui/commands_win.h"
#include "ui/latency_jobs.h"
#include "ui/window_ports_win.h"
#include "ui/window_win.h"

namespace {
HWND as_hwnd(WindowHandle window) {
    return static_cast<HWND>(window);
}
Path cli_stop_path() {
    return log_dir() / path_from_utf8(kCliStopFile);
}
}  // namespace

void SystemWindowPorts::enable_control(WindowHandle window, int id, bool enable) {
    if (HWND control = dialog_item(as_hwnd(window), id)) {
        (void)::EnableWindow(control, enable ? TRUE : FALSE);
    }
}

void SystemWindowPorts::repaint_control(WindowHandle window, int id) {
    if (HWND control = dialog_item(as_hwnd(window), id)) {
        (void)::InvalidateRect(control, nullptr, TRUE);
    }
}

void SystemWindowPorts::set_control_text(WindowHandle window, int id, std::string_view text) {
    set_item_text(as_hwnd(window), id, text);
}

std::string SystemWindowPorts::control_text(WindowHandle window, int id) {
    wchar_t buffer[256] = {};
    HWND control = dialog_item(as_hwnd(window), id);
    if (control == nullptr) {
        return {};
    }
    const int n = ::GetWindowTextW(control, buffer, 256);
    return narrow(std::wstring_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
}

void SystemWindowPorts::refresh_main_window(WindowHandle window) {
    ::refresh_main_window(as_hwnd(window));
}

void SystemWindowPorts::show_box(WindowHandle window, std::string_view text) {
    info_box(as_hwnd(window), text);
}

void SystemWindowPorts::show_toast(WindowHandle window, std::string_view text) {
    ::show_toast(as_hwnd(window), text);
}

void SystemWindowPorts::focus_first_control(WindowHandle window) {
    ::focus_first_control(as_hwnd(window));
}

bool SystemWindowPorts::post_message(WindowHandle window, unsigned message) {
    return post_app_message(window, message);
}

void SystemWindowPorts::post_event(WindowHandle window, WorkerEvent event) {
    post_worker_event(window, std::move(event));
}

std::optional<WorkerEvent> SystemWindowPorts::take_event() {
    return take_worker_event();
}

std::uint64_t SystemWindowPorts::connect_generation() {
    return ::connect_generation.load();
}

void SystemWindowPorts::raise_connect_generation() {
    ++::connect_generation;
}

Result<> SystemWindowPorts::run_engine(const SubscriptionStore& store,
                                       const Settings& settings,
                                       std::uint64_t generation) {
    return ::run_engine(store, settings, generation);
}

void SystemWindowPorts::stop_engine(PeerMemory peers) {
    ::stop_engine(peers);
}

ConnState SystemWindowPorts::conn_state() {
    return ::conn_state();
}

bool SystemWindowPorts::tun_adapter_present() {
    return ::tun_adapter_present();
}

Settings SystemWindowPorts::load_settings() {
    return ::load_settings();
}

Result<> SystemWindowPorts::save_settings(const Settings& settings) {
    return ::save_settings(settings);
}

bool SystemWindowPorts::load_intent() {
    return ::load_intent();
}

Result<> SystemWindowPorts::save_intent(bool want_connected) {
    return ::save_intent(want_connected);
}

Result<> SystemWindowPorts::save_store(const SubscriptionStore& store) {
    return ::save_store(store);
}

bool SystemWindowPorts::cli_stop_exists() {
    return file_attributes(cli_stop_path()).has_value();
}

void SystemWindowPorts::delete_cli_stop() {
    (void)delete_file(cli_stop_path());
}

Result<FetchedSubscription> SystemWindowPorts::fetch_subscription(std::string_view address) {
    return ::fetch_subscription(address, program_fetch_deps());
}

Result<> SystemWindowPorts::spawn(std::string_view name, std::function<void()> body) {
    return spawn_detached(name, std::move(body));
}

void SystemWindowPorts::spawn_time_tip(WindowHandle window, std::optional<std::string> error_text) {
    ::spawn_time_tip(notify_window(window, kMsgTimeTip), std::move(error_text));
}

Result<> SystemWindowPorts::spawn_auto_latency(WindowHandle window, std::string name, std::uint64_t request) {
    return spawn_auto_latency_thread(std::move(name), request, window);
}

Result<> SystemWindowPorts::spawn_latency_batch(WindowHandle window, std::vector<std::string> names) {
    return spawn_latency_batch_thread(std::move(names), window);
}

std::chrono::steady_clock::time_point SystemWindowPorts::now() {
    return std::chrono::steady_clock::now();
}

void SystemWindowPorts::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

void SystemWindowPorts::log(std::string_view level, std::string_view message) {
    log_line(level, message);
}

// ---- The window's calls ----

bool begin_busy(HWND main, std::string_view status_text) {
    return begin_busy_with(system_window_ports(), main, status_text);
}

void set_controls_busy(HWND main, bool busy) {
    set_controls_busy_with(system_window_ports(), main, busy);
}

void start_connect(HWND main) {
    start_connect_with(system_window_ports(), main);
}

void start_reconnect(HWND main) {
    start_reconnect_with(system_window_ports(), main);
}

void start_disconnect(HWND main) {
    start_disconnect_with(system_window_ports(), main);
}

void start_import(HWND main, std::string address, bool refresh) {
    start_import_with(system_window_ports(), main, std::move(address), refresh);
}

void spawn_connect_thread(HWND main, bool reconnect) {
    spawn_connect_thread_with(system_window_ports(), main, reconnect);
}

void on_worker_event(HWND main) {
    on_worker_event_with(system_window_ports(), main);
}

void on_cli_stop_seen(HWND main) {
    on_cli_stop_seen_with(system_window_ports(), main);
}

void keep_alive_tick(HWND main) {
    keep_alive_tick_with(system_window_ports(), main);
}

void start_cli_stop_watcher(HWND main) {
    start_cli_stop_watcher_with(system_window_ports(), main);
}
