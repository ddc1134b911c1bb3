#pragma once
// A main window without a window system: the ports of the busy protocol and the commands, recording
// what the window would show and what the workers ask of the system, with a virtual clock. Worker
// bodies run on real threads, joined by join_threads(), so races between a connect thread and an
// import thread are exercised as they happen.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mailbox.h"
#include "ui/commands.h"
#include "ui/ui_state.h"
#include "ui/workers.h"

inline WindowHandle test_main_window() {
    static int anchor;
    return &anchor;
}

class FakeWindowPorts final : public CommandPorts {
public:
    using Clock = std::chrono::steady_clock;

    ~FakeWindowPorts() override { join_threads(); }

    // ---- What the test sets ----
    std::function<Result<>(const SubscriptionStore&, const Settings&, std::uint64_t)> engine;
    std::function<Result<FetchedSubscription>(std::string_view)> fetch;
    // Runs after every virtual sleep, with the virtual time slept so far.
    std::function<void(std::chrono::milliseconds)> on_sleep;
    bool fail_spawns = false;
    bool fail_auto_latency = false;
    bool fail_batch = false;
    std::atomic<ConnState> state{ConnState::Idle};
    std::atomic<bool> adapter{true};
    std::atomic<bool> intent{false};
    std::atomic<bool> cli_stop{false};
    Settings settings_file;
    std::string mac = "0a:1b:2c:3d:4e:5f";
    bool clipboard_works = true;
    bool browser_works = true;
    bool shown = true;
    std::map<OpenDialog, bool> open_dialogs;
    std::optional<int> selection;
    std::atomic<std::uint64_t> generation{0};

    // ---- What the test reads (under mutex_ where threads write) ----
    std::vector<std::string> ui;  // the window's calls in order
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::vector<unsigned> posts;
    std::vector<WorkerEvent> events;
    std::vector<PeerMemory> stops;
    std::vector<bool> intent_writes;
    std::vector<std::string> engine_nodes;  // settings.node of each run_engine call
    std::vector<std::string> logs;
    std::vector<std::string> spawned;
    std::vector<std::optional<std::string>> time_tips;
    std::vector<std::pair<std::string, std::uint64_t>> auto_latency;
    std::vector<std::vector<std::string>> batches;
    std::vector<Settings> settings_saves;
    std::vector<SubscriptionStore> store_saves;
    std::vector<std::string> urls;
    int load_intent_calls = 0;
    int adapter_calls = 0;
    int cli_stop_deletes = 0;

    std::mutex mutex_;

    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }
    std::vector<WorkerEvent> posted_events() {
        return locked([&] { return events; });
    }
    std::vector<PeerMemory> engine_stops() {
        return locked([&] { return stops; });
    }
    std::vector<bool> intents_written() {
        return locked([&] { return intent_writes; });
    }
    bool logged(std::string_view line) {
        std::lock_guard lock(mutex_);
        for (const std::string& l : logs) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    std::size_t ui_index(std::string_view call) {
        for (std::size_t i = 0; i < ui.size(); ++i) {
            if (ui[i] == call) {
                return i;
            }
        }
        return ui.size();
    }

    void join_threads() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty()) {
                return;
            }
            for (std::thread& t : threads) {
                t.join();
            }
        }
    }

    // ---- Controls ----
    void enable_control(WindowHandle, int id, bool enable) override { enabled[id] = enable; }
    void repaint_control(WindowHandle, int id) override { ui.push_back("repaint " + std::to_string(id)); }
    void set_control_text(WindowHandle, int id, std::string_view text) override {
        texts[id] = std::string(text);
        ui.push_back("text " + std::to_string(id) + " " + std::string(text));
    }
    std::string control_text(WindowHandle, int id) override { return texts[id]; }
    void refresh_main_window(WindowHandle) override { ui.push_back("refresh"); }
    void show_box(WindowHandle, std::string_view text) override { ui.push_back("box " + std::string(text)); }
    void show_toast(WindowHandle, std::string_view text) override {
        ui.push_back("toast " + std::string(text));
    }
    void focus_first_control(WindowHandle) override { ui.push_back("focus"); }

    // ---- Posting ----
    bool post_message(WindowHandle, unsigned message) override {
        std::lock_guard lock(mutex_);
        posts.push_back(message);
        return true;
    }
    void post_event(WindowHandle, WorkerEvent event) override {
        (void)slot_.put(event);
        std::lock_guard lock(mutex_);
        events.push_back(std::move(event));
        posts.push_back(kMsgWorkerEvent);
    }
    std::optional<WorkerEvent> take_event() override { return slot_.take(); }

    // ---- Engine ----
    std::uint64_t connect_generation() override { return generation.load(); }
    void raise_connect_generation() override { ++generation; }
    Result<> run_engine(const SubscriptionStore& store, const Settings& settings, std::uint64_t g) override {
        {
            std::lock_guard lock(mutex_);
            engine_nodes.push_back(settings.node);
        }
        if (engine) {
            return engine(store, settings, g);
        }
        state = ConnState::Connected;
        return {};
    }
    void stop_engine(PeerMemory peers) override {
        std::lock_guard lock(mutex_);
        stops.push_back(peers);
        state = ConnState::Idle;
    }
    ConnState conn_state() override { return state.load(); }
    bool tun_adapter_present() override {
        ++adapter_calls;
        return adapter.load();
    }

    // ---- Files ----
    Settings load_settings() override {
        std::lock_guard lock(mutex_);
        return settings_file;
    }
    Result<> save_settings(const Settings& s) override {
        std::lock_guard lock(mutex_);
        settings_saves.push_back(s);
        settings_file = s;
        return {};
    }
    bool load_intent() override {
        ++load_intent_calls;
        return intent.load();
    }
    Result<> save_intent(bool want) override {
        std::lock_guard lock(mutex_);
        intent_writes.push_back(want);
        intent = want;
        return {};
    }
    Result<> save_store(const SubscriptionStore& s) override {
        std::lock_guard lock(mutex_);
        store_saves.push_back(s);
        return {};
    }
    bool cli_stop_exists() override { return cli_stop.load(); }
    void delete_cli_stop() override {
        ++cli_stop_deletes;
        cli_stop = false;
    }

    Result<FetchedSubscription> fetch_subscription(std::string_view address) override {
        if (fetch) {
            return fetch(address);
        }
        return fail("no server");
    }

    // ---- Threads ----
    Result<> spawn(std::string_view name, std::function<void()> body) override {
        std::lock_guard lock(mutex_);
        spawned.emplace_back(name);
        if (fail_spawns) {
            return fail(
                Error("thread " + std::string(name) + " not started: Resource temporarily unavailable"));
        }
        threads_.emplace_back(std::move(body));
        return {};
    }
    void spawn_time_tip(WindowHandle, std::optional<std::string> text) override {
        std::lock_guard lock(mutex_);
        time_tips.push_back(std::move(text));
    }
    Result<> spawn_auto_latency(WindowHandle, std::string name, std::uint64_t request) override {
        std::lock_guard lock(mutex_);
        if (fail_auto_latency) {
            return fail("thread auto-latency not started");
        }
        auto_latency.emplace_back(std::move(name), request);
        return {};
    }
    Result<> spawn_latency_batch(WindowHandle, std::vector<std::string> names) override {
        std::lock_guard lock(mutex_);
        if (fail_batch) {
            return fail("thread latency batch not started");
        }
        batches.push_back(std::move(names));
        return {};
    }

    // ---- Clock and log: virtual time, advanced only by sleeps ----
    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return Clock::time_point{} + slept_;
    }
    void sleep(std::chrono::milliseconds d) override {
        std::chrono::milliseconds total;
        {
            std::lock_guard lock(mutex_);
            slept_ += d;
            total = slept_;
        }
        if (on_sleep) {
            on_sleep(total);
        }
    }
    void log(std::string_view level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        logs.push_back(std::string(level) + " " + std::string(message));
    }

    // ---- Commands ----
    std::optional<int> list_selection(WindowHandle) override { return selection; }
    bool window_shown(WindowHandle) override { return shown; }
    void hide_window(WindowHandle) override {
        shown = false;
        ui.push_back("hide");
    }
    void show_window(WindowHandle) override {
        shown = true;
        ui.push_back("show");
    }
    void destroy_window(WindowHandle) override { ui.push_back("destroy"); }
    bool focus_open_dialog(OpenDialog dialog) override {
        if (open_dialogs[dialog]) {
            ui.push_back(dialog == OpenDialog::Import ? "front import" : "front settings");
            return true;
        }
        return false;
    }
    void open_import_dialog(WindowHandle) override { ui.push_back("open import"); }
    void open_settings_window(WindowHandle) override { ui.push_back("open settings"); }
    bool open_url_in_browser(std::string_view address) override {
        urls.emplace_back(address);
        return browser_works;
    }
    std::string first_mac_address() override { return mac; }
    bool set_clipboard_text(std::string_view text) override {
        ui.push_back("clipboard " + std::string(text));
        return clipboard_works;
    }
    void clear_session_intent() override {
        ui.push_back("clear intent");
        (void)save_intent(false);
    }
    void tray_remove(WindowHandle) override { ui.push_back("tray remove"); }

private:
    Slot<WorkerEvent> slot_;
    std::vector<std::thread> threads_;
    std::chrono::milliseconds slept_{0};
};

// A gate a fake engine call waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    // The waiting side announces itself, so the test knows the call is under way.
    void arrive() {
        std::lock_guard lock(mutex_);
        ++arrived_;
        cv_.notify_all();
    }
    bool wait_arrived(int n = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrived_ = 0;
};

// Waits (really) for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// UiState with a stored subscription of the given nodes; the first one selected.
inline void set_test_ui_state(std::vector<std::string> nodes, bool stored = true) {
    UiState state;
    if (stored) {
        state.store = SubscriptionStore{"https://127.0.0.1/sub/TOKEN", "{}", ""};
    }
    state.nodes = nodes;
    state.latency.assign(nodes.size(), "");
    state.settings.node = nodes.empty() ? std::string() : nodes.front();
    set_ui_state(std::move(state));
}
