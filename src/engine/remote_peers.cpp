#include "engine/remote_peers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"

namespace {

std::mutex g_peers_mutex;
std::vector<Ipv4> g_peers;

constexpr std::array<std::string_view, 10> kRemoteDesktopImages = {
    "todesk.exe",
    "awesun.exe",
    "anydesk.exe",
    "awesun_guard.exe",
    "todesk_service.exe",
    "todesk_session.exe",
    "sunloginclient.exe",
    "sunloginclient_x64.exe",
    "ultraviewer_desktop.exe",
    "ultraviewer_service.exe",
};

bool is_unspecified(const Ipv4& a) {
    return a == Ipv4{0, 0, 0, 0};
}
bool is_loopback(const Ipv4& a) {
    return a[0] == 127;
}
bool is_multicast(const Ipv4& a) {
    return a[0] >= 224 && a[0] <= 239;
}
bool is_broadcast(const Ipv4& a) {
    return a == Ipv4{255, 255, 255, 255};
}
bool is_private(const Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

std::string joined_addresses(const std::vector<Ipv4>& list) {
    std::string out;
    for (const Ipv4& a : list) {
        if (!out.empty()) {
            out += ',';
        }
        out += ipv4_text(a);
    }
    return out;
}

struct CollectCounts {
    std::size_t procs = 0;
    std::size_t tcp = 0;
    std::size_t udp_ports = 0;
    std::size_t udp = 0;
    std::size_t ipv6_tcp = 0;
    std::size_t ipv6_udp = 0;
    std::size_t private_peers = 0;

    [[nodiscard]] std::string fields() const {
        return "procs=" + std::to_string(procs) + " tcp=" + std::to_string(tcp) +
               " udp_ports=" + std::to_string(udp_ports) + " udp=" + std::to_string(udp) +
               " ipv6_tcp=" + std::to_string(ipv6_tcp) + " ipv6_udp=" + std::to_string(ipv6_udp) +
               " private=" + std::to_string(private_peers);
    }
};

}  // namespace

void set_remote_peers(std::vector<Ipv4> peers) {
    std::lock_guard lock(g_peers_mutex);
    g_peers = std::move(peers);
}

std::vector<Ipv4> remembered_peers() {
    std::lock_guard lock(g_peers_mutex);
    return g_peers;
}

void clear_remote_peers() {
    std::lock_guard lock(g_peers_mutex);
    g_peers.clear();
}

bool is_remote_desktop_image(std::string_view image_name) {
    const std::string lower = ascii_lowercase(image_name);
    return std::ranges::find(kRemoteDesktopImages, std::string_view(lower)) != kRemoteDesktopImages.end();
}

TcpPeerVerdict tcp_peer_verdict(const Ipv4& a) {
    if (is_unspecified(a) || is_loopback(a) || is_multicast(a)) {
        return TcpPeerVerdict::Dropped;
    }
    if (is_private(a)) {
        return TcpPeerVerdict::Private;
    }
    return TcpPeerVerdict::Kept;
}

bool udp_peer_kept(const Ipv4& a) {
    return !(is_unspecified(a) || is_loopback(a) || is_multicast(a) || is_broadcast(a) || is_private(a));
}

bool host_route_skipped(const Ipv4& a) {
    return is_unspecified(a) || is_loopback(a) || is_private(a);
}

Ipv4 ipv4_from_table(std::uint32_t stored) {
    Ipv4 a{};
    std::memcpy(a.data(), &stored, a.size());
    return a;
}

std::uint32_t ipv4_to_table(const Ipv4& a) {
    std::uint32_t stored = 0;
    std::memcpy(&stored, a.data(), a.size());
    return stored;
}

std::uint16_t port_from_table(std::uint32_t stored) {
    // The port's two bytes come first in memory, high byte first.
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &stored, bytes.size());
    return be16(bytes, 0);
}

Result<std::vector<std::uint8_t>> query_table(const TableCall& call) {
    std::uint32_t size = 0;
    std::uint32_t code = call(nullptr, &size);
    if (code != 0 && code != kInsufficientBuffer) {
        return fail("table query failed: " + std::to_string(code));
    }
    // The table may grow between the calls; each answer reports the size it needs now.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<std::uint8_t> buf(std::max<std::uint32_t>(size, 1));
        std::uint32_t given = static_cast<std::uint32_t>(buf.size());
        code = call(buf.data(), &given);
        if (code == 0) {
            return buf;
        }
        if (code != kInsufficientBuffer) {
            return fail("table query failed: " + std::to_string(code));
        }
        size = given;
    }
    return fail("table query retry exhausted");
}

std::optional<Ipv4> choose_default_gateway(const std::vector<ForwardRow>& rows) {
    const ForwardRow* best = nullptr;
    for (const ForwardRow& r : rows) {
        if (!is_unspecified(r.destination) || !is_unspecified(r.mask) || is_unspecified(r.next_hop)) {
            continue;
        }
        if (best == nullptr || r.metric < best->metric) {
            best = &r;
        }
    }
    return best == nullptr ? std::nullopt : std::optional<Ipv4>(best->next_hop);
}

std::optional<Ipv4> first_usable_ipv4(const std::vector<Ipv4>& addresses) {
    for (const Ipv4& a : addresses) {
        if (!is_unspecified(a) && !is_loopback(a)) {
            return a;
        }
    }
    return std::nullopt;
}

std::optional<Ipv4> captured_udp_peer(std::span<const std::uint8_t> packet,
                                      const Ipv4& local,
                                      const std::set<std::uint16_t>& ports) {
    if (packet.size() < 28 || (packet[0] >> 4) != 4) {
        return std::nullopt;
    }
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (header < 20 || packet.size() < header + 8 || packet[9] != 17) {
        return std::nullopt;
    }
    // Only a first fragment carries the UDP header; the flag bits (don't fragment, more fragments)
    // do not matter.
    const unsigned fragment_offset = ((packet[6] & 0x1fu) << 8) | packet[7];
    if (fragment_offset != 0) {
        return std::nullopt;
    }
    const Ipv4 source{packet[12], packet[13], packet[14], packet[15]};
    const Ipv4 destination{packet[16], packet[17], packet[18], packet[19]};
    const std::uint16_t source_port = be16(packet, header);
    const std::uint16_t destination_port = be16(packet, header + 2);
    if (source == local && ports.contains(source_port)) {
        return destination;
    }
    if (destination == local && ports.contains(destination_port)) {
        return source;
    }
    return std::nullopt;
}

std::vector<std::string> route_add_args(const Ipv4& peer, const Ipv4& gateway) {
    return {"add", ipv4_text(peer), "mask", "255.255.255.255", ipv4_text(gateway), "metric", "1"};
}

std::vector<std::string> route_delete_args(const Ipv4& peer) {
    return {"delete", ipv4_text(peer), "mask", "255.255.255.255"};
}

Result<std::vector<Ipv4>> collect_remote_peers_from(PeerSource& source) {
    auto processes = source.processes();
    if (!processes) {
        log_line(kError, "CreateToolhelp32Snapshot failed: " + processes.error().full());
        return fail("无法读取远程连接");
    }
    std::set<std::uint32_t> pids;
    for (const ProcessImage& p : *processes) {
        if (is_remote_desktop_image(p.image)) {
            pids.insert(p.pid);
        }
    }
    if (pids.empty()) {
        log_line(kInfo, "remote peers empty: no matching process");
        return std::vector<Ipv4>{};
    }
    CollectCounts counts;
    counts.procs = pids.size();
    std::set<Ipv4> peers;

    auto tcp = source.tcp4_table();
    if (!tcp) {
        return fail(std::move(tcp.error()).context("无法读取远程连接"));
    }
    for (const TcpOwnerRow& row : *tcp) {
        if (row.state != kTcpEstablished || !pids.contains(row.pid)) {
            continue;
        }
        switch (tcp_peer_verdict(row.remote)) {
        case TcpPeerVerdict::Kept:
            if (peers.insert(row.remote).second) {
                ++counts.tcp;
            }
            break;
        case TcpPeerVerdict::Private:
            ++counts.private_peers;
            break;
        case TcpPeerVerdict::Dropped:
            break;
        }
    }

    std::set<std::uint16_t> ports;
    if (auto udp = source.udp4_table(); udp) {
        for (const UdpOwnerRow& row : *udp) {
            if (pids.contains(row.pid)) {
                ports.insert(row.local_port);
            }
        }
    } else {
        log_line(kError, "remote udp table: " + std::move(udp.error()).context("无法读取远程 UDP").full());
    }
    counts.udp_ports = ports.size();

    if (!ports.empty()) {
        if (auto captured = source.observe_udp(ports); captured) {
            log_line(kInfo, "remote udp sniff: captured=" + std::to_string(captured->size()));
            for (const Ipv4& a : *captured) {
                if (udp_peer_kept(a)) {
                    peers.insert(a);
                    ++counts.udp;
                }
            }
        } else {
            log_line(kError, "remote udp sniff: " + captured.error().full());
        }
    }

    if (auto tcp6 = source.tcp6_table(); tcp6) {
        counts.ipv6_tcp = static_cast<std::size_t>(std::ranges::count_if(*tcp6, [&](const Tcp6OwnerRow& r) {
            return r.state == kTcpEstablished && r.remote_nonzero && pids.contains(r.pid);
        }));
    }
    if (auto udp6 = source.udp6_table(); udp6) {
        counts.ipv6_udp = static_cast<std::size_t>(
            std::ranges::count_if(*udp6, [&](const UdpOwnerRow& r) { return pids.contains(r.pid); }));
    }

    log_line(kInfo, "remote collect: " + counts.fields());
    // A std::set of octet arrays orders by the first octet first, whatever order the tables gave.
    std::vector<Ipv4> sorted(peers.begin(), peers.end());
    if (sorted.empty()) {
        log_line(kInfo, "remote peers empty: " + counts.fields());
    } else {
        log_line(kInfo, "remote peers: " + joined_addresses(sorted));
    }
    return sorted;
}

Result<> add_exclusion_routes_with(RouteSystem& system, const std::vector<Ipv4>& peers) {
    if (peers.empty()) {
        return {};
    }
    auto gateway = system.default_gateway();
    if (!gateway) {
        return fail(std::move(gateway.error()).context("找不到物理网关，无法加远程例外"));
    }
    const std::string via = ipv4_text(*gateway);
    std::vector<Ipv4> added;
    for (const Ipv4& peer : peers) {
        if (host_route_skipped(peer)) {
            continue;
        }
        const std::string address = ipv4_text(peer);
        auto code = system.run_route(route_add_args(peer, *gateway));
        if (!code) {
            // The caller learns only that the add failed, not which routes exist: take back what
            // this call installed so no host route outlives the run.
            delete_exclusion_routes_with(system, added);
            return fail(std::move(code.error()).context("无法添加远程例外 " + address));
        }
        if (*code != 0) {
            log_line(kError, "remote exclude failed for " + address);
            continue;
        }
        log_line(kInfo, "remote exclude /32 " + address + " via " + via);
        added.push_back(peer);
    }
    return {};
}

void delete_exclusion_routes_with(RouteSystem& system, const std::vector<Ipv4>& peers) {
    for (const Ipv4& peer : peers) {
        // No host route is ever added for these, and deleting one could remove a route of the
        // system's own (the loopback host route, a LAN host route).
        if (host_route_skipped(peer)) {
            continue;
        }
        (void)system.run_route(route_delete_args(peer));
    }
}
