// The binding of the core's own sockets to the physical interface, with Windows sockets: a socket
// that cannot be bound never reaches out unbound (it would loop into the tunnel's routes), and IPv6
// sockets, which those routes never capture, are left alone.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core_support.h"
#include "net.h"

namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Clears the binding however the test ends.
struct Binding {
    explicit Binding(std::uint32_t index) { kcore::set_outbound_interface(index); }
    ~Binding() { kcore::set_outbound_interface(0); }
};

Result<tcp::socket> connect_to(std::uint16_t port) {
    asio::io_context io;
    Result<tcp::socket> got = fail("not run");
    const std::vector<asio::ip::address> to{asio::ip::make_address("127.0.0.1")};
    auto attempt = [&]() -> kcore::awaitable<void> {
        auto r = co_await kcore::connect_any(to, port, 5s);
        got = std::move(r);
    };
    asio::co_spawn(io, attempt, asio::detached);
    io.run();
    return got;
}

TEST(OutboundBinding, ASocketThatCannotBeBoundNeverConnects) {
    ktest::EchoServer echo;
    {
        const Binding no_such_interface(0x7ffffff0);
        EXPECT_FALSE(connect_to(echo.port()));
    }
    EXPECT_EQ(echo.accepted(), 0);
    EXPECT_TRUE(connect_to(echo.port())) << "unbound again, the same connect works";
}

TEST(OutboundBinding, OnlyIpv4SocketsAreBound) {
    asio::io_context io;
    const Binding bogus(0x7ffffff0);
    asio::ip::udp::socket v4(io, asio::ip::udp::v4());
    EXPECT_TRUE(kcore::prepare_outbound_socket(v4)) << "an IPv4 socket is bound, so a bad index is an error";
    asio::ip::udp::socket v6(io, asio::ip::udp::v6());
    EXPECT_FALSE(kcore::prepare_outbound_socket(v6)) << "IPv6 is left to the system's routes";
}

}  // namespace
