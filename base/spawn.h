#pragma once
// The program's one way to start a worker thread. A thread that cannot be created (the system is out
// of threads or memory) never ends the process: the failure is logged as ERROR with the thread's name
// and returned, and the caller reports it the way its feature does.
#include <functional>
#include <string_view>

#include "base/error.h"

[[nodiscard]] Result<> spawn_detached(std::string_view name, std::function<void()> body);

#ifdef KELPA_TEST_HOOKS
// Tests only: while the object lives, every spawn fails as the system would.
class ScopedSpawnFailure {
public:
    ScopedSpawnFailure();
    ~ScopedSpawnFailure();
    ScopedSpawnFailure(const ScopedSpawnFailure&) = delete;
    ScopedSpawnFailure& operator=(const ScopedSpawnFailure&) = delete;
};
#endif
