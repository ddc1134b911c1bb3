/*
 * Takes one client through the SOCKS5 handshake and then connects it to the outbound the routing
 * picks. The steps run in a fixed order: greeting, login if that method was chosen, request,
 * routing, reply, traffic. One `HandshakeReader` serves all the handshake steps, so bytes that
 * arrive early wait in its buffer for the next step or for the relay. A failed read or write ends
 * the coroutine, and its locals release what they hold.
 */
#include "socks.h"

#include <string_view>

#include <openssl/crypto.h>

#include "relay.h"
#include "wire.h"

namespace kcore {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kPassword = 0x02;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kCommandNotSupported = 7;

// Holds what the client sent and the handshake has not used yet; bytes past the handshake stay
// for the relay.
class HandshakeReader {
public:
    explicit HandshakeReader(TcpStream& s) : s_(s) {}

    // Reads until `parse` decides on the bytes so far, then drops the bytes it used. A client that
    // goes away first reads as Close.
    template <class Parsed, class Parse>
    awaitable<Parsed> next(Parse parse) {
        // Parsing comes before reading, so a message that arrived together with the previous one
        // is handled without waiting for the socket.
        for (;;) {
            Parsed p = parse(std::string_view(buf_));
            if (p.status != WireStatus::NeedMore) {
                buf_.erase(0, p.used);
                co_return p;
            }
            char tmp[512];
            asio::error_code ec;
            const std::size_t got = co_await s_.read_some(asio::buffer(tmp), ec);
            if (ec) {
                p.status = WireStatus::Close;
                co_return p;
            }
            buf_.append(tmp, got);
        }
    }
    // Empties the buffer by moving it out, so it belongs after the last `next`.
    [[nodiscard]] std::string rest() { return std::move(buf_); }

private:
    TcpStream& s_;
    std::string buf_;
};

std::string reply(std::uint8_t code) {
    // The bound address is not meaningful for a relayed connection; clients ignore it.
    return std::string{static_cast<char>(kVersion), static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

bool equal_secret(const std::string& a, const std::string& b) {
    // The size test has to come first: CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

awaitable<void> serve_socks(tcp::socket sock,
                            const SocksInbound& cfg,
                            const std::string& tag,
                            const Services& services) {
    auto ex = co_await asio::this_coro::executor;
    asio::error_code nodelay_ec;
    // A failure to set the option is ignored on purpose; the connection works without it.
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    TcpStream client(std::move(sock));
    HandshakeReader in(client);
    // Held by pointer so that it can be ended before the function returns. Declared after
    // `client`, it is also destroyed before it.
    auto deadline = std::make_unique<Deadline>(ex, kHandshakeLimit, client);
    asio::error_code ec;

    const bool password_auth = cfg.password_auth;
    const auto greeting = co_await in.next<SocksGreeting>(
        [password_auth](std::string_view b) { return parse_socks_greeting(b, password_auth); });
    if (greeting.status != WireStatus::Ready) {
        co_return;
    }
    const char choice[2] = {static_cast<char>(kVersion), static_cast<char>(greeting.method)};
    co_await client.write_all(asio::buffer(choice), ec);
    // The refusal is sent before closing, so the client learns that no method was acceptable.
    if (ec || greeting.method == kSocksNoAcceptableMethod) {
        co_return;
    }

    Origin origin{tag, {}};
    if (greeting.method == kPassword) {
        auto login = co_await in.next<SocksLogin>([](std::string_view b) { return parse_socks_login(b); });
        if (login.status != WireStatus::Ready) {
            co_return;
        }
        // Stays false when there are no accounts, which refuses every login.
        bool ok = false;
        for (const auto& a : cfg.accounts) {
            // Every account is compared, so the time taken does not tell which part was wrong.
            const bool match = equal_secret(a.user, login.user) & equal_secret(a.pass, login.pass);
            ok = ok || match;
        }
        // The login reply carries its own version byte, 1 rather than 5, and 0 means success.
        const char status[2] = {1, static_cast<char>(ok ? 0 : 1)};
        co_await client.write_all(asio::buffer(status), ec);
        if (ec || !ok) {
            co_return;
        }
        origin.user = std::move(login.user);
    }

    auto request = co_await in.next<SocksRequest>([](std::string_view b) { return parse_socks_request(b); });
    // Only Refuse comes with a reply code to send; the other failures close without an answer.
    if (request.status == WireStatus::Refuse) {
        co_await client.write_all(asio::buffer(reply(request.reply)), ec);
        co_return;
    }
    if (request.status != WireStatus::Ready) {
        co_return;
    }
    Endpoint dest{std::move(request.domain), request.ip, request.port};
    if (request.command != kConnect) {
        co_await client.write_all(asio::buffer(reply(kCommandNotSupported)), ec);
        co_return;
    }

    OutboundHandler& out = services.route(origin, dest, false);
    // The limit covers the handshake alone. Left running, it would also count the time spent
    // opening the remote and relaying.
    deadline.reset();
    if (out.kind() != OutboundHandler::Kind::Connect) {
        if (!out.answers()) {
            co_await client.write_all(asio::buffer(reply(static_cast<std::uint8_t>(OpenCode::NotAllowed))),
                                      ec);
            co_return;
        }
        co_await client.write_all(asio::buffer(reply(0)), ec);
        if (!ec) {
            co_await out.serve(client);
        }
        co_return;
    }
    // The success reply waits for the open to finish, so a failure can still reach the client as a
    // code. That code goes out as the reply byte unchanged, so the values of `OpenCode` must stay
    // SOCKS5 reply codes.
    auto remote = co_await out.open(dest);
    if (!remote) {
        co_await client.write_all(asio::buffer(reply(static_cast<std::uint8_t>(remote.error().code))), ec);
        co_return;
    }
    co_await client.write_all(asio::buffer(reply(0)), ec);
    if (ec) {
        co_return;
    }
    // A client may send data right behind its request without waiting for the reply. Those bytes
    // are already in the reader's buffer, and the remote would miss them if `in.rest()` were not
    // handed over.
    co_await relay(client, **remote, in.rest(), std::chrono::seconds(services.conn_idle_seconds));
}

}  // namespace kcore
