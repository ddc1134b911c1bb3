// Winsock first: the IP Helper headers build on its types.
#include <winsock2.h>

#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <netioapi.h>

#include <map>
#include <memory>

#include "base/fs.h"
#include "base/win.h"
#include "base/winsock.h"
#include "tun_win.h"

namespace {

struct FreeMibTableFn {
    void operator()(void* table) const { FreeMibTable(table); }
};
template <typename T>
using UniqueMibTable = UniqueAny<T*, FreeMibTableFn>;

MIB_IPFORWARD_ROW2 route_row(std::uint64_t luid, const TunRoute& route) {
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid.Value = luid;
    row.DestinationPrefix.Prefix.si_family = AF_INET;
    row.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
    row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr = htonl(route.destination.address);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(route.destination.length);
    // On-link: a next hop of 0.0.0.0 sends the packets straight into the adapter.
    row.NextHop.si_family = AF_INET;
    row.NextHop.Ipv4.sin_family = AF_INET;
    row.Metric = route.metric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    return row;
}

}  // namespace

Result<void> add_tun_routes(std::uint64_t adapter_luid, const std::vector<TunRoute>& routes) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const MIB_IPFORWARD_ROW2 row = route_row(adapter_luid, routes[i]);
        const DWORD rc = CreateIpForwardEntry2(&row);
        if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
            remove_tun_routes(adapter_luid, std::vector<TunRoute>(routes.begin(), routes.begin() + i));
            return fail("cannot add the route " + ipv4_prefix_text(routes[i].destination) +
                        " through the adapter: " + system_error_text(rc));
        }
    }
    return {};
}

void remove_tun_routes(std::uint64_t adapter_luid, const std::vector<TunRoute>& routes) {
    for (const TunRoute& route : routes) {
        const MIB_IPFORWARD_ROW2 row = route_row(adapter_luid, route);
        (void)DeleteIpForwardEntry2(&row);
    }
}

Result<std::vector<NetInterface>> list_net_interfaces() {
    auto list = adapter_addresses(AF_INET,
                                  GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER);
    if (!list) {
        return fail("cannot list the network interfaces: " + list.error().full());
    }
    std::vector<NetInterface> out;
    std::map<std::uint64_t, std::size_t> by_luid;
    std::map<std::uint64_t, ULONG> interface_metric;
    for (auto* a = list->first(); a != nullptr; a = a->Next) {
        NetInterface i;
        i.index = a->IfIndex;
        i.luid = a->Luid.Value;
        i.name = a->FriendlyName != nullptr ? narrow(a->FriendlyName) : std::string();
        i.up = a->OperStatus == IfOperStatusUp;
        i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            if (u->Address.lpSockaddr != nullptr && u->Address.lpSockaddr->sa_family == AF_INET) {
                i.ipv4.push_back(
                    ntohl(reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr));
            }
        }
        interface_metric[i.luid] = a->Ipv4Metric;
        by_luid[i.luid] = out.size();
        out.push_back(std::move(i));
    }
    UniqueMibTable<MIB_IPFORWARD_TABLE2> owner;
    const DWORD rc = GetIpForwardTable2(AF_INET, owner.put());
    const MIB_IPFORWARD_TABLE2* table = owner.get();
    if (rc != NO_ERROR) {
        return fail("cannot read the routing table: " + system_error_text(rc));
    }
    for (ULONG r = 0; r < table->NumEntries; ++r) {
        const MIB_IPFORWARD_ROW2& row = table->Table[r];
        const auto it = by_luid.find(row.InterfaceLuid.Value);
        if (row.DestinationPrefix.PrefixLength != 0 || it == by_luid.end()) {
            continue;
        }
        // Windows ranks a route by its own metric plus its interface's.
        const std::uint32_t metric = row.Metric + interface_metric[row.InterfaceLuid.Value];
        auto& best = out[it->second].default_route_metric;
        if (!best || metric < *best) {
            best = metric;
        }
    }
    return out;
}
