// Fuzz target: what any local program sends the SOCKS5 inbound before its connection is relayed,
// the greeting, the login and the request, taken apart as the server does. The first byte picks
// whether the inbound asks for a login; the rest is the client's bytes. Beyond staying within the
// input, each stage must decide once: a decision made on the bytes so far is the one more bytes
// give too, since the server acts on it as soon as it is made.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire.h"

namespace {

using kcore::WireStatus;

bool same(const kcore::SocksGreeting& a, const kcore::SocksGreeting& b) {
    return a.status == b.status && a.used == b.used && a.method == b.method;
}
bool same(const kcore::SocksLogin& a, const kcore::SocksLogin& b) {
    return a.status == b.status && a.used == b.used && a.user == b.user && a.pass == b.pass;
}
bool same(const kcore::SocksRequest& a, const kcore::SocksRequest& b) {
    return a.status == b.status && a.used == b.used && a.command == b.command && a.domain == b.domain &&
           a.ip == b.ip && a.port == b.port && a.reply == b.reply;
}

// The stage's result on all of `in`, after checking the cuts of it against that result.
template <class Parse>
auto decide(Parse parse, std::string_view in) {
    const auto whole = parse(in);
    if (whole.status != WireStatus::NeedMore && whole.status != WireStatus::Close && whole.used > in.size()) {
        std::abort();
    }
    const std::size_t step = std::max<std::size_t>(1, in.size() / 24);
    for (std::size_t cut = 0; cut < in.size(); cut += step) {
        const auto part = parse(in.substr(0, cut));
        if (part.status != WireStatus::NeedMore && !same(part, whole)) {
            std::abort();
        }
    }
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool password_auth = (data[0] & 1) != 0;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto greeting =
        decide([&](std::string_view b) { return kcore::parse_socks_greeting(b, password_auth); }, in);
    if (greeting.status != WireStatus::Ready) {
        return 0;
    }
    const std::uint8_t wanted = password_auth ? 0x02 : 0x00;
    if (greeting.used != 2u + static_cast<std::uint8_t>(in[1]) ||
        (greeting.method != wanted && greeting.method != kcore::kSocksNoAcceptableMethod)) {
        std::abort();
    }
    if (greeting.method == kcore::kSocksNoAcceptableMethod) {
        return 0;
    }
    in.remove_prefix(greeting.used);

    if (password_auth) {
        const auto login = decide([](std::string_view b) { return kcore::parse_socks_login(b); }, in);
        if (login.status != WireStatus::Ready) {
            return 0;
        }
        if (login.used != 3 + login.user.size() + login.pass.size() ||
            in.substr(2, login.user.size()) != login.user) {
            std::abort();
        }
        in.remove_prefix(login.used);
    }

    const auto request = decide([](std::string_view b) { return kcore::parse_socks_request(b); }, in);
    if (request.status == WireStatus::Refuse && request.reply != kcore::kSocksAddressNotSupported) {
        std::abort();
    }
    if (request.status == WireStatus::Ready) {
        // A destination is a name or an address, never both; a name is never an address literal.
        asio::error_code ec;
        (void)asio::ip::make_address(request.domain, ec);
        if (!request.domain.empty() &&
            (!ec || request.domain.find('\0') != std::string_view::npos || !request.ip.is_unspecified())) {
            std::abort();
        }
    }
    return 0;
}
