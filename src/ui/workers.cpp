#include "ui/workers.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace {

std::mutex g_event_mutex;
std::optional<WorkerEvent> g_event;

std::mutex g_latency_generation_mutex;
std::uint64_t g_latency_generation = 0;

std::atomic<TimeTipSpawner> g_time_tip_spawner{nullptr};

#ifdef KELPA_TEST_HOOKS
std::mutex g_recorder_mutex;
bool g_recording = false;
std::vector<ScopedPostRecorder::Post> g_posts;
#endif

}  // namespace

bool post_app_message(WindowHandle window, unsigned message) {
#ifdef KELPA_TEST_HOOKS
    {
        std::lock_guard lock(g_recorder_mutex);
        if (g_recording) {
            g_posts.push_back({window, message});
            return window != nullptr;
        }
    }
#endif
    return window != nullptr && platform_post_app_message(window, message);
}

void post_worker_event(WindowHandle window, WorkerEvent event) {
    {
        std::lock_guard lock(g_event_mutex);
        g_event = std::move(event);
    }
    (void)post_app_message(window, kMsgWorkerEvent);
}

std::optional<WorkerEvent> take_worker_event() {
    std::lock_guard lock(g_event_mutex);
    return std::exchange(g_event, std::nullopt);
}

std::uint64_t raise_latency_generation() {
    std::lock_guard lock(g_latency_generation_mutex);
    return ++g_latency_generation;
}

bool latency_generation_is(std::uint64_t value) {
    std::lock_guard lock(g_latency_generation_mutex);
    return g_latency_generation == value;
}

void set_time_tip_spawner(TimeTipSpawner spawner) {
    g_time_tip_spawner.store(spawner);
}

void start_time_tip(WindowHandle window, std::optional<std::string> text) {
    if (TimeTipSpawner spawner = g_time_tip_spawner.load()) {
        spawner(window, std::move(text));
    }
}

#ifdef KELPA_TEST_HOOKS
ScopedPostRecorder::ScopedPostRecorder() {
    std::lock_guard lock(g_recorder_mutex);
    g_recording = true;
    g_posts.clear();
}

ScopedPostRecorder::~ScopedPostRecorder() {
    std::lock_guard lock(g_recorder_mutex);
    g_recording = false;
    g_posts.clear();
}

std::vector<ScopedPostRecorder::Post> ScopedPostRecorder::posts() const {
    std::lock_guard lock(g_recorder_mutex);
    return g_posts;
}

std::size_t ScopedPostRecorder::count(unsigned message) const {
    std::lock_guard lock(g_recorder_mutex);
    std::size_t n = 0;
    for (const auto& p : g_posts) {
        n += p.message == message ? 1 : 0;
    }
    return n;
}
#endif
