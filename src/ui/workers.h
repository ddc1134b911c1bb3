#pragma once
// The main window's busy protocol: the long operations (connect, reconnect, disconnect, import) on
// detached worker threads, the flags that keep the window consistent while one runs, the mailbox
// answers (WM_APP + 2 and + 3) and the adapter watch of timer 2.
//
// Everything is written against `WorkerPorts` (the window's controls, posting, the engine, the state
// files, the subscription download, the thread spawner and a clock), so the native tree runs the whole
// protocol with fakes and a virtual clock; workers_win.cpp binds the ports to the real window.
//
// A connect thread owns a `ConnectRun` record (active, stop, quiet): an import that cancels a
// connect marks that thread's record only, so a cancel can never leak into a later connect, and an
// import that stops waiting for the cancelled thread gives the record up, after which the thread does
// nothing more at all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/state.h"
#include "engine/engine.h"
#include "net/subscription.h"
#include "ui/messages.h"
#include "ui/worker_events.h"

// An operation started from the main window is running.
[[nodiscard]] bool is_busy();
// That operation is a connect, reconnect or disconnect: the status label is drawn blue and the
// connect switch shows its busy look.
[[nodiscard]] bool is_switching();

// How long an import waits for the connect it cancelled, and how often it looks.
inline constexpr std::chrono::milliseconds kCancelWait{15000};
inline constexpr std::chrono::milliseconds kCancelPoll{100};

// Everything the protocol asks of the window and of the system. Control calls are made on the
// window's thread only; the rest from any thread.
class WorkerPorts {
public:
    virtual ~WorkerPorts() = default;

    // ---- Controls of the main window ----
    virtual void enable_control(WindowHandle window, int id, bool enable) = 0;
    // Invalidated with erase.
    virtual void repaint_control(WindowHandle window, int id) = 0;
    virtual void set_control_text(WindowHandle window, int id, std::string_view text) = 0;
    // Read back into a buffer of 256 UTF-16 units.
    [[nodiscard]] virtual std::string control_text(WindowHandle window, int id) = 0;
    virtual void refresh_main_window(WindowHandle window) = 0;
    // The info box (blocks while it is open) and the toast.
    virtual void show_box(WindowHandle window, std::string_view text) = 0;
    virtual void show_toast(WindowHandle window, std::string_view text) = 0;
    virtual void focus_first_control(WindowHandle window) = 0;

    // ---- Posting ----
    // WM_APP + n with both parameters 0; false when it could not be posted.
    virtual bool post_message(WindowHandle window, unsigned message) = 0;
    // Into the worker event slot, then WM_APP + 2.
    virtual void post_event(WindowHandle window, WorkerEvent event) = 0;
    [[nodiscard]] virtual std::optional<WorkerEvent> take_event() = 0;

    // ---- Engine ----
    [[nodiscard]] virtual std::uint64_t connect_generation() = 0;
    virtual void raise_connect_generation() = 0;
    [[nodiscard]] virtual Result<> run_engine(const SubscriptionStore& store,
                                              const Settings& settings,
                                              std::uint64_t generation) = 0;
    virtual void stop_engine(PeerMemory peers) = 0;
    [[nodiscard]] virtual ConnState conn_state() = 0;
    [[nodiscard]] virtual bool tun_adapter_present() = 0;

    // ---- State files and the log folder's cli-stop ----
    [[nodiscard]] virtual Settings load_settings() = 0;
    [[nodiscard]] virtual Result<> save_settings(const Settings& settings) = 0;
    [[nodiscard]] virtual bool load_intent() = 0;
    [[nodiscard]] virtual Result<> save_intent(bool want_connected) = 0;
    [[nodiscard]] virtual Result<> save_store(const SubscriptionStore& store) = 0;
    [[nodiscard]] virtual bool cli_stop_exists() = 0;
    virtual void delete_cli_stop() = 0;

    // ---- The subscription download ----
    [[nodiscard]] virtual Result<FetchedSubscription> fetch_subscription(std::string_view address) = 0;

    // ---- Threads ----
    // A detached thread; the error (already logged) when none could be created.
    [[nodiscard]] virtual Result<> spawn(std::string_view name, std::function<void()> body) = 0;
    virtual void spawn_time_tip(WindowHandle window, std::optional<std::string> error_text) = 0;
    [[nodiscard]] virtual Result<> spawn_auto_latency(WindowHandle window,
                                                      std::string name,
                                                      std::uint64_t request) = 0;
    [[nodiscard]] virtual Result<> spawn_latency_batch(WindowHandle window,
                                                       std::vector<std::string> names) = 0;

    // ---- Clock and log ----
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    virtual void log(std::string_view level, std::string_view message) = 0;
};

// One connect thread's own record. `active` is set before the thread starts and cleared before it
// posts or ends; `stop` and `quiet` are set only by the import that cancels this thread.
struct ConnectRun {
    std::atomic<bool> active{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> quiet{false};

    // Who ends the run once it was cancelled: the thread claims its stop steps, or the import gives it
    // up after its wait. Whichever comes first wins; a given-up thread does nothing more.
    enum class End : int { Open, Claimed, GivenUp };
    std::atomic<End> end{End::Open};

    // The thread's claim to run its own stop steps; false when the import gave it up.
    [[nodiscard]] bool claim_end() {
        End open = End::Open;
        return end.compare_exchange_strong(open, End::Claimed);
    }
    // The import's give-up; false when the thread already runs its stop steps.
    bool give_up() {
        End open = End::Open;
        return end.compare_exchange_strong(open, End::GivenUp);
    }
    [[nodiscard]] bool given_up() const { return end.load() == End::GivenUp; }
};

// ---- The protocol with given ports (window thread unless said otherwise) ----

[[nodiscard]] bool begin_busy_with(WorkerPorts& ports, WindowHandle window, std::string_view status_text);
void set_controls_busy_with(WorkerPorts& ports, WindowHandle window, bool busy);
void start_connect_with(WorkerPorts& ports, WindowHandle window);
void start_reconnect_with(WorkerPorts& ports, WindowHandle window);
void start_disconnect_with(WorkerPorts& ports, WindowHandle window);
void start_import_with(WorkerPorts& ports, WindowHandle window, std::string address, bool refresh);
void spawn_connect_thread_with(WorkerPorts& ports, WindowHandle window, bool reconnect);
void on_worker_event_with(WorkerPorts& ports, WindowHandle window);
void on_cli_stop_seen_with(WorkerPorts& ports, WindowHandle window);
void keep_alive_tick_with(WorkerPorts& ports, WindowHandle window);
// Enables the Test button only while Connected and idle (called when the busy state ends).
void update_test_button_with(WorkerPorts& ports, WindowHandle window);

// The thread bodies (their own threads).
void connect_thread(WorkerPorts& ports, WindowHandle window, bool reconnect, std::shared_ptr<ConnectRun> run);
void import_thread(WorkerPorts& ports,
                   std::string address,
                   WindowHandle window,
                   std::shared_ptr<ConnectRun> cancelled,
                   bool refresh);
void disconnect_thread(WorkerPorts& ports, WindowHandle window);
// One look of the watcher: WM_APP + 3 while cli-stop exists. The watcher repeats it every 300 ms,
// forever.
void cli_stop_watch_once(WorkerPorts& ports, WindowHandle window);
void cli_stop_watcher(WorkerPorts& ports, WindowHandle window);
// Starts the watcher; a thread that cannot be created is logged by the spawner and the window runs on.
void start_cli_stop_watcher_with(WorkerPorts& ports, WindowHandle window);

// The record of the newest connect thread, or none before the first.
[[nodiscard]] std::shared_ptr<ConnectRun> current_connect_run();

#ifdef KELPA_TEST_HOOKS
// Tests only: busy, switching and the newest connect record as at start.
void reset_busy_protocol_for_tests();
#endif
