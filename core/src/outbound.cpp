/*
 * Carries out what routing decided for a connection: connect directly, go through a VLESS node,
 * refuse, or answer DNS queries in place. Services::route picks a handler, and make_outbound
 * builds each one from its part of the configuration. The direct and VLESS handlers work through
 * open and open_packets, which resolve addresses, connect and return a stream or packet
 * connection; the blocking and DNS handlers refuse open and talk to the client in serve. Handlers
 * keep a copy of their settings, and those that need the shared Services hold it by reference, so
 * it must outlive them.
 */
#include "outbound.h"

#include <cstring>

#include "errors.h"
#include "udp.h"
#include "wire.h"

namespace kcore {
namespace {

OpenFailure failure(Error e, OpenCode code = OpenCode::GeneralFailure) {
    return {std::move(e), code};
}

// A connect error's reply code, from the socket error the text came from.
OpenCode connect_code(const Error& e) {
    // Works on the message text, so rewording the connect errors changes the code chosen. Text
    // that matches neither case, such as "connect timed out", ends up as HostUnreachable.
    const std::string& t = e.full();
    if (t.find("refused") != std::string::npos) {
        return OpenCode::ConnectionRefused;
    }
    if (t.find("network is unreachable") != std::string::npos ||
        t.find("Network is unreachable") != std::string::npos) {
        return OpenCode::NetworkUnreachable;
    }
    return OpenCode::HostUnreachable;
}

// Addresses for a destination: a literal as it is, a name through the system resolver or, when the
// strategy asks for it, through the document's DNS.
awaitable<Result<std::vector<asio::ip::address>>> addresses_of(const Endpoint& d,
                                                               DomainStrategy strategy,
                                                               DnsClient& dns) {
    // A literal needs no lookup and comes back as a list of one, whatever the strategy, so callers
    // can hand either result to connect_any.
    if (!d.is_domain()) {
        co_return std::vector<asio::ip::address>{d.ip};
    }
    if (strategy == DomainStrategy::AsIs) {
        co_return co_await system_resolve(d.domain);
    }
    co_return co_await dns.resolve(d.domain, strategy);
}

class FreedomHandler final : public OutboundHandler {
public:
    FreedomHandler(const FreedomOutbound& spec, Services& s) : spec_(spec), services_(s) {}
    [[nodiscard]] bool direct() const override { return true; }

    awaitable<OpenResult> open(const Endpoint& d) override {
        auto addrs = co_await addresses_of(d, spec_.strategy, *services_.dns);
        if (!addrs) {
            co_return std::unexpected(failure(std::move(addrs.error()), OpenCode::HostUnreachable));
        }
        auto sock = co_await connect_any(*addrs, d.port, kConnectLimit);
        if (!sock) {
            // The code has to be read before the next line moves the error away.
            const OpenCode code = connect_code(sock.error());
            co_return std::unexpected(failure(std::move(sock.error()).context("direct " + d.text()), code));
        }
        co_return std::make_unique<TcpStream>(std::move(*sock));
    }

    awaitable<PacketOpenResult> open_packets(const Endpoint& d) override {
        auto addrs = co_await addresses_of(d, spec_.strategy, *services_.dns);
        if (!addrs) {
            co_return std::unexpected(failure(std::move(addrs.error()), OpenCode::HostUnreachable));
        }
        auto ex = co_await asio::this_coro::executor;
        // Unlike open, this gets the executor and the whole address list passed in; a failure here
        // carries the general code, as no connect error is there to classify.
        auto conn = direct_packets(ex, *addrs, d.port);
        if (!conn) {
            co_return std::unexpected(failure(std::move(conn.error()).context("direct " + d.text())));
        }
        co_return std::move(*conn);
    }

private:
    FreedomOutbound spec_;
    Services& services_;
};

class BlackholeHandler final : public OutboundHandler {
public:
    explicit BlackholeHandler(const BlackholeOutbound& spec) : spec_(spec) {}
    [[nodiscard]] Kind kind() const override { return Kind::Block; }
    // True just when serve has a response to write; otherwise serve closes the client without a
    // word.
    [[nodiscard]] bool answers() const override { return spec_.http_response; }

    awaitable<OpenResult> open(const Endpoint&) override {
        co_return std::unexpected(failure(Error("blocked by the routing rules"), OpenCode::NotAllowed));
    }

    awaitable<void> serve(Stream& client) override {
        if (spec_.http_response) {
            static constexpr char kResponse[] =
                "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\n"
                "Content-Length: 0\r\n\r\n";
            asio::error_code ec;
            // One less than the array size leaves out the terminating NUL, which would otherwise
            // follow the response as a stray byte. The write's error is dropped because the stream
            // is closed next in either case.
            co_await client.write_all(asio::buffer(kResponse, sizeof kResponse - 1), ec);
        }
        client.close();
    }

private:
    BlackholeOutbound spec_;
};

// Answers the A and AAAA queries of a DNS-over-TCP stream through the core's DNS client; other
// query types get "not implemented".
class DnsHandler final : public OutboundHandler {
public:
    explicit DnsHandler(Services& s) : services_(s) {}
    [[nodiscard]] Kind kind() const override { return Kind::Dns; }

    awaitable<OpenResult> open(const Endpoint&) override {
        // Queries are handled on the client's own stream in serve, so there is no outgoing stream
        // to return.
        co_return std::unexpected(failure(Error("the dns outbound answers queries itself")));
    }

    awaitable<void> serve(Stream& client) override {
        std::string buf;
        std::vector<char> chunk(4096);
        for (;;) {
            asio::error_code ec;
            // Parsing comes before reading because a client may send several queries at once: the
            // next one can already be complete in buf, and waiting for more bytes could then
            // stall.
            LengthFrame frame = parse_length_frame(buf, 0xFFFF);
            while (frame.status == WireStatus::NeedMore) {
                const std::size_t n = co_await client.read_some(asio::buffer(chunk), ec);
                if (ec) {
                    co_return;
                }
                buf.append(chunk.data(), n);
                frame = parse_length_frame(buf, 0xFFFF);
            }
            const std::size_t len = frame.length;
            const std::string query = buf.substr(2, len);
            // Removes the two length bytes and the message, keeping what follows. With a length of
            // 29, 31 bytes go and byte 31 becomes the start of the next frame.
            buf.erase(0, 2 + len);
            auto q = parse_dns_question(query);
            // A message without a readable question ends the stream without a reply, since the
            // reply is built from that question.
            if (!q) {
                co_return;
            }
            std::string reply;
            if (q->type == kTypeA || q->type == kTypeAAAA) {
                auto got = co_await services_.dns->resolve(
                    q->name, q->type == kTypeA ? DomainStrategy::UseIPv4 : DomainStrategy::UseIPv6);
                // A failed lookup still gets a reply, with no addresses and the DNS server-failure
                // code 2, so the client need not wait for a timeout and can go on using the
                // stream.
                reply = got ? build_dns_reply(query, *q, *got, 0, 60) : build_dns_reply(query, *q, {}, 2, 0);
            } else {
                reply = build_dns_reply(query, *q, {}, 4, 0);
            }
            std::string framed;
            // The length goes out high byte first, as DNS over TCP requires: a reply of 300 bytes
            // is preceded by 0x01 0x2C.
            framed += static_cast<char>(reply.size() >> 8);
            framed += static_cast<char>(reply.size() & 0xFF);
            framed += reply;
            // Waiting for the write before taking the next query keeps replies in the order of the
            // queries and keeps framed alive until it is sent.
            co_await client.write_all(asio::buffer(framed), ec);
            if (ec) {
                co_return;
            }
        }
    }

private:
    Services& services_;
};

// The node's stream: the request header went out at open; the response header (version and
// add-ons) is taken off the front of what the node sends back. It usually arrives with the first
// payload, so it is read into the caller's buffer and the payload moved down, without extra reads.
class VlessStream final : public Stream {
public:
    explicit VlessStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
        // Once the header is complete, reads go straight to the inner stream and the payload is no
        // longer inspected.
        if (header_done_) {
            co_return co_await inner_->read_some(buf, ec);
        }
        char* p = static_cast<char*>(buf.data());
        for (;;) {
            const std::size_t n = co_await inner_->read_some(buf, ec);
            if (ec) {
                co_return 0;
            }
            // header_ keeps its progress between reads, so a response header split over several
            // reads is still put together; take returns how many of these n bytes belonged to it.
            const std::size_t used = header_.take(std::string_view(p, n));
            if (header_.status() == WireStatus::Close) {
                ec = asio::error::invalid_argument;  // not a VLESS answer
                co_return 0;
            }
            header_done_ = header_.status() == WireStatus::Ready;
            // With 100 bytes read and 2 of them header, 98 bytes move to the front and 98 is
            // returned. The ranges overlap, hence memmove. If the header used up the whole read,
            // the loop reads again, because returning 0 without an error would break the Stream
            // contract.
            if (used < n) {
                std::memmove(p, p + used, n - used);
                co_return n - used;
            }
        }
    }
    awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) override {
        // Nothing is added on the way out, as the request header was sent before this object was
        // created.
        co_await inner_->write_all(buf, ec);
    }
    awaitable<void> shutdown_send() override { co_await inner_->shutdown_send(); }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<Stream> inner_;
    bool header_done_ = false;
    VlessResponseHeader header_;
};

// Both kinds of traffic share connect and differ in the command byte of the request header;
// datagrams then get a framing layer on top of the same stream.
class VlessHandler final : public OutboundHandler {
public:
    VlessHandler(const VlessOutbound& spec, Services& s) : spec_(spec), services_(s) {}

    awaitable<OpenResult> open(const Endpoint& d) override {
        auto stream = co_await connect(d, VlessCommand::Tcp);
        co_return stream;
    }

    // The node relays the datagrams of one destination over its connection, framed by length.
    awaitable<PacketOpenResult> open_packets(const Endpoint& d) override {
        auto stream = co_await connect(d, VlessCommand::Udp);
        if (!stream) {
            co_return std::unexpected(std::move(stream.error()));
        }
        // The packet connection takes over the stream, response header handling included, so
        // framing starts at the first payload byte.
        co_return framed_packets(std::move(*stream));
    }

private:
    awaitable<OpenResult> connect(const Endpoint& d, VlessCommand command) {
        Endpoint node;
        asio::error_code ec;
        // A configured address that does not parse as an IP address is taken as a host name. ec is
        // merely the test here and is overwritten by the header write below.
        node.ip = asio::ip::make_address(spec_.address, ec);
        if (ec) {
            node.domain = spec_.address;
        }
        node.port = spec_.port;
        // Resolves the node, not the destination. A destination given by name travels as a name in
        // the request header and is left for the node to look up.
        auto addrs = co_await addresses_of(node, spec_.strategy, *services_.dns);
        if (!addrs) {
            co_return std::unexpected(
                failure(std::move(addrs.error()).context("node"), OpenCode::HostUnreachable));
        }
        auto sock = co_await connect_any(*addrs, node.port, kConnectLimit);
        if (!sock) {
            const OpenCode code = connect_code(sock.error());
            co_return std::unexpected(failure(std::move(sock.error()).context("node"), code));
        }
        std::unique_ptr<Stream> stream = std::make_unique<TcpStream>(std::move(*sock));
        if (spec_.tls) {
            TlsParams p;
            // The configured server name wins; without one, the node's address stands in for it,
            // whether that is a name or an IP address.
            p.name = spec_.tls_options.server_name.empty() ? spec_.address : spec_.tls_options.server_name;
            p.alpn = spec_.tls_options.alpn;
            p.min_version = spec_.tls_options.min_version;
            p.max_version = spec_.tls_options.max_version;
            p.sessions = sessions_;
            // TLS takes ownership of the TCP stream and returns a new one in its place, so from
            // here on the header and payload travel encrypted.
            auto secured = co_await tls_connect(std::move(stream), services_.tls, std::move(p));
            if (!secured) {
                co_return std::unexpected(failure(std::move(secured.error()).context("node")));
            }
            stream = std::move(*secured);
        }
        const std::string header = vless_request_header(spec_.id, d, command);
        // The header must follow the TLS handshake and precede any payload. The string lives in
        // the coroutine frame, so its bytes stay valid while the write is pending.
        co_await stream->write_all(asio::buffer(header), ec);
        if (ec) {
            co_return std::unexpected(failure(socket_error("node", ec)));
        }
        // Returns without waiting for the node's answer, so a bad response shows up as an error on
        // the first read and not as a failed open.
        co_return std::make_unique<VlessStream>(std::move(stream));
    }

    VlessOutbound spec_;
    Services& services_;
    // One cache for the handler's lifetime, shared with each TLS connection it makes, so that
    // sessions from earlier connections are at hand for later ones.
    std::shared_ptr<TlsSessionCache> sessions_ = std::make_shared<TlsSessionCache>();
};

}  // namespace

awaitable<void> OutboundHandler::serve(Stream& client) {
    // The default for handlers that work through open: there is nothing to say to the client
    // directly, so its stream is closed.
    client.close();
    co_return;
}

awaitable<PacketOpenResult> OutboundHandler::open_packets(const Endpoint&) {
    // Handlers that do not override this, such as the blocking and DNS ones, refuse datagrams with
    // NotAllowed.
    co_return std::unexpected(failure(Error("this outbound does not carry datagrams"), OpenCode::NotAllowed));
}

OutboundHandler& Services::route(const Origin& origin, const Endpoint& destination, bool udp) const {
    // The router's result is used directly as an index, so its numbering has to match the order of
    // outbounds, and that list must be filled before the first call.
    return *outbounds[router.pick(RouteQuery{origin, destination, udp})];
}

std::string vless_request_header(const std::array<std::uint8_t, 16>& id,
                                 const Endpoint& d,
                                 VlessCommand command) {
    std::string h;
    // The fixed part is 22 bytes: 1 zero byte, 16 of id, 1 for add-ons, 1 command, 2 port and 1
    // address type. The extra 16 hold an IPv6 address, or the length byte in front of a name.
    h.reserve(22 + d.domain.size() + 16);
    h += '\0';
    h.append(reinterpret_cast<const char*>(id.data()), id.size());
    h += '\0';  // no add-ons
    h += static_cast<char>(command);
    // High byte first, and ahead of the address: port 443 is written as 0x01 0xBB.
    h += static_cast<char>(d.port >> 8);
    h += static_cast<char>(d.port & 0xFF);
    if (d.is_domain()) {
        // The type byte tells the node how to read what follows: 2 a length byte and a name, 1
        // four bytes of IPv4, 3 sixteen bytes of IPv6. The fixed sizes need no length byte.
        h += '\x02';
        h += static_cast<char>(d.domain.size());
        h += d.domain;
    } else if (d.ip.is_v4()) {
        h += '\x01';
        const auto b = d.ip.to_v4().to_bytes();
        h.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        h += '\x03';
        const auto b = d.ip.to_v6().to_bytes();
        h.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return h;
}

Result<std::unique_ptr<OutboundHandler>> make_outbound(const Outbound& spec, Services& services) {
    return std::visit(
        [&](const auto& k) -> Result<std::unique_ptr<OutboundHandler>> {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, VlessOutbound>) {
                // Checked while the outbound is built, so a missing TLS context is reported with
                // the outbound's tag at setup and not at the first connection.
                if (k.tls && !services.tls) {
                    return fail("outbound \"" + spec.tag + "\": no TLS context");
                }
                return std::unique_ptr<OutboundHandler>(new VlessHandler(k, services));
            } else if constexpr (std::is_same_v<T, FreedomOutbound>) {
                return std::unique_ptr<OutboundHandler>(new FreedomHandler(k, services));
            } else if constexpr (std::is_same_v<T, BlackholeOutbound>) {
                return std::unique_ptr<OutboundHandler>(new BlackholeHandler(k));
            } else {
                // The last branch takes whatever kind is left, so a new alternative in the variant
                // needs its own branch above or it would be built as a DNS handler.
                return std::unique_ptr<OutboundHandler>(new DnsHandler(services));
            }
        },
        spec.kind);
}

}  // namespace kcore
