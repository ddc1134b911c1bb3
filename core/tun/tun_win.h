#pragma once
// The Win32 side of what the tun inbound changes in the system: routes through the adapter, the
// interface list for the core's own sockets, and the WFP filters. Windows only; the decisions
// themselves are in tun_plan.h.
// Winsock before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tun_plan.h"
#include "tun_system.h"

// The adapter's IPv4 address and prefix; removing an address already gone is no error.
[[nodiscard]] Result<void> add_tun_address(std::uint64_t adapter_luid, const TunAddressing& a);
void remove_tun_address(std::uint64_t adapter_luid, const TunAddressing& a);
// The adapter's IPv4 MTU, and an interface metric of 1, so the system asks the adapter's DNS server
// before the physical network's.
[[nodiscard]] Result<void> set_tun_mtu(std::uint64_t adapter_luid, std::uint32_t mtu);
// The adapter's DNS servers (IPv4, host order); clearing leaves it with none.
[[nodiscard]] Result<void> set_tun_dns(std::uint64_t adapter_luid, const std::vector<std::uint32_t>& servers);
void clear_tun_dns(std::uint64_t adapter_luid);

// Adds the routes through the adapter; when one fails, those added before it are removed again.
[[nodiscard]] Result<void> add_tun_routes(std::uint64_t adapter_luid, const std::vector<TunRoute>& routes);
// Removes them again; a route already gone (the adapter went first) is no error.
void remove_tun_routes(std::uint64_t adapter_luid, const std::vector<TunRoute>& routes);

// Every interface with its IPv4 addresses and IPv4 default routes, for choose_outbound_interface.
[[nodiscard]] Result<std::vector<NetInterface>> list_net_interfaces();

// The filters of a WfpPlan, held in a dynamic WFP session: Windows removes them when the session
// closes, also when the process dies, so nothing stays behind.
class WfpSession {
public:
    [[nodiscard]] static Result<WfpSession> open(const std::vector<WfpFilter>& filters,
                                                 std::uint64_t adapter_luid,
                                                 const std::wstring& program_path);
    WfpSession(WfpSession&& other) noexcept;
    WfpSession& operator=(WfpSession&& other) noexcept;
    WfpSession(const WfpSession&) = delete;
    WfpSession& operator=(const WfpSession&) = delete;
    ~WfpSession();

private:
    explicit WfpSession(HANDLE engine) : engine_(engine) {}
    HANDLE engine_ = nullptr;
};

#ifdef KELPA_TEST_HOOKS
// The test bench's TunSystem: Wine has none of the calls above but the interface list and socket
// binding, so the address, MTU and routes are made on the Linux side with /usr/sbin/ip, which
// Wine starts as Z:\usr\sbin\ip. The Linux side has no filtering engine and takes its resolver
// from the namespace's resolv.conf, so the DNS server and the filters are left out here.
[[nodiscard]] std::unique_ptr<TunSystem> make_bench_tun_system(
    std::function<void(std::optional<std::uint32_t>)> bind);
#endif
