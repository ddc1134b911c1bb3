#pragma once
// How worker threads report to the main window. A worker never touches a window: it leaves its
// result in a mutex-guarded slot and posts a private message (both parameters 0); the window takes
// the value out when the message arrives. A failed post loses nothing: the value waits in its slot.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/state.h"

// A window handle as the portable code carries it (an HWND on Windows); null means "no window".
using WindowHandle = void*;

// The program's private window messages (WM_APP + n).
inline constexpr unsigned kWmApp = 0x8000;
inline constexpr unsigned kMsgTrayIcon = kWmApp + 1;
inline constexpr unsigned kMsgWorkerEvent = kWmApp + 2;
inline constexpr unsigned kMsgCliStop = kWmApp + 3;
inline constexpr unsigned kMsgCurrentLatency = kWmApp + 4;
inline constexpr unsigned kMsgTimeTip = kWmApp + 5;
inline constexpr unsigned kMsgReconnect = kWmApp + 6;
inline constexpr unsigned kMsgBatchLatency = kWmApp + 7;
inline constexpr unsigned kMsgUpdateEvent = kWmApp + 8;

// Posts the message with wParam 0 and lParam 0. False when the window is null or the post failed;
// a null window is never turned into a post to the calling thread's own queue.
bool post_app_message(WindowHandle window, unsigned message);
// The platform's own post behind it: PostMessageW on Windows; natively there is no window system and
// nothing is ever posted.
bool platform_post_app_message(WindowHandle window, unsigned message);

// One report of a worker to the main window.
struct WorkerEvent {
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Imported {
        SubscriptionStore store;
        std::vector<std::string> nodes;  // in subscription order
        std::optional<std::string> notice;
        bool refresh = false;  // the import came from the refresh button
        bool operator==(const Imported&) const = default;
    };
    struct LatencyDone {
        std::vector<std::string> texts;  // one per node, in node order
        bool operator==(const LatencyDone&) const = default;
    };
    struct Failed {
        std::string message;  // shown in a box
        std::string detail;   // the whole error chain, for the clock-skew hint
        bool operator==(const Failed&) const = default;
    };
    using Variant = std::variant<Disconnected, Connected, Imported, LatencyDone, Failed>;

    Variant value;
    bool operator==(const WorkerEvent&) const = default;
};

// Puts the event into the one-value slot, dropping an event the window has not taken yet, then
// posts WM_APP + 2. Any thread.
void post_worker_event(WindowHandle window, WorkerEvent event);
// Takes the event out, leaving the slot empty; nothing when it was empty. Window thread.
[[nodiscard]] std::optional<WorkerEvent> take_worker_event();

// The window's counter of latency measurements, under its own mutex. The window raises it before
// each measurement it starts; a current-node test keeps its result only while the counter still
// holds the value of its own request.
std::uint64_t raise_latency_generation();  // the new value
[[nodiscard]] bool latency_generation_is(std::uint64_t value);

// The clock-skew hint starter (window, optional error text), set once at start-up by the module that
// owns the hint. Until it is set, starting the hint does nothing.
using TimeTipSpawner = void (*)(WindowHandle window, std::optional<std::string> text);
void set_time_tip_spawner(TimeTipSpawner spawner);
void start_time_tip(WindowHandle window, std::optional<std::string> text);

#ifdef KELPA_TEST_HOOKS
// Tests only: while the object lives, post_app_message records every post (in both trees) instead
// of posting, and reports success for a non-null window.
class ScopedPostRecorder {
public:
    struct Post {
        WindowHandle window;
        unsigned message;
        bool operator==(const Post&) const = default;
    };
    ScopedPostRecorder();
    ~ScopedPostRecorder();
    ScopedPostRecorder(const ScopedPostRecorder&) = delete;
    ScopedPostRecorder& operator=(const ScopedPostRecorder&) = delete;

    [[nodiscard]] std::vector<Post> posts() const;
    [[nodiscard]] std::size_t count(unsigned message) const;
};
#endif
