#include "engine/latency_window.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "engine/latency.h"

namespace {

std::mutex g_current_mutex;
std::optional<NodeLatency> g_current;

std::mutex g_queue_mutex;
std::vector<NodeLatency> g_queue;

std::string success_line(std::string_view prefix, const std::string& name, std::uint32_t ms) {
    return std::string(prefix) + name + " raw_ms=" + std::to_string(ms) + " show=" + latency_show_text(ms);
}

}  // namespace

void put_current_latency(NodeLatency value) {
    std::lock_guard lock(g_current_mutex);
    g_current = std::move(value);
}

std::optional<NodeLatency> take_current_latency() {
    std::lock_guard lock(g_current_mutex);
    return std::exchange(g_current, std::nullopt);
}

void append_batch_latency(NodeLatency value) {
    std::lock_guard lock(g_queue_mutex);
    g_queue.push_back(std::move(value));
}

std::vector<NodeLatency> take_batch_latencies() {
    std::lock_guard lock(g_queue_mutex);
    return std::exchange(g_queue, {});
}

void clear_batch_latencies() {
    std::lock_guard lock(g_queue_mutex);
    g_queue.clear();
}

void latency_batch_thread(std::vector<std::string> names, WindowHandle window) {
    try {
        const auto start = std::chrono::steady_clock::now();
        auto results = run_latency_batch(
            names, active_node_prober(), [&](const std::string& name, const Result<std::uint32_t>& r) {
                std::string text;
                if (r) {
                    log_line(kInfo, success_line("latency ", name, *r));
                    text = latency_show_text(*r);
                } else {
                    log_line(kInfo, "latency " + name + " timeout " + r.error().full());
                    text = latency_timeout_word();
                }
                append_batch_latency({name, std::move(text)});
                (void)post_app_message(window, kMsgBatchLatency);
            });
        WorkerEvent::LatencyDone done;
        done.texts.reserve(results.size());
        for (const auto& r : results) {
            done.texts.push_back(latency_text(r));
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log_line(kInfo, "latency batch nodes=" + std::to_string(names.size()) +
                            " ms=" + std::to_string(elapsed.count()));
        post_worker_event(window, WorkerEvent{std::move(done)});
    } catch (...) {
        // Out of memory: nothing sensible is left to report, and a detached thread must not throw.
    }
}

void auto_latency_thread(std::string name, std::uint64_t request, WindowHandle window) {
    try {
        const Result<std::uint32_t> r = active_node_prober()(name);
        // The two checks take their locks one after the other, never together.
        if (!latency_generation_is(request) || !engine_connected_for_latency()) {
            return;
        }
        if (r) {
            log_line(kInfo, success_line("auto latency ", name, *r));
            put_current_latency({name, latency_show_text(*r)});
            (void)post_app_message(window, kMsgCurrentLatency);
        } else {
            const std::string chain = r.error().full();
            log_line(kInfo, "auto latency " + name + " failed " + chain);
            start_time_tip(window, chain);
        }
    } catch (...) {
        // Out of memory: the node keeps its old text.
    }
}

bool spawn_latency_batch_thread(std::vector<std::string> names, WindowHandle window) {
    try {
        std::thread(latency_batch_thread, std::move(names), window).detach();
        return true;
    } catch (...) {
        return false;
    }
}

bool spawn_auto_latency_thread(std::string name, std::uint64_t request, WindowHandle window) {
    try {
        std::thread(auto_latency_thread, std::move(name), request, window).detach();
        return true;
    } catch (...) {
        return false;
    }
}
