// The stack on a Linux TUN device, as the core runs it on the Wintun session: every TCP flow goes
// to the same port on 127.0.0.1, every UDP datagram to a UDP socket on 127.0.0.1 and the answers
// back. Used by netns_test.py inside a network namespace of its own.
//
//   netstack_tun_relay DEVICE STACK_ADDRESS MTU
//
// Prints "ready" once the device is open; on SIGTERM stops the stack and prints what is left.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/write.hpp>

#include "netstack.h"

namespace {

constexpr std::size_t kRelayBuffer = 64 * 1024;

// Copies one direction of a flow, then shuts the other side's sending down.
template <typename From, typename To>
void pump(std::shared_ptr<From> from,
          std::shared_ptr<To> to,
          std::shared_ptr<int> open_halves,
          std::shared_ptr<std::vector<std::uint8_t>> buf,
          std::function<void()> done) {
    from->async_read_some(asio::buffer(*buf), [=](std::error_code ec, std::size_t n) {
        if (ec) {
            if constexpr (std::is_same_v<To, TcpFlow>) {
                to->shutdown_send();
            } else {
                std::error_code ignored;
                to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            }
            if (--*open_halves == 0) {
                done();
            }
            return;
        }
        asio::async_write(*to, asio::buffer(buf->data(), n), [=](std::error_code wec, std::size_t) {
            if (wec) {
                if (--*open_halves == 0) {
                    done();
                }
                return;
            }
            pump(from, to, open_halves, buf, done);
        });
    });
}

// The datagrams of one program's source address and port to one destination, like the core's UDP
// sessions: answers from the local server go back from the address the program had sent to.
struct UdpSession : std::enable_shared_from_this<UdpSession> {
    UdpSession(asio::io_context& io,
               NetStack& stack,
               asio::ip::udp::endpoint source,
               asio::ip::udp::endpoint destination)
        : socket(io), stack(stack), source(source), destination(destination) {}

    void receive() {
        socket.async_receive(
            asio::buffer(buf), [self = shared_from_this()](std::error_code ec, std::size_t n) {
                if (ec) {
                    return;
                }
                (void)self->stack.send_udp(self->destination, self->source, std::span(self->buf.data(), n));
                self->receive();
            });
    }

    asio::ip::udp::socket socket;
    NetStack& stack;
    asio::ip::udp::endpoint source;
    asio::ip::udp::endpoint destination;
    std::array<std::uint8_t, 65536> buf{};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DEVICE STACK_ADDRESS MTU\n", argv[0]);
        return 2;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("/dev/net/tun");
        return 1;
    }
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(req.ifr_name, IFNAMSIZ, "%s", argv[1]);
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
        std::perror("TUNSETIFF");
        return 1;
    }

    asio::io_context io(1);
    asio::posix::stream_descriptor tun(io, fd);
    std::unique_ptr<NetStack> stack;
    std::map<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>, std::shared_ptr<UdpSession>> udp;
    std::size_t dropped_writes = 0;

    NetStack::Handlers handlers;
    handlers.output = [&](std::span<const std::uint8_t> packet) {
        // The device queue is the adapter's ring: when it is full the packet is lost, as on Wintun.
        if (::write(fd, packet.data(), packet.size()) < 0) {
            ++dropped_writes;
        }
    };
    handlers.accept = [&](std::shared_ptr<TcpFlow> flow) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io);
        const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), flow->destination().port());
        socket->async_connect(target, [flow, socket](std::error_code ec) {
            if (ec) {
                flow->abort();
                return;
            }
            socket->set_option(asio::ip::tcp::no_delay(true));
            auto halves = std::make_shared<int>(2);
            auto finish = [flow, socket] {
                flow->close();
                std::error_code ignored;
                socket->close(ignored);
            };
            pump(flow, socket, halves, std::make_shared<std::vector<std::uint8_t>>(kRelayBuffer), finish);
            pump(socket, flow, halves, std::make_shared<std::vector<std::uint8_t>>(kRelayBuffer), finish);
        });
    };
    handlers.udp = [&](const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                       std::span<const std::uint8_t> payload) {
        auto& session = udp[{source, destination}];
        if (session == nullptr) {
            session = std::make_shared<UdpSession>(io, *stack, source, destination);
            session->socket.open(asio::ip::udp::v4());
            session->socket.connect({asio::ip::address_v4::loopback(), destination.port()});
            session->receive();
        }
        std::error_code ignored;
        session->socket.send(asio::buffer(payload.data(), payload.size()), 0, ignored);
    };

    NetStackOptions options;
    options.address = asio::ip::make_address_v4(argv[2]);
    options.mtu = static_cast<unsigned>(std::stoul(argv[3]));
    std::string error;
    stack = NetStack::create(io, options, std::move(handlers), error);
    if (stack == nullptr) {
        std::fprintf(stderr, "netstack: %s\n", error.c_str());
        return 1;
    }

    // Reads every packet the device holds each time it turns readable, as the Wintun reader drains
    // its ring before it waits again.
    std::vector<std::uint8_t> packet(65536);
    std::function<void()> wait_readable = [&] {
        tun.async_wait(asio::posix::stream_descriptor::wait_read, [&](std::error_code ec) {
            if (ec) {
                return;
            }
            for (int i = 0; i < 256; ++i) {
                const ssize_t n = ::read(fd, packet.data(), packet.size());
                if (n <= 0) {
                    break;
                }
                stack->input(packet.data(), static_cast<std::size_t>(n));
            }
            wait_readable();
        });
    };
    wait_readable();

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](std::error_code, int) {
        stack->stop();
        const std::size_t connections = stack->tcp_connections();
        const std::size_t flows = stack->open_flows();
        for (auto& [key, session] : udp) {
            std::error_code ignored;
            session->socket.close(ignored);
        }
        udp.clear();
        std::error_code ignored;
        tun.cancel(ignored);
        std::printf("stopped connections=%zu flows=%zu dropped_writes=%zu\n", connections, flows,
                    dropped_writes);
        std::fflush(stdout);
        io.stop();
    });

    std::printf("ready\n");
    std::fflush(stdout);
    io.run();
    stack.reset();
    return 0;
}
