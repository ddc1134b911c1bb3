// The Win32 side of the remote-desktop exclusion, on what Wine reports: the owner tables, the
// process walk, the forward table and the start of the system's route.exe. The test program doubles
// as two stand-ins, chosen by the name it is started under: "route.exe" records its command line,
// "AnyDesk.exe" holds a TCP connection and a UDP port like a remote-desktop program would.
// winsock2.h brings windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/folders.h"
#include "base/process.h"
#include "base/win.h"
#include "engine/remote_peers.h"
#include "support.h"

namespace {

std::wstring own_path() {
    wchar_t buf[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::wstring(buf, n);
}

std::string env_text(const wchar_t* name) {
    wchar_t buf[1024] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 1024);
    return n > 0 && n < 1024 ? narrow(std::wstring_view(buf, n)) : std::string();
}

void route_stand_in() {
    const std::string line = narrow(::GetCommandLineW());
    std::ofstream(path_from_utf8(env_text(L"KELPA_ROUTE_RECORD")), std::ios::app | std::ios::binary)
        << line << "\n";
    const std::string failing = env_text(L"KELPA_ROUTE_FAIL_FOR");
    ::ExitProcess(!failing.empty() && line.find(" " + failing + " ") != std::string::npos ? 1 : 0);
}

void remote_desktop_stand_in() {
    WSADATA wsa{};
    (void)::WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET tcp = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ::htons(static_cast<u_short>(std::stoi(env_text(L"KELPA_PEER_PORT"))));
    to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::ExitProcess(3);
    }
    SOCKET udp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    (void)::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    const std::wstring stop = wide(env_text(L"KELPA_PEER_STOP"));
    for (int i = 0; i < 600 && ::GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        ::Sleep(50);
    }
    ::ExitProcess(0);
}

[[maybe_unused]] const bool g_stand_in = [] {
    std::wstring path = own_path();
    std::string name = ascii_lowercase(narrow(path.substr(path.find_last_of(L"\\/") + 1)));
    if (name == "route.exe") {
        route_stand_in();
    }
    if (name == "anydesk.exe") {
        remote_desktop_stand_in();
    }
    return false;
}();

std::vector<std::string> lines_of(const Path& file) {
    std::vector<std::string> out;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class Winsock {
public:
    Winsock() {
        WSADATA wsa{};
        ok = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }
    ~Winsock() {
        if (ok) {
            ::WSACleanup();
        }
    }
    bool ok = false;
};

struct Socket {
    explicit Socket(SOCKET s) : s(s) {}
    ~Socket() {
        if (s != INVALID_SOCKET) {
            ::closesocket(s);
        }
    }
    SOCKET s;
};

std::uint16_t local_port(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ::ntohs(a.sin_port);
}

// A listener on 127.0.0.1 with an ephemeral port.
SOCKET loopback_listener() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(s, 4);
    return s;
}

const Ipv4 kLoopback = {127, 0, 0, 1};

}  // namespace

TEST(RemoteWin, OwnerTablesAndProcessWalk) {
    Winsock wsa;
    ASSERT_TRUE(wsa.ok);
    Socket listener(loopback_listener());
    Socket client(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ::htons(local_port(listener.s));
    to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    Socket server(::accept(listener.s, nullptr, nullptr));
    ASSERT_NE(server.s, INVALID_SOCKET);
    Socket udp(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(udp.s, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    const std::uint16_t udp_port = local_port(udp.s);
    const DWORD me = ::GetCurrentProcessId();

    PeerSource& source = system_peer_source();
    auto tcp = source.tcp4_table();
    ASSERT_TRUE(tcp) << tcp.error().full();
    // Wine 8 leaves the owning process of every row at 0 (Windows fills it in), so the rows are
    // found by what Wine does report: state, remote address and local port.
    int established_to_loopback = 0;
    for (const auto& row : *tcp) {
        if ((row.pid == me || row.pid == 0) && row.state == kTcpEstablished && row.remote == kLoopback) {
            ++established_to_loopback;
        }
    }
    EXPECT_GE(established_to_loopback, 2);  // both ends of the connection

    auto udp_rows = source.udp4_table();
    ASSERT_TRUE(udp_rows) << udp_rows.error().full();
    bool found_port = false;
    for (const auto& row : *udp_rows) {
        found_port = found_port || ((row.pid == me || row.pid == 0) && row.local_port == udp_port);
    }
    EXPECT_TRUE(found_port) << "UDP port " << udp_port;

    EXPECT_TRUE(source.tcp6_table()) << "IPv6 TCP table";
    EXPECT_TRUE(source.udp6_table()) << "IPv6 UDP table";

    auto procs = source.processes();
    ASSERT_TRUE(procs) << procs.error().full();
    bool found_self = false;
    for (const auto& p : *procs) {
        found_self = found_self || (p.pid == me && ascii_iequals(p.image, "kelpa_unit_tests.exe"));
    }
    EXPECT_TRUE(found_self);
}

// Wine builds its forward table from the Linux one, which Z: shows as a file.
TEST(RemoteWin, DefaultGatewayIsTheLinuxDefaultRoute) {
    std::istringstream in(read_text(path_from_utf8("Z:\\proc\\net\\route")));
    std::string header;
    ASSERT_TRUE(std::getline(in, header)) << "no Z:\\proc\\net\\route";
    std::optional<Ipv4> want;
    unsigned long best_metric = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask;
        if (dest != "00000000" || mask != "00000000" || gw == "00000000") {
            continue;
        }
        const auto m = std::stoul(metric);
        if (!want || m < best_metric) {
            want = ipv4_from_table(static_cast<std::uint32_t>(std::stoul(gw, nullptr, 16)));
            best_metric = m;
        }
    }
    auto got = default_gateway();
    if (want) {
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(ipv4_text(*got), ipv4_text(*want));
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full(), "找不到物理网关，无法加远程例外");
    }
}

namespace {

// Puts the test program in the prefix's system folder as route.exe and restores the original.
class RouteStandIn {
public:
    RouteStandIn() {
        wchar_t dir[MAX_PATH] = {};
        system_dir = std::wstring(dir, ::GetSystemDirectoryW(dir, MAX_PATH));
        route = system_dir + L"\\route.exe";
        backup = route + L".kelpa-test";
        had_original = ::MoveFileExW(route.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        installed = ::CopyFileW(own_path().c_str(), route.c_str(), FALSE) != FALSE;
    }
    ~RouteStandIn() {
        ::DeleteFileW(route.c_str());
        if (had_original) {
            ::MoveFileExW(backup.c_str(), route.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    std::wstring system_dir, route, backup;
    bool had_original = false;
    bool installed = false;
};

// The real route runner behind a fixed gateway, so the test does not depend on the host's routes.
class FixedGateway final : public RouteSystem {
public:
    Result<Ipv4> default_gateway() override { return Ipv4{192, 0, 2, 77}; }
    Result<std::uint32_t> run_route(const std::vector<std::string>& args) override {
        return system_route_system().run_route(args);
    }
};

}  // namespace

TEST(RemoteWin, RouteIsTheSystemProgramWithFormattedArguments) {
    ScopedProgramData pd;
    ASSERT_TRUE(create_dir_all(log_dir()));
    TempDir tmp;
    const Path record = tmp.path() / "route-calls.txt";
    set_test_env("KELPA_ROUTE_RECORD", path_to_utf8(record));
    set_test_env("KELPA_ROUTE_FAIL_FOR", "198.51.100.9");
    {
        RouteStandIn stand_in;
        ASSERT_TRUE(stand_in.installed);
        const std::string quoted = windows_command_line(narrow(stand_in.route), {}).value_or("");

        FixedGateway routes;
        const std::vector<Ipv4> peers = {{203, 0, 113, 7}, {10, 0, 0, 1}, {198, 51, 100, 9}};
        auto added = add_exclusion_routes_with(routes, peers);
        ASSERT_TRUE(added) << added.error().full();
        delete_exclusion_routes(peers);
        EXPECT_EQ(lines_of(record), (std::vector<std::string>{
                                        quoted + " add 203.0.113.7 mask 255.255.255.255 192.0.2.77 metric 1",
                                        quoted + " add 198.51.100.9 mask 255.255.255.255 192.0.2.77 metric 1",
                                        quoted + " delete 203.0.113.7 mask 255.255.255.255",
                                        quoted + " delete 198.51.100.9 mask 255.255.255.255",
                                    }));
        EXPECT_EQ(logged(), (std::vector<std::string>{
                                "INFO remote exclude /32 203.0.113.7 via 192.0.2.77",
                                "ERROR remote exclude failed for 198.51.100.9",
                            }));

        // Without a route.exe in the system folder nothing else is started in its place.
        ASSERT_TRUE(::DeleteFileW(stand_in.route.c_str()));
        auto missing = add_exclusion_routes_with(routes, peers);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().outermost(), "无法添加远程例外 203.0.113.7");
        EXPECT_EQ(missing.error().chain().size(), 2u);
        EXPECT_EQ(lines_of(record).size(), 4u);
    }
    unset_test_env("KELPA_ROUTE_RECORD");
    unset_test_env("KELPA_ROUTE_FAIL_FOR");
}

TEST(RemoteWin, CollectFindsTheRemoteDesktopProcess) {
    ScopedProgramData pd;
    ASSERT_TRUE(create_dir_all(log_dir()));
    Winsock wsa;
    ASSERT_TRUE(wsa.ok);
    Socket listener(loopback_listener());
    TempDir tmp;
    const Path exe = tmp.path() / "AnyDesk.exe";
    const Path stop = tmp.path() / "stop";
    ASSERT_TRUE(::CopyFileW(own_path().c_str(), exe.c_str(), FALSE));
    set_test_env("KELPA_PEER_PORT", std::to_string(local_port(listener.s)));
    set_test_env("KELPA_PEER_STOP", path_to_utf8(stop));

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    ASSERT_TRUE(::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &si, &pi));
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener.s, &ready);
    timeval wait{10, 0};
    ASSERT_EQ(::select(0, &ready, nullptr, nullptr, &wait), 1) << "the stand-in never connected";
    Socket server(::accept(listener.s, nullptr, nullptr));
    ASSERT_NE(server.s, INVALID_SOCKET);

    auto peers = collect_remote_peers();
    write_text(stop, "");
    EXPECT_EQ(::WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);

    ASSERT_TRUE(peers) << peers.error().full();
    EXPECT_TRUE(peers->empty());  // its only peer is the loopback address
    const auto lines = logged();
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const auto& l : lines) {
        all += l + "\n";
    }
    // Found by its image name in another letter case; Wine reports no owners for the table rows,
    // so its connection and UDP port are not attributed to it there.
    EXPECT_NE(all.find("INFO remote collect: procs=1 tcp=0 "), std::string::npos) << all;
    EXPECT_TRUE(lines.back().starts_with("INFO remote peers empty: procs=1 tcp=0 ")) << all;
    unset_test_env("KELPA_PEER_PORT");
    unset_test_env("KELPA_PEER_STOP");
}

// The raw capture needs real Windows (Wine refuses the raw socket); what must work on any system is
// finding the physical adapter's address from the default route.
TEST(RemoteWin, ObservationFindsThePhysicalAddress) {
    if (!default_gateway()) {
        GTEST_SKIP() << "this machine has no default route";
    }
    auto captured = system_peer_source().observe_udp({50001});
    if (!captured) {
        EXPECT_NE(captured.error().outermost(), "找不到物理网卡地址，无法读取远程 UDP")
            << captured.error().full();
        RecordProperty("observation", captured.error().full());
    }
}
