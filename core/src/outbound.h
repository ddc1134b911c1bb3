#pragma once
// Outbounds: where the router sends a connection. `vless` carries it to a node, `freedom` connects
// directly, `blackhole` refuses it, `dns` answers DNS queries itself. The first two also carry
// datagrams to one destination (`open_packets`).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config.h"
#include "dns.h"
#include "net.h"
#include "router.h"
#include "tls.h"

namespace kcore {

// SOCKS5 reply codes, which the inbound sends when an outbound cannot open its connection.
enum class OpenCode : std::uint8_t {
    GeneralFailure = 1,
    NotAllowed = 2,
    NetworkUnreachable = 3,
    HostUnreachable = 4,
    ConnectionRefused = 5,
};

struct OpenFailure {
    Error error;
    OpenCode code = OpenCode::GeneralFailure;
};
using OpenResult = std::expected<std::unique_ptr<Stream>, OpenFailure>;

// Datagrams to and from one destination, each kept whole and in order. One send and one receive
// may be outstanding at the same time, from the thread that owns the object.
class PacketConn {
public:
    virtual ~PacketConn() = default;
    virtual awaitable<void> send(asio::const_buffer datagram, asio::error_code& ec) = 0;
    // The next datagram into `buf` (a longer one is cut to its size); its size, or 0 with an error.
    virtual awaitable<std::size_t> receive(asio::mutable_buffer buf, asio::error_code& ec) = 0;
    // Ends both directions; outstanding operations finish with an error.
    virtual void close() = 0;
};
using PacketOpenResult = std::expected<std::unique_ptr<PacketConn>, OpenFailure>;

class OutboundHandler {
public:
    enum class Kind { Connect, Block, Dns };
    virtual ~OutboundHandler() = default;
    [[nodiscard]] virtual Kind kind() const { return Kind::Connect; }
    // A direct outbound: the DNS client may then use plain datagrams to reach a server.
    [[nodiscard]] virtual bool direct() const { return false; }
    [[nodiscard]] virtual awaitable<OpenResult> open(const Endpoint& destination) = 0;
    // For the Connect kind: a datagram path to `destination`; outbounds without one refuse.
    [[nodiscard]] virtual awaitable<PacketOpenResult> open_packets(const Endpoint& destination);
    // For Block and Dns kinds: deals with the client's stream itself.
    [[nodiscard]] virtual awaitable<void> serve(Stream& client);
    // Whether serve() answers before closing (a blackhole with an HTTP response does).
    [[nodiscard]] virtual bool answers() const { return kind() == Kind::Dns; }
};

// What every connection of one running core shares. Read-only after start, except for the DNS
// client's cache, which has its own lock.
struct Services {
    std::uint32_t conn_idle_seconds = 300;
    Router router;
    std::unique_ptr<DnsClient> dns;
    std::shared_ptr<TlsContext> tls;
    std::vector<std::unique_ptr<OutboundHandler>> outbounds;

    [[nodiscard]] OutboundHandler& route(const Origin& origin, const Endpoint& destination, bool udp) const;
};

[[nodiscard]] Result<std::unique_ptr<OutboundHandler>> make_outbound(const Outbound& spec,
                                                                     Services& services);

enum class VlessCommand : std::uint8_t { Tcp = 1, Udp = 2 };

// The first bytes of a VLESS request: version 0, the user id, no add-ons, the command, the port and
// the address of the destination.
[[nodiscard]] std::string vless_request_header(const std::array<std::uint8_t, 16>& id,
                                               const Endpoint& destination,
                                               VlessCommand command = VlessCommand::Tcp);

}  // namespace kcore
