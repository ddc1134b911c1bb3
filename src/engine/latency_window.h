#pragma once
// The window's side of the latency probes: the test of every node (the Test button) and the test of
// the current node after a connect, each on its own detached thread, reporting through mailboxes
// that live for the whole process and are emptied only by the window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/workers.h"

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

// Probes every node; each result goes to the queue with WM_APP + 7 as it arrives, and the texts of
// all nodes, in node order, end the batch as WorkerEvent::LatencyDone.
void latency_batch_thread(std::vector<std::string> names, WindowHandle window);
// Probes one node for the window's request `request` of latency_generation. A result that is stale
// by then, or arrives after the tunnel went down, is dropped; a failure starts the clock-skew hint.
void auto_latency_thread(std::string name, std::uint64_t request, WindowHandle window);

// Start the two bodies detached; false when no thread could be created (nothing was started).
[[nodiscard]] bool spawn_latency_batch_thread(std::vector<std::string> names, WindowHandle window);
[[nodiscard]] bool spawn_auto_latency_thread(std::string name, std::uint64_t request, WindowHandle window);
