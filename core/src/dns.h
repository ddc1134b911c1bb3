#pragma once
// The core's DNS client. A host name is resolved through the document's DNS servers that name it
// (their `domains`), in document order, and through the system's resolver when none does. Each
// query leaves through the routing rules under the DNS section's tag, so a rule decides whether a
// server is reached directly or through a node.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.h"
#include "config.h"
#include "matcher.h"
#include "net.h"

namespace kcore {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

// A query of one question with recursion desired.
[[nodiscard]] std::string build_dns_query(std::uint16_t id, std::string_view name, std::uint16_t type);

struct DnsAnswer {
    std::uint16_t rcode = 0;
    std::vector<asio::ip::address> addresses;
    std::uint32_t ttl = 0;  // the smallest TTL of the records used
};

// Reads a response to a query with this id and type; CNAME chains inside the answer are followed.
[[nodiscard]] Result<DnsAnswer> parse_dns_response(std::string_view msg,
                                                   std::uint16_t id,
                                                   std::uint16_t type);

struct DnsQuestion {
    std::uint16_t id = 0;
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
    std::size_t question_end = 0;  // offset just past the question
};
// The first question of a query, for the DNS outbound.
[[nodiscard]] Result<DnsQuestion> parse_dns_question(std::string_view msg);
// An answer to `query` with the given addresses (A or AAAA records), or with only an rcode.
[[nodiscard]] std::string build_dns_reply(std::string_view query,
                                          const DnsQuestion& q,
                                          const std::vector<asio::ip::address>& addresses,
                                          std::uint16_t rcode,
                                          std::uint32_t ttl);
// The DNS message in a DNS-over-HTTPS server's HTTP/1.1 response: a 200 answer's body, whole,
// chunked or cut to its Content-Length.
[[nodiscard]] Result<std::string> doh_response_body(std::string_view response);

// How a DNS server is reached: a stream towards it, or for a plain UDP server a direct datagram
// exchange when the rules send it direct. Given by the dispatcher.
struct DnsRoute {
    bool direct = false;  // the rules picked a direct outbound
    bool blocked = false;
    std::function<awaitable<Result<std::unique_ptr<Stream>>>(const Endpoint&)> open;
};
using DnsRouter = std::function<DnsRoute(const Endpoint& server, bool udp)>;

class DnsClient {
public:
    [[nodiscard]] static Result<std::unique_ptr<DnsClient>> create(const DnsConfig& cfg, GeoLoader& geo);

    // Called once the outbounds exist; queries before that fail.
    void set_router(DnsRouter router) { router_ = std::move(router); }
    void set_tls(
        std::function<awaitable<Result<std::unique_ptr<Stream>>>(std::unique_ptr<Stream>, std::string)> tls) {
        tls_ = std::move(tls);
    }

    // The addresses of `host` that `strategy` allows (UseIP: IPv4 first, then IPv6).
    [[nodiscard]] awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host,
                                                                            DomainStrategy strategy);

    // Whether a server names this host (for tests and the log).
    [[nodiscard]] bool has_server_for(std::string_view host) const;

private:
    struct Server {
        DnsServer spec;
        DomainMatcher matcher;
    };
    struct CacheEntry {
        std::vector<asio::ip::address> addresses;
        std::chrono::steady_clock::time_point expires;
    };

    DnsClient() = default;
    awaitable<Result<DnsAnswer>> query(const Server& s, const std::string& name, std::uint16_t type);
    awaitable<Result<DnsAnswer>> query_udp(const Server& s,
                                           const Endpoint& to,
                                           const std::string& msg,
                                           std::uint16_t id,
                                           std::uint16_t type);
    awaitable<Result<DnsAnswer>> query_stream(const Server& s,
                                              const Endpoint& to,
                                              const std::string& msg,
                                              std::uint16_t id,
                                              std::uint16_t type);
    awaitable<Result<std::vector<asio::ip::address>>> resolve_type(const std::string& name,
                                                                   std::uint16_t type);

    DnsConfig cfg_;
    std::vector<Server> servers_;
    DnsRouter router_;
    std::function<awaitable<Result<std::unique_ptr<Stream>>>(std::unique_ptr<Stream>, std::string)> tls_;
    std::mutex cache_lock_;
    std::map<std::pair<std::string, std::uint16_t>, CacheEntry> cache_;
};

}  // namespace kcore
