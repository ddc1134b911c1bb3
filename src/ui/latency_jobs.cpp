/*
 * Starts the latency tests on worker threads, giving each a report object whose callbacks reach
 * the window only through posted messages and events. The callbacks capture the window handle by
 * value, so they stay usable after the starting function has returned.
 */
#include "ui/latency_jobs.h"

#include <utility>

#include "net/timetip.h"
#include "ui/worker_events.h"

BatchReport window_batch_report(WindowHandle window) {
    return {notify_window(window, kMsgBatchLatency), [window](std::vector<std::string> texts) {
                post_worker_event(window, WorkerEvent{WorkerEvent::LatencyDone{std::move(texts)}});
            }};
}

CurrentReport window_current_report(std::uint64_t request, WindowHandle window) {
    // Captures the request number, so the worker can ask later whether its test is still the
    // current one.
    return {[request] { return latency_generation_is(request); }, notify_window(window, kMsgCurrentLatency),
            [window](std::string chain) {
                spawn_time_tip(notify_window(window, kMsgTimeTip), std::move(chain));
            }};
}

Result<> spawn_latency_batch_thread(std::vector<std::string> names, WindowHandle window) {
    return spawn_latency_batch_thread_with(std::move(names), window_batch_report(window));
}

Result<> spawn_auto_latency_thread(std::string name, std::uint64_t request, WindowHandle window) {
    return spawn_auto_latency_thread_with(std::move(name), window_current_report(request, window));
}
