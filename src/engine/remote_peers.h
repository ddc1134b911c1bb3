#pragma once
// Keeping the peers of running remote-desktop programs out of the tunnel.
//
// The peers are the IPv4 addresses that those programs talk to: the remote ends of their established
// TCP connections and the addresses their UDP ports exchange packets with on the physical adapter.
// The user records them; each connect then adds one host route per address through the physical
// default gateway, and the engine deletes those routes again when the run ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

// ---- What the engine, the settings window and the command line call (Windows tree) ----

// The peers of the running remote-desktop programs, ascending, without duplicates. Blocks for about
// 1.5 s while UDP traffic is observed. No remote-desktop program is an empty list, not an error.
[[nodiscard]] Result<std::vector<Ipv4>> collect_remote_peers();
// The next hop of the default route with the lowest metric.
[[nodiscard]] Result<Ipv4> default_gateway();
// One host route per address through the default gateway. A `route` that cannot be started fails the
// call, after the routes added so far were deleted again.
[[nodiscard]] Result<> add_exclusion_routes(const std::vector<Ipv4>& peers);
// Deletes the host routes of these addresses (none for the ranges that never get one); never fails.
void delete_exclusion_routes(const std::vector<Ipv4>& peers);

// ---- The recorded peers, kept for the life of the process ----

// Replaces the recorded list (settings window, `--cli connect remote`).
void set_remote_peers(std::vector<Ipv4> peers);
// A copy of the recorded list, taken by each connect.
[[nodiscard]] std::vector<Ipv4> remembered_peers();
// Empties the recorded list (disconnect).
void clear_remote_peers();

// ---- Decisions, kept apart from the system for tests ----

// Whether a process image file name is one of the remote-desktop programs.
[[nodiscard]] bool is_remote_desktop_image(std::string_view image_name);

enum class TcpPeerVerdict { Kept, Dropped, Private };
// The remote end of an established TCP connection: unusable and private addresses are dropped, and
// private ones are counted for the log.
[[nodiscard]] TcpPeerVerdict tcp_peer_verdict(const Ipv4& a);
// An address captured from UDP traffic; broadcast, multicast, private and local addresses are dropped.
[[nodiscard]] bool udp_peer_kept(const Ipv4& a);
// Whether an address gets no host route: the unspecified, loopback and private ranges.
[[nodiscard]] bool host_route_skipped(const Ipv4& a);

// An IPv4 address or port as Windows' IP Helper tables store it: network byte order in memory.
[[nodiscard]] Ipv4 ipv4_from_table(std::uint32_t stored);
[[nodiscard]] std::uint32_t ipv4_to_table(const Ipv4& a);
[[nodiscard]] std::uint16_t port_from_table(std::uint32_t stored);

// The fetching loop shared by the IP Helper owner tables. `call` gets a buffer (null with size 0 for
// the size query) and its size, updates the size when the buffer is too small, and answers the
// system's code.
using TableCall = std::function<std::uint32_t(void* buffer, std::uint32_t* size)>;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
[[nodiscard]] Result<std::vector<std::uint8_t>> query_table(const TableCall& call);

struct ForwardRow {
    Ipv4 destination;
    Ipv4 mask;
    Ipv4 next_hop;
    std::uint32_t metric;
};
// The default route (destination and mask 0.0.0.0, a next hop) with the lowest metric; the earlier
// row on a tie.
[[nodiscard]] std::optional<Ipv4> choose_default_gateway(const std::vector<ForwardRow>& rows);

// The first address of the physical adapter that can be bound for the UDP observation.
[[nodiscard]] std::optional<Ipv4> first_usable_ipv4(const std::vector<Ipv4>& addresses);
// The peer an observed IPv4 packet shows: the other end of a UDP datagram sent from or to one of the
// remote-desktop programs' ports at the local address. Anything else gives nothing.
[[nodiscard]] std::optional<Ipv4> captured_udp_peer(std::span<const std::uint8_t> packet,
                                                    const Ipv4& local,
                                                    const std::set<std::uint16_t>& ports);

[[nodiscard]] std::vector<std::string> route_add_args(const Ipv4& peer, const Ipv4& gateway);
[[nodiscard]] std::vector<std::string> route_delete_args(const Ipv4& peer);

// ---- The system behind the operations, replaceable in tests ----

struct ProcessImage {
    std::uint32_t pid;
    std::string image;  // the file name of the process image
};
struct TcpOwnerRow {
    std::uint32_t state;  // 5 is established
    Ipv4 remote;
    std::uint32_t pid;
};
struct Tcp6OwnerRow {
    std::uint32_t state;
    bool remote_nonzero;
    std::uint32_t pid;
};
struct UdpOwnerRow {
    std::uint16_t local_port;  // host order
    std::uint32_t pid;
};
inline constexpr std::uint32_t kTcpEstablished = 5;

class PeerSource {
public:
    virtual ~PeerSource() = default;
    // Errors carry the system's own text.
    [[nodiscard]] virtual Result<std::vector<ProcessImage>> processes() = 0;
    [[nodiscard]] virtual Result<std::vector<TcpOwnerRow>> tcp4_table() = 0;
    [[nodiscard]] virtual Result<std::vector<UdpOwnerRow>> udp4_table() = 0;
    [[nodiscard]] virtual Result<std::vector<Tcp6OwnerRow>> tcp6_table() = 0;
    [[nodiscard]] virtual Result<std::vector<UdpOwnerRow>> udp6_table() = 0;
    // Observes the physical adapter's traffic for about 1.5 s; the addresses that exchanged UDP
    // packets with these local ports.
    [[nodiscard]] virtual Result<std::set<Ipv4>> observe_udp(const std::set<std::uint16_t>& ports) = 0;
};

class RouteSystem {
public:
    virtual ~RouteSystem() = default;
    [[nodiscard]] virtual Result<Ipv4> default_gateway() = 0;
    // Runs `route` with these arguments and waits for it: its exit code, or an error when it cannot
    // be started.
    [[nodiscard]] virtual Result<std::uint32_t> run_route(const std::vector<std::string>& args) = 0;
};

// The real system behind the operations above (Windows tree).
[[nodiscard]] PeerSource& system_peer_source();
[[nodiscard]] RouteSystem& system_route_system();

[[nodiscard]] Result<std::vector<Ipv4>> collect_remote_peers_from(PeerSource& source);
[[nodiscard]] Result<> add_exclusion_routes_with(RouteSystem& system, const std::vector<Ipv4>& peers);
void delete_exclusion_routes_with(RouteSystem& system, const std::vector<Ipv4>& peers);
