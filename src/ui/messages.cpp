/*
 * Posts the program's private messages to a window, or wraps such a post in a callable for a
 * worker. Test builds can divert the posts into a list shared under one mutex.
 */
#include "ui/messages.h"

#include <mutex>

namespace {
#ifdef KELPA_TEST_HOOKS
std::mutex g_recorder_mutex;
bool g_recording = false;
std::vector<ScopedPostRecorder::Post> g_posts;
#endif
}  // namespace

bool post_app_message(WindowHandle window, unsigned message) {
#ifdef KELPA_TEST_HOOKS
    {
        // The inner block releases the lock before the platform's post is made.
        std::lock_guard lock(g_recorder_mutex);
        if (g_recording) {
            g_posts.push_back({window, message});
            return window != nullptr;
        }
    }
#endif
    return window != nullptr && platform_post_app_message(window, message);
}

Notify notify_window(WindowHandle window, unsigned message) {
    return [window, message] { return post_app_message(window, message); };
}

#ifdef KELPA_TEST_HOOKS
ScopedPostRecorder::ScopedPostRecorder() {
    std::lock_guard lock(g_recorder_mutex);
    g_recording = true;
    // Recording starts from an empty list, so posts of an earlier recorder are not counted.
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
