#include "socks.h"

#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "relay.h"

namespace kcore {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kPassword = 0x02;
constexpr std::uint8_t kNoMethod = 0xFF;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kCommandNotSupported = 7;
constexpr std::uint8_t kAddressNotSupported = 8;

// Reads exact amounts from the client; bytes past the handshake stay in `buf` for the relay.
class HandshakeReader {
public:
    explicit HandshakeReader(TcpStream& s) : s_(s) {}

    // Fills `out` with the next n bytes; false when the client went away first.
    awaitable<bool> take(std::size_t n, std::string& out) {
        while (buf_.size() < n) {
            char tmp[512];
            asio::error_code ec;
            const std::size_t got = co_await s_.read_some(asio::buffer(tmp), ec);
            if (ec) {
                co_return false;
            }
            buf_.append(tmp, got);
        }
        out.assign(buf_, 0, n);
        buf_.erase(0, n);
        co_return true;
    }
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
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

awaitable<void> serve_socks(tcp::socket sock,
                            const SocksInbound& cfg,
                            const std::string& tag,
                            const Services& services) {
    auto ex = co_await asio::this_coro::executor;
    asio::error_code nodelay_ec;
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    TcpStream client(std::move(sock));
    HandshakeReader in(client);
    auto deadline = std::make_unique<Deadline>(ex, kHandshakeLimit, client);
    asio::error_code ec;
    std::string b;

    bool got = co_await in.take(2, b);
    if (!got || static_cast<std::uint8_t>(b[0]) != kVersion) {
        co_return;
    }
    std::string methods;
    got = co_await in.take(static_cast<std::uint8_t>(b[1]), methods);
    if (!got) {
        co_return;
    }
    const std::uint8_t wanted = cfg.password_auth ? kPassword : kNoAuth;
    const std::uint8_t chosen =
        methods.find(static_cast<char>(wanted)) != std::string::npos ? wanted : kNoMethod;
    const char choice[2] = {static_cast<char>(kVersion), static_cast<char>(chosen)};
    co_await client.write_all(asio::buffer(choice), ec);
    if (ec || chosen == kNoMethod) {
        co_return;
    }

    Origin origin{tag, {}};
    if (chosen == kPassword) {
        std::string user;
        std::string pass;
        // One await per statement: GCC 12 mishandles co_await inside short-circuit expressions.
        got = co_await in.take(2, b);
        if (!got || b[0] != 1) {
            co_return;
        }
        got = co_await in.take(static_cast<std::uint8_t>(b[1]), user);
        if (!got) {
            co_return;
        }
        got = co_await in.take(1, b);
        if (!got) {
            co_return;
        }
        got = co_await in.take(static_cast<std::uint8_t>(b[0]), pass);
        if (!got) {
            co_return;
        }
        bool ok = false;
        for (const auto& a : cfg.accounts) {
            // Every account is compared, so the time taken does not tell which part was wrong.
            const bool match = equal_secret(a.user, user) & equal_secret(a.pass, pass);
            ok = ok || match;
        }
        const char status[2] = {1, static_cast<char>(ok ? 0 : 1)};
        co_await client.write_all(asio::buffer(status), ec);
        if (ec || !ok) {
            co_return;
        }
        origin.user = std::move(user);
    }

    got = co_await in.take(4, b);
    if (!got || static_cast<std::uint8_t>(b[0]) != kVersion) {
        co_return;
    }
    const std::uint8_t command = static_cast<std::uint8_t>(b[1]);
    const std::uint8_t atyp = static_cast<std::uint8_t>(b[3]);
    Endpoint dest;
    std::string addr;
    if (atyp == 1) {
        got = co_await in.take(4, addr);
        if (!got) {
            co_return;
        }
        asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), addr.data(), v4.size());
        dest.ip = asio::ip::address_v4(v4);
    } else if (atyp == 4) {
        got = co_await in.take(16, addr);
        if (!got) {
            co_return;
        }
        asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), addr.data(), v6.size());
        dest.ip = asio::ip::address_v6(v6);
    } else if (atyp == 3) {
        got = co_await in.take(1, b);
        if (!got) {
            co_return;
        }
        got = co_await in.take(static_cast<std::uint8_t>(b[0]), addr);
        if (!got) {
            co_return;
        }
        asio::error_code lit;
        const auto literal = asio::ip::make_address(addr, lit);
        if (!lit) {
            dest.ip = literal;
        } else if (addr.empty() || addr.find('\0') != std::string::npos) {
            co_await client.write_all(asio::buffer(reply(kAddressNotSupported)), ec);
            co_return;
        } else {
            dest.domain = std::move(addr);
        }
    } else {
        co_await client.write_all(asio::buffer(reply(kAddressNotSupported)), ec);
        co_return;
    }
    got = co_await in.take(2, b);
    if (!got) {
        co_return;
    }
    dest.port =
        static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[0]) << 8) | static_cast<std::uint8_t>(b[1]));
    if (command != kConnect) {
        co_await client.write_all(asio::buffer(reply(kCommandNotSupported)), ec);
        co_return;
    }

    OutboundHandler& out = services.route(origin, dest, false);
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
    auto remote = co_await out.open(dest);
    if (!remote) {
        co_await client.write_all(asio::buffer(reply(static_cast<std::uint8_t>(remote.error().code))), ec);
        co_return;
    }
    co_await client.write_all(asio::buffer(reply(0)), ec);
    if (ec) {
        co_return;
    }
    co_await relay(client, **remote, in.rest(), std::chrono::seconds(services.conn_idle_seconds));
}

}  // namespace kcore
