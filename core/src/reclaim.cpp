#include "reclaim.h"

namespace kcore {

void ConnectionGauge::opened() {
    const std::size_t now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void ConnectionGauge::closed() {
    open_.fetch_sub(1, std::memory_order_relaxed);
}

bool ConnectionGauge::drained() {
    const std::size_t now = open_.load(std::memory_order_relaxed);
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (peak >= now + kDrained) {
        if (peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

ConnectionGauge& connection_gauge() {
    static ConnectionGauge gauge;  // trivially destroyed: counting after exit starts is harmless
    return gauge;
}

}  // namespace kcore
