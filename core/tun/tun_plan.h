#pragma once
// What the tun inbound sets up around the adapter, decided without Windows: the adapter's address
// and the stack's from `gateway`, the routes of `autoSystemRoutingTable`, the physical interface
// for the core's own sockets (`autoOutboundsInterface` "auto") and the filters of
// `autoSystemWfpBlockLeak`. The Win32 calls that carry them out are in the *_win.cpp files.
// Addresses are IPv4 in host order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct Ipv4Prefix {
    std::uint32_t address = 0;
    unsigned length = 0;
    bool operator==(const Ipv4Prefix&) const = default;
};
// "a.b.c.d/n", the address in the strict dotted form, n from 0 to 32.
[[nodiscard]] Result<Ipv4Prefix> parse_ipv4_prefix(std::string_view text);
[[nodiscard]] std::string ipv4_prefix_text(const Ipv4Prefix& p);

struct TunAddressing {
    std::uint32_t adapter_address = 0;  // Windows' end of the adapter
    unsigned prefix_length = 0;
    std::uint32_t stack_address = 0;  // the stack's end: the other host of that network
};
// From the first entry of `gateway`, which must name a host of a network that has room for two.
[[nodiscard]] Result<TunAddressing> tun_addressing(const std::vector<std::string>& gateway);

// A route through the adapter. On-link: the adapter is a point-to-point link, so there is no
// next hop; the /1 pair covers every address while staying more specific than the default route,
// which is left alone and still serves the core's own sockets.
struct TunRoute {
    Ipv4Prefix destination;
    std::uint32_t metric = 0;
};
[[nodiscard]] Result<std::vector<TunRoute>> tun_routes(const std::vector<std::string>& table);

// One network interface as the system lists it.
struct NetInterface {
    std::uint32_t index = 0;
    std::uint64_t luid = 0;
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<std::uint32_t> ipv4;
    // Lowest metric of its IPv4 default routes, the interface's own metric added; none without one.
    std::optional<std::uint32_t> default_route_metric;
};
// The interface the core's own sockets are bound to, so they leave by the physical network and
// never loop into the tunnel: the one that carries the best IPv4 default route, the adapter
// itself, loopback and interfaces that are down or have no IPv4 address left aside.
[[nodiscard]] Result<NetInterface> choose_outbound_interface(const std::vector<NetInterface>& interfaces,
                                                             std::uint64_t tun_luid);

enum class WfpLayer { ConnectV4, ConnectV6, RecvAcceptV4, RecvAcceptV6 };
enum class WfpAction { Permit, Block };
struct Ipv6Prefix {
    std::array<std::uint8_t, 16> address{};
    std::uint8_t length = 0;
    bool operator==(const Ipv6Prefix&) const = default;
};
struct WfpFilter {
    std::string name;
    WfpLayer layer = WfpLayer::ConnectV4;
    WfpAction action = WfpAction::Block;
    std::uint8_t weight = 0;               // within our sublayer; higher wins
    bool own_program = false;              // only traffic of the core's own program
    bool tun_interface = false;            // only traffic through the adapter
    std::optional<std::uint8_t> protocol;  // IPPROTO_TCP / IPPROTO_UDP
    std::optional<std::uint16_t> remote_port;
    std::optional<Ipv6Prefix> remote_v6;  // only traffic to addresses of this IPv6 network
};
struct WfpPlan {
    std::vector<WfpFilter> filters;
    std::vector<std::string> not_planned;  // names of `autoSystemWfpBlockLeak` with no filters here
};
// "dns": DNS (port 53, UDP and TCP, IPv4 and IPv6) may leave only through the adapter, or from
// the core's own program, whose DNS client reaches its resolvers directly by design.
// "misconfigtun": the adapter is set up for IPv4 alone, so IPv6 would go around the tunnel by the
// physical network; IPv6 connections in either direction are blocked except loopback, link-local
// (the local network's own plumbing) and the core's own program (it may reach a node by IPv6).
[[nodiscard]] WfpPlan wfp_plan(const std::vector<std::string>& block_leak);
