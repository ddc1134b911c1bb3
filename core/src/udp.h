#pragma once
// Datagrams of the tun inbound. The datagrams one program socket sends to one destination form a
// session: routed once, carried by the outbound the rules chose (a socket of its own for `freedom`,
// one VLESS connection for `vless`), with the destination's answers sent back to the program.
// Datagrams the rules give the `dns` outbound are queries, each answered on its own; `blackhole`
// drops them.
//
// What a program can make grow is bounded, and the excess dropped as a full link would drop it:
// the sessions, the datagrams waiting while an outbound connects or sends, and the queries being
// answered at once.
//
// Threads: everything here runs on the one io_context of the stack that hands the datagrams in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "net.h"
#include "outbound.h"

namespace kcore {

struct UdpLimits {
    // A desktop has tens of UDP sockets talking at once, peer-to-peer programs some hundreds; each
    // session holds a socket or a node connection and a 64 KiB receive buffer.
    std::size_t sessions = 1024;
    // Per session: datagrams waiting for the outbound, and their bytes. Enough for what a program
    // sends while a node connection opens (a QUIC handshake, a game's first burst).
    std::size_t queued_datagrams = 64;
    std::size_t queued_bytes = 256 * 1024;
    // A session without a datagram either way for this long ends. Two minutes is the least a NAT
    // may keep an idle UDP mapping, so programs time their keep-alives for it.
    std::chrono::milliseconds idle{std::chrono::seconds(120)};
    std::size_t dns_queries = 256;
};

struct UdpTable;

class UdpSessions {
public:
    using udp = asio::ip::udp;
    // Sends one datagram to a program: `from` is the address the program had sent to.
    using Reply = std::function<
        void(const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t>)>;

    UdpSessions(asio::io_context& io,
                std::string inbound_tag,
                const Services& services,
                Reply reply,
                UdpLimits limits = {});
    // Closes.
    ~UdpSessions();
    UdpSessions(const UdpSessions&) = delete;
    UdpSessions& operator=(const UdpSessions&) = delete;

    // One datagram of a program; the payload is copied when it is kept.
    void receive(const udp::endpoint& source,
                 const udp::endpoint& destination,
                 std::span<const std::uint8_t> payload);

    // Ends every session (their sockets and connections close, their coroutines finish) and from
    // now on drops every datagram and sends nothing back. Queries still being answered finish on
    // their own within the DNS client's time limits, and their answers are dropped.
    void close();

    [[nodiscard]] std::size_t sessions() const;
    [[nodiscard]] std::size_t dns_queries() const;

private:
    std::shared_ptr<UdpTable> table_;
};

// Datagrams over a byte stream, each framed by its length in two bytes, big-endian, both ways (the
// body of a VLESS UDP request). A frame the stream cuts short or one longer than an IPv4 datagram
// can carry ends the path with an error.
[[nodiscard]] std::unique_ptr<PacketConn> framed_packets(std::unique_ptr<Stream> stream);

// A UDP socket of the core's own, connected to the first of `addresses` it can open (so that only
// that destination's answers come back), prepared as every outbound socket is.
[[nodiscard]] Result<std::unique_ptr<PacketConn>> direct_packets(
    const asio::any_io_executor& ex,
    const std::vector<asio::ip::address>& addresses,
    std::uint16_t port);

// The longest payload of an IPv4 UDP datagram.
inline constexpr std::size_t kMaxUdpPayload = 65535 - 20 - 8;

}  // namespace kcore
