// The native tree's adapter carries no packets, so nothing around it is changed.
#include "tun_system.h"

std::unique_ptr<TunSystem> make_platform_tun_system(std::function<void(std::optional<std::uint32_t>)>) {
    return nullptr;
}
