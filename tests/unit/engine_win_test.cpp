// The system's own engine ports under Wine.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <set>

#include "engine/engine_ports_win.h"
#include "support.h"

namespace {

// The system ports alone; the other modules' ports are not used here.
class SystemOnly final : public SystemPortsBase {
public:
    Result<> load_core_library(const Path&) override { return {}; }
    Result<> core_run(std::string_view) override { return {}; }
    void core_stop() override {}
    std::vector<Ipv4> remembered_peers() override { return {}; }
    void clear_remembered_peers() override {}
    Result<std::vector<Ipv4>> collect_remote_peers() override { return std::vector<Ipv4>{}; }
    Result<> add_exclusion_routes(const std::vector<Ipv4>&) override { return {}; }
    void delete_exclusion_routes(const std::vector<Ipv4>&) override {}
};

TEST(EngineWin, ProbePortIsFreeOnLoopback) {
    SystemOnly ports;
    auto port = ports.pick_probe_port();
    ASSERT_TRUE(port.has_value()) << port.error().full();
    EXPECT_NE(*port, 0);

    // Released again, so the core can listen on it.
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*port);
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::closesocket(s);
    ::WSACleanup();
}

TEST(EngineWin, ProbePasswordsFromTheSystemSource) {
    SystemOnly ports;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto pass = make_probe_password(ports);
        ASSERT_TRUE(pass.has_value()) << pass.error().full();
        ASSERT_EQ(pass->size(), static_cast<std::size_t>(kProbePasswordLength));
        for (char ch : *pass) {
            EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))
                << *pass;
        }
        seen.insert(*pass);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(EngineWin, NoTunAdapterWithoutTheCore) {
    // The bench's machine has adapters, none of them the core's.
    SystemOnly ports;
    EXPECT_FALSE(tun_adapter_present());
    const std::uint64_t start = ports.now_ms();
    ports.sleep_ms(20);
    EXPECT_GE(ports.now_ms() - start, 15u);
}

TEST(EngineWin, LibraryPresenceReadsAttributes) {
    TempDir dir;
    SystemOnly ports;
    write_text(dir.path() / "libXray.dll", "x");
    EXPECT_TRUE(ports.file_present(dir.path() / "libXray.dll"));
    EXPECT_FALSE(ports.file_present(dir.path() / "wintun.dll"));
}

}  // namespace
