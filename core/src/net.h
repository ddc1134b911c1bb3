#pragma once
// The pieces every network part of the core shares: where a connection goes, the stream interface
// that inbounds, outbounds, TLS and the DNS client talk through, and the plain TCP stream.
//
// Threading: each worker thread runs its own io_context, and a connection lives on one of them from
// accept to close, so a connection's objects are never touched by two threads and need no locks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"

namespace kcore {

using asio::awaitable;
using tcp = asio::ip::tcp;
// Completion token that hands back (error, value...) instead of throwing.
inline constexpr auto nothrow_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// A destination: a host name or an address, and a port.
struct Endpoint {
    std::string domain;  // empty when the destination is an address
    asio::ip::address ip;
    std::uint16_t port = 0;

    [[nodiscard]] bool is_domain() const { return !domain.empty(); }
    // "host:port" for messages; never carries anything secret.
    [[nodiscard]] std::string text() const;
};

// Who asked for a connection, for the routing rules.
struct Origin {
    std::string inbound_tag;
    std::string user;
};

// A byte stream in either direction. Reads and writes may be outstanding at the same time (one of
// each), always from the thread that owns the stream.
class Stream {
public:
    virtual ~Stream() = default;
    // At least one byte, or 0 with an error; the end of the stream is asio::error::eof.
    virtual awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) = 0;
    virtual awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) = 0;
    // Tells the peer that no more data follows; reading goes on.
    virtual awaitable<void> shutdown_send() = 0;
    // Ends both directions at once; outstanding operations finish with an error.
    virtual void close() = 0;
};

class TcpStream final : public Stream {
public:
    explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override;
    awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) override;
    awaitable<void> shutdown_send() override;
    void close() override;
    [[nodiscard]] tcp::socket& socket() { return socket_; }

private:
    tcp::socket socket_;
};

// True for the ways a peer ends a stream in order (as opposed to a failure).
[[nodiscard]] bool is_end_of_stream(const asio::error_code& ec);

// Every socket the core opens towards the outside goes through here right after it is opened and
// before it connects or sends, so that a running tun inbound can keep it on the physical network
// (else the tunnel's own routes would send it back into the adapter).
[[nodiscard]] asio::error_code prepare_outbound_socket(tcp::socket& s);
[[nodiscard]] asio::error_code prepare_outbound_socket(asio::ip::udp::socket& s);
// The interface whose index prepare_outbound_socket binds IPv4 sockets to from now on (Windows:
// IP_UNICAST_IF); 0 leaves them unbound. The tunnel's routes capture IPv4 alone, so IPv6 sockets
// are left to the system's own routes.
void set_outbound_interface(std::uint32_t index);

// Connects to the first of the addresses that answers, within the time limit.
[[nodiscard]] awaitable<Result<tcp::socket>> connect_any(const std::vector<asio::ip::address>& addresses,
                                                         std::uint16_t port,
                                                         std::chrono::milliseconds limit);
// The system's resolver, for names the document's DNS servers do not name.
[[nodiscard]] awaitable<Result<std::vector<asio::ip::address>>> system_resolve(const std::string& host);

// Closes a stream when a time limit passes; cancelled by its destructor.
class Deadline {
public:
    Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, Stream& s);
    Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, tcp::socket& s);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    [[nodiscard]] bool expired() const { return *expired_; }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> expired_;
};

inline constexpr std::chrono::milliseconds kConnectLimit{10000};
inline constexpr std::chrono::milliseconds kHandshakeLimit{15000};

}  // namespace kcore
