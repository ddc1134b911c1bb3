#pragma once
// What a running tun inbound changes in the system around its adapter, and how it takes it back:
// the adapter's address, MTU and DNS server, the interface the core's own sockets are bound to, the
// routes of `autoSystemRoutingTable` and the filters of `autoSystemWfpBlockLeak`. The decisions
// are portable (plan_tun_system); the system calls go through a TunSystem, so the order and the
// undo of a failed step are the same on Windows, on the test bench and in the tests' fake.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tun_plan.h"

struct TunSystemPlan {
    TunAddressing addressing;
    std::uint32_t mtu = 1500;
    std::vector<std::uint32_t> dns;  // the adapter's DNS servers, IPv4 in host order
    bool bind_outbound = false;      // `autoOutboundsInterface` "auto"
    std::vector<TunRoute> routes;
    std::vector<WfpFilter> filters;
};
// From the tun inbound's `settings` and its MTU. Anything it cannot carry out in full is an error:
// a tunnel that runs without a route or filter it was asked for would leak silently.
[[nodiscard]] Result<TunSystemPlan> plan_tun_system(const Json& settings, std::uint32_t mtu);

// The adapter: Windows knows it by its LUID, the bench's Linux side by its name.
struct TunTarget {
    std::uint64_t luid = 0;
    std::string name;
};

// Filters that stay in force for as long as this object lives.
class TunFilters {
public:
    virtual ~TunFilters() = default;
};

// The system calls. The removing calls never fail: what is already gone (the adapter went first)
// is what they were to bring about.
class TunSystem {
public:
    virtual ~TunSystem() = default;
    [[nodiscard]] virtual Result<void> add_address(const TunTarget& t, const TunAddressing& a) = 0;
    virtual void remove_address(const TunTarget& t, const TunAddressing& a) = 0;
    [[nodiscard]] virtual Result<void> set_mtu(const TunTarget& t, std::uint32_t mtu) = 0;
    [[nodiscard]] virtual Result<void> set_dns(const TunTarget& t,
                                               const std::vector<std::uint32_t>& servers) = 0;
    virtual void clear_dns(const TunTarget& t) = 0;
    [[nodiscard]] virtual Result<std::vector<NetInterface>> interfaces() = 0;
    // The interface every outbound socket of the core is bound to from now on; none: unbound.
    virtual void bind_outbound(std::optional<std::uint32_t> interface_index) = 0;
    [[nodiscard]] virtual Result<void> add_route(const TunTarget& t, const TunRoute& r) = 0;
    virtual void remove_route(const TunTarget& t, const TunRoute& r) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<TunFilters>> add_filters(
        const TunTarget& t,
        const std::vector<WfpFilter>& filters) = 0;
};

// The changes of one plan, made in the order address, MTU, DNS, outbound interface, routes,
// filters. A step that fails takes back the ones before it; destroying the object takes back all
// of them in reverse order.
//
// With `follow`, the outbound interface is chosen again at that interval on a thread of its own,
// so that the core's new sockets leave by the network the machine has moved to (cable to Wi-Fi,
// one Wi-Fi to another). Then the TunSystem's `interfaces` and `bind_outbound` are also called
// from that thread, never at the same time as another call on it.
class TunSystemChanges {
public:
    [[nodiscard]] static Result<std::unique_ptr<TunSystemChanges>> apply(
        std::unique_ptr<TunSystem> system,
        TunTarget target,
        const TunSystemPlan& plan,
        std::optional<std::chrono::milliseconds> follow = std::nullopt);
    ~TunSystemChanges();
    TunSystemChanges(const TunSystemChanges&) = delete;
    TunSystemChanges& operator=(const TunSystemChanges&) = delete;
    // Takes everything back now; later calls do nothing.
    void undo();
    // The interface the core's sockets are bound to, when the plan asked for one.
    [[nodiscard]] std::optional<NetInterface> outbound() const;

private:
    explicit TunSystemChanges(std::unique_ptr<TunSystem> system) : system_(std::move(system)) {}
    void follow_network(std::uint64_t tun_luid, std::chrono::milliseconds every);
    void stop_following();

    std::unique_ptr<TunSystem> system_;
    std::vector<std::function<void()>> undo_;  // in the order the changes were made
    mutable std::mutex lock_;                  // outbound_ and stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<NetInterface> outbound_;
    std::thread follower_;
};

// The TunSystem of this platform, with `bind` as the way to bind the core's sockets; null where the
// platform has none (the native tree's adapter carries no packets and changes nothing). A build
// with test hooks under the bench's stand-in wintun.dll carries the steps out on the Linux side
// instead (KELPA_TUN_SYSTEM=linux-ip), since Wine has no calls for them.
[[nodiscard]] std::unique_ptr<TunSystem> make_platform_tun_system(
    std::function<void(std::optional<std::uint32_t>)> bind);
