#pragma once
// The host name a program's first bytes carry: the Host header of an HTTP/1.x request and the
// server_name of a TLS ClientHello. Programs of the machine connect to addresses; these names are
// what lets the domain rules apply to their connections.
//
// Each sniffer looks at the bytes a flow has sent so far, from its first byte, and says whether they
// carry a host, cannot be its protocol (or carry no usable host), or are a proper beginning that
// needs more bytes. Nothing here allocates beyond the returned name, and every length read from the
// bytes is checked against what is there: the input is whatever any local program sends.
//
// Plain C++20 with no other headers of the project, so the libFuzzer build can compile it alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kcore {

enum class SniffStatus {
    Found,     // `host` holds the name
    NotThis,   // not this protocol, or no usable host in it
    NeedMore,  // a proper beginning so far
};

struct SniffResult {
    SniffStatus status = SniffStatus::NotThis;
    std::string host;  // normalised (see sniffed_host_name); empty unless Found
};

// The request line ("METHOD target HTTP/1.x") and the first Host header, port stripped. A bracketed
// IPv6 literal, an address literal, or anything that is not a DNS name gives NotThis, as does a
// header block that ends without a Host.
[[nodiscard]] SniffResult sniff_http_host(std::string_view bytes);

// A handshake record holding a whole ClientHello, its lengths consistent at every level, and the
// first host_name entry of its server_name extension. A ClientHello spread over several records is
// not followed (NotThis): no client sends one that large.
[[nodiscard]] SniffResult sniff_tls_server_name(std::string_view bytes);

// Which sniffers run, and what they found.
struct SniffOutcome {
    SniffStatus status = SniffStatus::NotThis;
    std::string host;
    std::string_view protocol;  // "http" or "tls" when Found
};
// The enabled sniffers over the same bytes: Found when one finds a host, NeedMore while any still
// needs more, else NotThis.
[[nodiscard]] SniffOutcome sniff_host(std::string_view bytes, bool http, bool tls);

// Lower case, one trailing dot removed; then only a DNS host name passes: 1 to 253 bytes, labels of
// 1 to 63 letters, digits, '-' or '_' that neither begin nor end with '-', and a last label that is
// not all digits (so no address literal passes).
[[nodiscard]] std::optional<std::string> sniffed_host_name(std::string_view raw);

// The most bytes read while sniffing: one TLS record of the largest size with its header, far more
// than any HTTP request needs to reach its Host header.
inline constexpr std::size_t kSniffMaxBytes = 5 + 16384;

}  // namespace kcore
