#pragma once
// The ports of the busy protocol and the commands, bound to the real main window and the system.
// Their worker half is in workers_win.cpp, their command half in commands_win.cpp.
#include "ui/commands.h"

class SystemWindowPorts final : public CommandPorts {
public:
    void enable_control(WindowHandle window, int id, bool enable) override;
    void repaint_control(WindowHandle window, int id) override;
    void set_control_text(WindowHandle window, int id, std::string_view text) override;
    std::string control_text(WindowHandle window, int id) override;
    void refresh_main_window(WindowHandle window) override;
    void show_box(WindowHandle window, std::string_view text) override;
    void show_toast(WindowHandle window, std::string_view text) override;
    void focus_first_control(WindowHandle window) override;

    bool post_message(WindowHandle window, unsigned message) override;
    void post_event(WindowHandle window, WorkerEvent event) override;
    std::optional<WorkerEvent> take_event() override;

    std::uint64_t connect_generation() override;
    void raise_connect_generation() override;
    Result<> run_engine(const SubscriptionStore& store,
                        const Settings& settings,
                        std::uint64_t generation) override;
    void stop_engine(PeerMemory peers) override;
    ConnState conn_state() override;
    bool tun_adapter_present() override;

    Settings load_settings() override;
    Result<> save_settings(const Settings& settings) override;
    bool load_intent() override;
    Result<> save_intent(bool want_connected) override;
    Result<> save_store(const SubscriptionStore& store) override;
    bool cli_stop_exists() override;
    void delete_cli_stop() override;

    Result<FetchedSubscription> fetch_subscription(std::string_view address) override;

    Result<> spawn(std::string_view name, std::function<void()> body) override;
    void spawn_time_tip(WindowHandle window, std::optional<std::string> error_text) override;
    Result<> spawn_auto_latency(WindowHandle window, std::string name, std::uint64_t request) override;
    Result<> spawn_latency_batch(WindowHandle window, std::vector<std::string> names) override;

    std::chrono::steady_clock::time_point now() override;
    void sleep(std::chrono::milliseconds duration) override;
    void log(std::string_view level, std::string_view message) override;

    std::optional<int> list_selection(WindowHandle window) override;
    bool window_shown(WindowHandle window) override;
    void hide_window(WindowHandle window) override;
    void show_window(WindowHandle window) override;
    void destroy_window(WindowHandle window) override;
    bool focus_open_dialog(OpenDialog dialog) override;
    void open_import_dialog(WindowHandle window) override;
    void open_settings_window(WindowHandle window) override;
    bool open_url_in_browser(std::string_view address) override;
    std::string first_mac_address() override;
    bool set_clipboard_text(std::string_view text) override;
    void clear_session_intent() override;
    void tray_remove(WindowHandle window) override;
};

// The one instance; it lives as long as the process, so detached workers may hold it.
[[nodiscard]] SystemWindowPorts& system_window_ports();
