#pragma once
// What the main window's workers report, through one slot (WM_APP + 2), and the window's counter of
// latency measurements.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/state.h"
#include "ui/messages.h"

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
