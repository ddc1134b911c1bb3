/*
 * Decodes the front of a byte buffer into a SOCKS5 handshake step, a VLESS response header or a
 * length-framed message. The four parse functions keep nothing between calls: after NeedMore the
 * caller passes the same bytes again with more behind them, and after Ready `used` (or `length` +
 * 2) tells where the next message starts. VlessResponseHeader keeps its place instead, so its
 * caller passes each piece once. A length is checked against the bytes present before what lies
 * behind it is read.
 */
#include "wire.h"

#include <array>
#include <cstring>

#include "base/bytes.h"

namespace kcore {
namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kPassword = 0x02;
constexpr std::uint8_t kLoginVersion = 1;

// The cast makes 0xFF read as 255 and not as -1 where char is signed. The caller must have checked
// that `at` lies inside `in`.
std::uint8_t byte_at(std::string_view in, std::size_t at) {
    return static_cast<std::uint8_t>(in[at]);
}

}  // namespace

SocksGreeting parse_socks_greeting(std::string_view in, bool password_auth) {
    SocksGreeting g;
    if (!in.empty() && byte_at(in, 0) != kSocksVersion) {
        g.status = WireStatus::Close;
        return g;
    }
    // With a count of 2 the greeting needs 2 + 2 = 4 bytes. The size test comes first, so the
    // count is read only once it is there.
    if (in.size() < 2 || in.size() < 2u + byte_at(in, 1)) {
        return g;
    }
    const std::string_view methods = in.substr(2, byte_at(in, 1));
    const std::uint8_t wanted = password_auth ? kPassword : kNoAuth;
    g.method =
        methods.find(static_cast<char>(wanted)) != std::string_view::npos ? wanted : kSocksNoAcceptableMethod;
    g.used = 2u + methods.size();
    g.status = WireStatus::Ready;
    return g;
}

SocksLogin parse_socks_login(std::string_view in) {
    SocksLogin l;
    if (!in.empty() && byte_at(in, 0) != kLoginVersion) {
        l.status = WireStatus::Close;
        return l;
    }
    if (in.size() < 2) {
        return l;
    }
    const std::size_t user_len = byte_at(in, 1);
    // The 3 covers the version and both length bytes, so the password's length at 2 + user_len can
    // be read once this passes. User "u1" with password "p1" makes 3 + 2 + 2 = 7 bytes.
    if (in.size() < 3 + user_len) {
        return l;
    }
    const std::size_t pass_len = byte_at(in, 2 + user_len);
    if (in.size() < 3 + user_len + pass_len) {
        return l;
    }
    l.user.assign(in.substr(2, user_len));
    l.pass.assign(in.substr(3 + user_len, pass_len));
    l.used = 3 + user_len + pass_len;
    l.status = WireStatus::Ready;
    return l;
}

SocksRequest parse_socks_request(std::string_view in) {
    SocksRequest r;
    if (!in.empty() && byte_at(in, 0) != kSocksVersion) {
        r.status = WireStatus::Close;
        return r;
    }
    if (in.size() < 4) {
        return r;
    }
    r.command = byte_at(in, 1);
    const std::uint8_t atyp = byte_at(in, 3);
    std::size_t at = 4;
    if (atyp == 1) {
        if (in.size() < at + 4) {
            return r;
        }
        asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), in.data() + at, v4.size());
        r.ip = asio::ip::address_v4(v4);
        at += 4;
    } else if (atyp == 4) {
        if (in.size() < at + 16) {
            return r;
        }
        asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), in.data() + at, v6.size());
        r.ip = asio::ip::address_v6(v6);
        at += 16;
    } else if (atyp == 3) {
        if (in.size() < at + 1 || in.size() < at + 1 + byte_at(in, at)) {
            return r;
        }
        const std::string name(in.substr(at + 1, byte_at(in, at)));
        at += 1 + name.size();
        asio::error_code lit;
        const auto literal = asio::ip::make_address(name, lit);
        if (!lit) {
            r.ip = literal;
        } else if (name.empty() || name.find('\0') != std::string::npos) {
            // Answered as soon as the name is in, without waiting for the port.
            r.status = WireStatus::Refuse;
            r.reply = kSocksAddressNotSupported;
            r.used = at;
            return r;
        } else {
            r.domain = name;
        }
    } else {
        r.status = WireStatus::Refuse;
        r.reply = kSocksAddressNotSupported;
        r.used = at;
        return r;
    }
    if (in.size() < at + 2) {
        return r;
    }
    r.port = be16(in, at);
    r.used = at + 2;
    r.status = WireStatus::Ready;
    return r;
}

// Works byte by byte, so the header may be split anywhere. For 00 03 61 62 63 the second byte sets
// addons_left_ to 3 and the fifth brings it to 0, which gives Ready.
std::size_t VlessResponseHeader::take(std::string_view in) {
    std::size_t used = 0;
    while (used < in.size() && status_ == WireStatus::NeedMore) {
        const auto b = byte_at(in, used++);
        if (seen_ == 0 && b != 0) {
            status_ = WireStatus::Close;
            return used;
        }
        if (seen_ == 1) {
            addons_left_ = b;
        } else if (seen_ > 1) {
            --addons_left_;
        }
        ++seen_;
        // addons_left_ is 0 after the version byte too, before the length is known, hence the test
        // of seen_.
        if (seen_ >= 2 && addons_left_ == 0) {
            status_ = WireStatus::Ready;
        }
    }
    return used;
}

LengthFrame parse_length_frame(std::string_view in, std::size_t max_length) {
    LengthFrame f;
    if (in.size() < 2) {
        return f;
    }
    f.length = be16(in, 0);
    // Decided from the two length bytes alone, before any of an over-long body arrives.
    if (f.length > max_length) {
        f.status = WireStatus::Close;
    } else if (in.size() >= 2 + f.length) {
        f.status = WireStatus::Ready;
    }
    return f;
}

}  // namespace kcore
