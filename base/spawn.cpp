#include "base/spawn.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"

namespace {
#ifdef KELPA_TEST_HOOKS
std::atomic<int> g_failing{0};
#endif
}  // namespace

Result<> spawn_detached(std::string_view name, std::function<void()> body) {
    std::string why;
    try {
#ifdef KELPA_TEST_HOOKS
        if (g_failing.load() > 0) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
#endif
        std::thread([body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                // A worker's body reports its own failures; what escapes (out of memory) must not
                // end the process from a detached thread.
            }
        }).detach();
        return {};
    } catch (const std::system_error& e) {
        why = e.what();
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    }
    log_line(kError, "thread " + std::string(name) + " not started: " + why);
    return fail(Error("thread " + std::string(name) + " not started: " + why));
}

#ifdef KELPA_TEST_HOOKS
ScopedSpawnFailure::ScopedSpawnFailure() {
    ++g_failing;
}
ScopedSpawnFailure::~ScopedSpawnFailure() {
    --g_failing;
}
#endif
