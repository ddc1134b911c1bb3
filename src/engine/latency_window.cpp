#include "engine/latency_window.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/spawn.h"
#include "engine/latency.h"

namespace {

Slot<NodeLatency> g_current;
Queue<NodeLatency> g_queue;

std::string success_line(std::string_view prefix, const std::string& name, std::uint32_t ms) {
    return std::string(prefix) + name + " raw_ms=" + std::to_string(ms) + " show=" + latency_show_text(ms);
}

}  // namespace

void put_current_latency(NodeLatency value) {
    (void)g_current.put(std::move(value));
}

std::optional<NodeLatency> take_current_latency() {
    return g_current.take();
}

void append_batch_latency(NodeLatency value) {
    g_queue.push(std::move(value));
}

std::vector<NodeLatency> take_batch_latencies() {
    return g_queue.take_all();
}

void clear_batch_latencies() {
    g_queue.clear();
}

void latency_batch_thread(std::vector<std::string> names, const BatchReport& report) {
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
                if (report.result) {
                    (void)report.result();
                }
            });
        std::vector<std::string> texts;
        texts.reserve(results.size());
        for (const auto& r : results) {
            texts.push_back(latency_text(r));
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log_line(kInfo, "latency batch nodes=" + std::to_string(names.size()) +
                            " ms=" + std::to_string(elapsed.count()));
        if (report.done) {
            report.done(std::move(texts));
        }
    } catch (...) {
        // Out of memory: nothing sensible is left to report, and a detached thread must not throw.
    }
}

void auto_latency_thread(std::string name, const CurrentReport& report) {
    try {
        const Result<std::uint32_t> r = active_node_prober()(name);
        // The two checks take their locks one after the other, never together.
        if ((report.still_wanted && !report.still_wanted()) || !engine_connected_for_latency()) {
            return;
        }
        if (r) {
            log_line(kInfo, success_line("auto latency ", name, *r));
            put_current_latency({name, latency_show_text(*r)});
            if (report.result) {
                (void)report.result();
            }
        } else {
            const std::string chain = r.error().full();
            log_line(kInfo, "auto latency " + name + " failed " + chain);
            if (report.failed) {
                report.failed(chain);
            }
        }
    } catch (...) {
        // Out of memory: the node keeps its old text.
    }
}

Result<> spawn_latency_batch_thread_with(std::vector<std::string> names, BatchReport report) {
    return spawn_detached("latency batch", [names = std::move(names), report = std::move(report)]() mutable {
        latency_batch_thread(std::move(names), report);
    });
}

Result<> spawn_auto_latency_thread_with(std::string name, CurrentReport report) {
    return spawn_detached("current latency", [name = std::move(name), report = std::move(report)]() mutable {
        auto_latency_thread(std::move(name), report);
    });
}
