#include "ui/worker_events.h"

#include <mutex>
#include <utility>

namespace {

Slot<WorkerEvent> g_event;

std::mutex g_latency_generation_mutex;
std::uint64_t g_latency_generation = 0;

}  // namespace

void post_worker_event(WindowHandle window, WorkerEvent event) {
    (void)g_event.put(std::move(event));
    (void)post_app_message(window, kMsgWorkerEvent);
}

std::optional<WorkerEvent> take_worker_event() {
    return g_event.take();
}

std::uint64_t raise_latency_generation() {
    std::lock_guard lock(g_latency_generation_mutex);
    return ++g_latency_generation;
}

bool latency_generation_is(std::uint64_t value) {
    std::lock_guard lock(g_latency_generation_mutex);
    return g_latency_generation == value;
}
