// winsock2.h brings windows.h; the next group of headers needs both.
#include "base/winsock.h"

#include <iphlpapi.h>
#include <mstcpip.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/win.h"
#include "engine/remote_peers.h"

namespace {

// Reads `count` rows that follow the leading entry count of an IP Helper table, never past the
// buffer, whatever count the table claims.
template <typename Row, typename Table>
std::vector<Row> table_rows(const std::vector<std::uint8_t>& buf) {
    std::vector<Row> rows;
    if (buf.size() < sizeof(DWORD)) {
        return rows;
    }
    DWORD claimed = 0;
    std::memcpy(&claimed, buf.data(), sizeof(claimed));
    const std::size_t first = offsetof(Table, table);
    const std::size_t room = buf.size() > first ? (buf.size() - first) / sizeof(Row) : 0;
    const std::size_t count = std::min<std::size_t>(claimed, room);
    rows.resize(count);
    if (count > 0) {
        std::memcpy(rows.data(), buf.data() + first, count * sizeof(Row));
    }
    return rows;
}

Result<std::vector<std::uint8_t>> tcp_table(ULONG family) {
    return query_table([family](void* buffer, std::uint32_t* size) -> std::uint32_t {
        DWORD s = *size;
        const DWORD code = ::GetExtendedTcpTable(buffer, &s, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        *size = s;
        return code;
    });
}

Result<std::vector<std::uint8_t>> udp_table(ULONG family) {
    return query_table([family](void* buffer, std::uint32_t* size) -> std::uint32_t {
        DWORD s = *size;
        const DWORD code = ::GetExtendedUdpTable(buffer, &s, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        *size = s;
        return code;
    });
}

Result<Ipv4> system_default_gateway() {
    // The forward table may change between the size query and the read; a few tries are plenty.
    ULONG size = 0;
    DWORD code = ::GetIpForwardTable(nullptr, &size, FALSE);
    std::vector<std::uint8_t> buf;
    for (int attempt = 0; attempt < 4 && (code == ERROR_INSUFFICIENT_BUFFER || code == NO_ERROR); ++attempt) {
        buf.assign(std::max<ULONG>(size, sizeof(DWORD)), 0);
        size = static_cast<ULONG>(buf.size());
        code = ::GetIpForwardTable(reinterpret_cast<PMIB_IPFORWARDTABLE>(buf.data()), &size, FALSE);
        if (code == NO_ERROR) {
            break;
        }
    }
    std::vector<ForwardRow> rows;
    if (code == NO_ERROR) {
        for (const MIB_IPFORWARDROW& r : table_rows<MIB_IPFORWARDROW, MIB_IPFORWARDTABLE>(buf)) {
            rows.push_back({ipv4_from_table(r.dwForwardDest), ipv4_from_table(r.dwForwardMask),
                            ipv4_from_table(r.dwForwardNextHop), r.dwForwardMetric1});
        }
    } else if (code != ERROR_NO_DATA) {
        // ERROR_NO_DATA is an empty table: no default route, told apart below.
        log_line(kError, "GetIpForwardTable failed: " + std::to_string(code));
        return fail("无法读取默认网关");
    }
    auto gateway = choose_default_gateway(rows);
    if (!gateway) {
        return fail("找不到物理网关，无法加远程例外");
    }
    return *gateway;
}

Result<Ipv4> physical_local_address() {
    auto gateway = system_default_gateway();
    if (!gateway) {
        return fail(std::move(gateway.error()));
    }
    DWORD index = 0;
    if (DWORD code = ::GetBestInterface(ipv4_to_table(*gateway), &index); code != NO_ERROR) {
        return fail("GetBestInterface failed: " + std::to_string(code));
    }
    constexpr ULONG kFlags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
    auto list = adapter_addresses(AF_INET, kFlags);
    if (!list) {
        return fail("GetAdaptersAddresses failed: " + list.error().full());
    }
    for (auto* a = list->first(); a != nullptr; a = a->Next) {
        if (a->IfIndex != index) {
            continue;
        }
        std::vector<Ipv4> addresses;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (sa != nullptr && sa->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
                addresses.push_back(ipv4_from_table(in->sin_addr.s_addr));
            }
        }
        if (auto local = first_usable_ipv4(addresses)) {
            return *local;
        }
        break;
    }
    return fail("物理网卡没有 IPv4 地址");
}

Result<std::set<Ipv4>> observe_physical_udp(const std::set<std::uint16_t>& ports) {
    auto local = physical_local_address();
    if (!local) {
        return fail(std::move(local.error()).context("找不到物理网卡地址，无法读取远程 UDP"));
    }
    if (auto started = ensure_winsock(); !started) {
        return fail("WSAStartup failed: " + started.error().full());
    }
    UniqueSocket sock(::socket(AF_INET, SOCK_RAW, 0));
    if (!sock.valid()) {
        return fail("raw socket failed: " +
                    system_error_text(static_cast<std::uint32_t>(::WSAGetLastError())));
    }
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = 0;
    bind_to.sin_addr.s_addr = ipv4_to_table(*local);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&bind_to), sizeof(bind_to)) != 0) {
        return fail("raw bind failed: " + std::to_string(::WSAGetLastError()));
    }
    const DWORD timeout_ms = 200;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                     sizeof(timeout_ms)) != 0) {
        return fail("raw recv timeout failed: " + std::to_string(::WSAGetLastError()));
    }
    DWORD on = RCVALL_ON;
    DWORD returned = 0;
    if (::WSAIoctl(sock.get(), SIO_RCVALL, &on, sizeof(on), nullptr, 0, &returned, nullptr, nullptr) != 0) {
        return fail("SIO_RCVALL failed: " + std::to_string(::WSAGetLastError()));
    }
    std::set<Ipv4> captured;
    std::vector<std::uint8_t> packet(2048);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        const int n =
            ::recv(sock.get(), reinterpret_cast<char*>(packet.data()), static_cast<int>(packet.size()), 0);
        if (n <= 0) {
            continue;  // the 200 ms time-out, or a packet that could not be read
        }
        if (auto peer =
                captured_udp_peer(std::span(packet.data(), static_cast<std::size_t>(n)), *local, ports)) {
            captured.insert(*peer);
        }
    }
    return captured;
}

class SystemPeerSource final : public PeerSource {
public:
    Result<std::vector<ProcessImage>> processes() override {
        UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot.valid()) {
            return fail(last_system_error());
        }
        std::vector<ProcessImage> list;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
             more = ::Process32NextW(snapshot.get(), &entry)) {
            const std::wstring_view all(entry.szExeFile, std::size(entry.szExeFile));
            list.push_back(
                {entry.th32ProcessID, narrow(all.substr(0, std::min(all.find(L'\0'), all.size())))});
        }
        return list;
    }

    Result<std::vector<TcpOwnerRow>> tcp4_table() override {
        auto buf = tcp_table(AF_INET);
        if (!buf) {
            return fail(std::move(buf.error()));
        }
        std::vector<TcpOwnerRow> rows;
        for (const auto& r : table_rows<MIB_TCPROW_OWNER_PID, MIB_TCPTABLE_OWNER_PID>(*buf)) {
            rows.push_back({r.dwState, ipv4_from_table(r.dwRemoteAddr), r.dwOwningPid});
        }
        return rows;
    }

    Result<std::vector<UdpOwnerRow>> udp4_table() override {
        auto buf = udp_table(AF_INET);
        if (!buf) {
            return fail(std::move(buf.error()));
        }
        std::vector<UdpOwnerRow> rows;
        for (const auto& r : table_rows<MIB_UDPROW_OWNER_PID, MIB_UDPTABLE_OWNER_PID>(*buf)) {
            rows.push_back({port_from_table(r.dwLocalPort), r.dwOwningPid});
        }
        return rows;
    }

    Result<std::vector<Tcp6OwnerRow>> tcp6_table() override {
        auto buf = tcp_table(AF_INET6);
        if (!buf) {
            return fail(std::move(buf.error()));
        }
        std::vector<Tcp6OwnerRow> rows;
        for (const auto& r : table_rows<MIB_TCP6ROW_OWNER_PID, MIB_TCP6TABLE_OWNER_PID>(*buf)) {
            const bool nonzero = std::ranges::any_of(r.ucRemoteAddr, [](UCHAR b) { return b != 0; });
            rows.push_back({r.dwState, nonzero, r.dwOwningPid});
        }
        return rows;
    }

    Result<std::vector<UdpOwnerRow>> udp6_table() override {
        auto buf = udp_table(AF_INET6);
        if (!buf) {
            return fail(std::move(buf.error()));
        }
        std::vector<UdpOwnerRow> rows;
        for (const auto& r : table_rows<MIB_UDP6ROW_OWNER_PID, MIB_UDP6TABLE_OWNER_PID>(*buf)) {
            rows.push_back({port_from_table(r.dwLocalPort), r.dwOwningPid});
        }
        return rows;
    }

    Result<std::set<Ipv4>> observe_udp(const std::set<std::uint16_t>& ports) override {
        return observe_physical_udp(ports);
    }
};

class SystemRoutes final : public RouteSystem {
public:
    Result<Ipv4> default_gateway() override { return system_default_gateway(); }

    Result<std::uint32_t> run_route(const std::vector<std::string>& args) override {
        // Always the system's own route.exe: the client runs elevated, and its own folder or the
        // current folder may hold a planted one that a search would find first.
        wchar_t dir[MAX_PATH] = {};
        const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            return fail(last_system_error());
        }
        const std::wstring program = std::wstring(dir, n) + L"\\route.exe";
        return run_program_and_wait({narrow(program), args});
    }
};

}  // namespace

PeerSource& system_peer_source() {
    static SystemPeerSource source;
    return source;
}

RouteSystem& system_route_system() {
    static SystemRoutes routes;
    return routes;
}

Result<std::vector<Ipv4>> collect_remote_peers() {
    return collect_remote_peers_from(system_peer_source());
}

Result<Ipv4> default_gateway() {
    return system_default_gateway();
}

Result<> add_exclusion_routes(const std::vector<Ipv4>& peers) {
    return add_exclusion_routes_with(system_route_system(), peers);
}

void delete_exclusion_routes(const std::vector<Ipv4>& peers) {
    delete_exclusion_routes_with(system_route_system(), peers);
}
