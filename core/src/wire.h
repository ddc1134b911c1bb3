#pragma once
// The byte layouts that peers and local programs send and the core takes apart: the SOCKS5
// handshake a client sends the inbound, the VLESS response header a node sends back, and the
// length-framed messages of DNS over TCP and of VLESS UDP. Each decoder looks at what has arrived so
// far and says whether it needs more, what it found, or that the peer broke the layout; none reads
// past what it is given, so the coroutines that own the sockets only feed them bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace kcore {

enum class WireStatus {
    NeedMore,  // the bytes so far end inside the message
    Close,     // not this protocol: drop the connection without an answer
    Refuse,    // a well-formed request the server answers with an error code, then closes
    Ready,     // one whole message, `used` bytes long
};

inline constexpr std::uint8_t kSocksNoAcceptableMethod = 0xFF;
inline constexpr std::uint8_t kSocksAddressNotSupported = 8;

// Version 5, the count of methods, the methods. `method` is the one the server picks (no login,
// or username and password when the inbound asks for it), or 0xFF when the client offers neither.
struct SocksGreeting {
    WireStatus status = WireStatus::NeedMore;
    std::size_t used = 0;
    std::uint8_t method = kSocksNoAcceptableMethod;
};
[[nodiscard]] SocksGreeting parse_socks_greeting(std::string_view in, bool password_auth);

// The RFC 1929 login: version 1, then the user and the password, each after its one-byte length.
struct SocksLogin {
    WireStatus status = WireStatus::NeedMore;
    std::size_t used = 0;
    std::string user;
    std::string pass;
};
[[nodiscard]] SocksLogin parse_socks_login(std::string_view in);

// The request: version 5, the command, a reserved byte, the address (IPv4, a host name or IPv6)
// and the port. A host name that is an address literal comes out as that address. An unknown
// address type, or a name that is empty or holds a NUL, is refused with `reply`.
struct SocksRequest {
    WireStatus status = WireStatus::NeedMore;
    std::size_t used = 0;
    std::uint8_t command = 0;
    std::string domain;  // empty when the destination is an address
    asio::ip::address ip;
    std::uint16_t port = 0;
    std::uint8_t reply = 0;
};
[[nodiscard]] SocksRequest parse_socks_request(std::string_view in);

// The VLESS response header, version 0 and add-ons behind their one-byte length, as it arrives in
// pieces from the front of the node's stream.
class VlessResponseHeader {
public:
    // Takes header bytes off the front of `in` and returns how many; what follows is payload.
    std::size_t take(std::string_view in);
    // NeedMore, Ready once the whole header was taken, or Close when the node's answer is not VLESS.
    [[nodiscard]] WireStatus status() const { return status_; }

private:
    WireStatus status_ = WireStatus::NeedMore;
    std::size_t seen_ = 0;
    std::size_t addons_left_ = 0;
};

// A message behind its length in two bytes, big-endian. Ready with `length` when all of it is in
// (the frame is `length` + 2 bytes), Close when the length is over `max_length`.
struct LengthFrame {
    WireStatus status = WireStatus::NeedMore;
    std::size_t length = 0;
};
[[nodiscard]] LengthFrame parse_length_frame(std::string_view in, std::size_t max_length);

}  // namespace kcore
