#pragma once
// The subscription download's own name resolution and HTTP fetch. The system resolver is never
// asked: the tunnel or a broken local DNS may stand between the user and the subscription server, so
// the host is resolved through the resolver list (DNS-over-HTTPS POSTs to IP-literal endpoints, or
// plain UDP to port 53), and the connection is pinned to the address found while Host, TLS server
// name and certificate check keep the address's host name. Texts are Chinese only; callers show them
// inside their own localized frames.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "net/http.h"

// ---- Resolver list and DNS messages

// The built-in resolver list, unless the stored subscription text carries its own non-empty
// "/kelpa/dns/resolver" list, which then replaces it entirely. Never fails.
[[nodiscard]] std::vector<std::string> bootstrap_resolvers(std::optional<std::string_view> stored_raw);

struct DnsAnswer {
    struct A {
        std::string address;  // dotted decimal
        bool operator==(const A&) const = default;
    };
    struct Cname {
        std::string target;  // labels joined by ".", no trailing dot, ASCII lower case
        bool operator==(const Cname&) const = default;
    };
    std::variant<A, Cname> value;

    bool operator==(const DnsAnswer&) const = default;
};

// The query id: the low 16 bits of the nanoseconds since the Unix epoch with the lowest bit set, or
// 1 for a clock before the epoch.
[[nodiscard]] std::uint16_t bootstrap_query_id_from(std::int64_t unix_nanoseconds);
[[nodiscard]] std::uint16_t bootstrap_query_id();

// One A query with "recursion desired", no EDNS.
[[nodiscard]] Result<std::string> bootstrap_write_query(std::string_view name, std::uint16_t id);
// The first A record, else the first CNAME target. Never reads outside the message.
[[nodiscard]] Result<DnsAnswer> bootstrap_parse_answer(std::string_view message);
// The id of a DNS message (its first two bytes), 0 for a message shorter than that.
[[nodiscard]] std::uint16_t bootstrap_message_id(std::string_view message);

// ---- Queries and resolution

// One query of one resolver entry: a DNS-over-HTTPS URL or a plain IPv4 server.
[[nodiscard]] Result<DnsAnswer> bootstrap_query(std::string_view entry, std::string_view name);

using BootstrapQuery = std::function<Result<DnsAnswer>(std::string_view entry, std::string_view name)>;
// Walks the list in order, following a CNAME from the list's first entry one level deeper (at most
// three levels). Callers start at depth 0. The query is replaceable for tests of the walk itself.
[[nodiscard]] Result<std::string> bootstrap_resolve(std::string_view name,
                                                    const std::vector<std::string>& list,
                                                    int depth);
[[nodiscard]] Result<std::string> bootstrap_resolve(std::string_view name,
                                                    const std::vector<std::string>& list,
                                                    int depth,
                                                    const BootstrapQuery& query);

// The HTTP client's resolver for one request: every lookup of "host:port" gives the resolved
// address with that port; the host is never looked at.
[[nodiscard]] HttpResolver bootstrap_fixed_resolver(std::string resolved_ipv4);

// ---- Addresses and the fetch

struct ParsedUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written; inside the brackets for a bracketed host
    std::string path;    // from the first '/' after the host, query included, fragment dropped

    bool operator==(const ParsedUrl&) const = default;
};

[[nodiscard]] Result<ParsedUrl> bootstrap_parse_url(std::string_view text);
// Scheme, "://" and the host in ASCII lower case; port and path play no part.
[[nodiscard]] Result<std::string> bootstrap_url_origin(std::string_view text);
// The host with its port as written, without user information. Never fails.
[[nodiscard]] std::string bootstrap_url_netloc(std::string_view text);
// The address a redirect's Location leads to from the current address.
[[nodiscard]] std::string bootstrap_redirect_target(const ParsedUrl& current,
                                                    std::string_view current_text,
                                                    std::string_view location);
[[nodiscard]] bool is_ipv6_literal(std::string_view text);

inline constexpr std::size_t kSubscriptionBodyLimit = 4194304;

struct SubscriptionResponse {
    std::string verify;  // X-Subscription-Verify, trimmed; empty when absent
    std::string expire;  // X-Account-Expire, trimmed; empty when absent
    std::string body;    // UTF-8, at most kSubscriptionBodyLimit bytes
};

// Downloads the subscription, following at most five redirects itself. The device id goes only to
// the starting address's own scheme and host.
[[nodiscard]] Result<SubscriptionResponse> bootstrap_fetch(std::string_view address,
                                                           const std::vector<std::string>& resolvers,
                                                           std::string_view device_id,
                                                           std::string_view user_agent);

// ---- Platform part: the UDP socket of one plain query

inline constexpr std::size_t kUdpDnsMax = 512;

struct UdpDatagram {
    std::string bytes;
    SocketAddressV4 from;
};

// A UDP socket bound to the IPv4 any-address on a port the system picks, with receive and send
// time-outs. Errors carry the system's own text.
class UdpSocket {
public:
    [[nodiscard]] static Result<UdpSocket> open(std::chrono::milliseconds time_outs);
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    ~UdpSocket();

    [[nodiscard]] Result<> send_to(const SocketAddressV4& to, std::string_view bytes);
    // Waits at most `time_out` for one datagram; one larger than kUdpDnsMax bytes is an error.
    [[nodiscard]] Result<UdpDatagram> receive(std::chrono::milliseconds time_out);
    // The system's error of a receive that timed out.
    [[nodiscard]] static Error timed_out();

private:
    explicit UdpSocket(std::intptr_t s) : s_(s) {}
    void close();

    std::intptr_t s_;
};

// Plain DNS servers are always asked on port 53.
[[nodiscard]] std::uint16_t bootstrap_plain_dns_port();
#ifdef KELPA_TEST_HOOKS
// Tests only: lets a test server on another loopback port stand in for port 53.
void bootstrap_set_plain_dns_port_for_tests(std::uint16_t port);
#endif
