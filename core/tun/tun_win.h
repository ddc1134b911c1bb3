#pragma once
// The Win32 side of what the tun inbound changes in the system: routes through the adapter, the
// interface list for the core's own sockets, and the WFP filters. Windows only; the decisions
// themselves are in tun_plan.h.
// Winsock before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tun_plan.h"

// Adds the routes through the adapter; when one fails, those added before it are removed again.
[[nodiscard]] Result<void> add_tun_routes(std::uint64_t adapter_luid, const std::vector<TunRoute>& routes);
// Removes them again; a route already gone (the adapter went first) is no error.
void remove_tun_routes(std::uint64_t adapter_luid, const std::vector<TunRoute>& routes);

// Every interface with its IPv4 addresses and IPv4 default routes, for choose_outbound_interface.
[[nodiscard]] Result<std::vector<NetInterface>> list_net_interfaces();

// Sends a socket's traffic out by that interface whatever the routing table says, so the core's
// own connections cannot fall into the /1 routes of the tunnel.
[[nodiscard]] Result<void> bind_to_interface(SOCKET socket, bool ipv6, std::uint32_t interface_index);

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
