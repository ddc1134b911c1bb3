#pragma once
// The window's side of the latency probes: the test of every node (the Test button) and the test of
// the current node after a connect, each on its own detached thread, reporting through mailboxes
// that live for the whole process and are emptied only by the window. The window layer hands each
// thread the callables that tell it; this layer never knows the window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mailbox.h"

// A node name with the latency text shown for it.
struct NodeLatency {
    std::string name;
    std::string text;

    bool operator==(const NodeLatency&) const = default;
};

// current_latency_slot: one value, a new one replacing an unread one (WM_APP + 4).
void put_current_latency(NodeLatency value);
[[nodiscard]] std::optional<NodeLatency> take_current_latency();

// batch_latency_queue: every result of a batch in arrival order (WM_APP + 7).
void append_batch_latency(NodeLatency value);
[[nodiscard]] std::vector<NodeLatency> take_batch_latencies();
// The Test button empties it before it starts a batch.
void clear_batch_latencies();

// How a batch reports: `result` after each entry put into the queue (WM_APP + 7), `done` with the
// texts of all nodes in node order at the end (WorkerEvent::LatencyDone).
struct BatchReport {
    Notify result;
    std::function<void(std::vector<std::string> texts)> done;
};
// How a current-node test reports: `still_wanted` tells whether its request is still the newest
// (latency_generation), `result` follows the value put into the slot (WM_APP + 4), and `failed`
// gets the error chain of a failed probe (it starts the clock-skew hint).
struct CurrentReport {
    std::function<bool()> still_wanted;
    Notify result;
    std::function<void(std::string chain)> failed;
};

// Probes every node, reporting each result as it arrives and all of them at the end.
void latency_batch_thread(std::vector<std::string> names, const BatchReport& report);
// Probes one node. A result that is stale by then, or arrives after the tunnel went down, is dropped.
void auto_latency_thread(std::string name, const CurrentReport& report);

// Start the two bodies detached; an error (logged) when no thread could be created.
[[nodiscard]] Result<> spawn_latency_batch_thread_with(std::vector<std::string> names, BatchReport report);
[[nodiscard]] Result<> spawn_auto_latency_thread_with(std::string name, CurrentReport report);
