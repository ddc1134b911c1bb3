#pragma once
// Memory a flood of connections leaves behind. The allocators keep what the connections freed for
// later use and give the system back only part of it (glibc's arenas only at their top, below
// whatever small block still lives there), so one burst would hold the process at its peak for
// good. The relays count themselves here; once the open connections have fallen well below their
// peak, the core asks the allocator to hand back what it holds free.
#include <atomic>
#include <cstddef>

namespace kcore {

class ConnectionGauge {
public:
    // So many fewer open connections than at the peak make a return worth its cost: each held at
    // least two relay buffers of 64 KiB, and a steady load that comes and goes by less never pays
    // for memory it must fault in again.
    static constexpr std::size_t kDrained = 64;

    void opened();
    void closed();
    // Whether the open connections have fallen by kDrained or more since the peak; if so, the peak
    // starts again from what is open now.
    [[nodiscard]] bool drained();
    // Counts one return of memory, for tests to see.
    void returned() { returns_.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] std::size_t open() const { return open_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t returns() const { return returns_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::size_t> returns_{0};
};

// The process's one gauge: a core runs once per process.
[[nodiscard]] ConnectionGauge& connection_gauge();

}  // namespace kcore
