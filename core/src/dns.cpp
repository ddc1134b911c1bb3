#include "dns.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <asio/ip/udp.hpp>

#include "errors.h"
#include "wire.h"

namespace kcore {
namespace {

std::uint16_t random_id() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint16_t>(gen());
}

}  // namespace

Result<std::unique_ptr<DnsClient>> DnsClient::create(const DnsConfig& cfg, GeoLoader& geo) {
    std::unique_ptr<DnsClient> c(new DnsClient());
    c->cfg_ = cfg;
    std::size_t i = 0;
    for (const auto& s : cfg.servers) {
        Server server{s, {}};
        for (const auto& d : s.domains) {
            if (auto r = server.matcher.add_entry(d, geo); !r) {
                return fail(std::move(r.error()).context("dns.servers[" + std::to_string(i) + "]"));
            }
        }
        c->servers_.push_back(std::move(server));
        ++i;
    }
    return c;
}

bool DnsClient::has_server_for(std::string_view host) const {
    return std::any_of(servers_.begin(), servers_.end(),
                       [&](const Server& s) { return s.matcher.match(host); });
}

awaitable<Result<DnsAnswer>> DnsClient::query_udp(const Server& s,
                                                  const Endpoint& to,
                                                  const std::string& msg,
                                                  std::uint16_t id,
                                                  std::uint16_t type) {
    auto ex = co_await asio::this_coro::executor;
    // The socket and the time-out flag are shared with the timer's handler, which may still be
    // queued when this coroutine has already returned.
    struct Exchange {
        explicit Exchange(const asio::any_io_executor& e) : sock(e), timer(e) {}
        asio::ip::udp::socket sock;
        asio::steady_timer timer;
        bool timed_out = false;
    };
    auto x = std::make_shared<Exchange>(ex);
    asio::error_code ec;
    x->sock.open(to.ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) {
        ec = prepare_outbound_socket(x->sock);
    }
    if (ec) {
        co_return fail(socket_error("dns: udp", ec));
    }
    const asio::ip::udp::endpoint server(to.ip, to.port);
    x->timer.expires_after(std::chrono::milliseconds(s.spec.timeout_ms));
    x->timer.async_wait([x](const asio::error_code& e) {
        if (!e) {
            x->timed_out = true;
            asio::error_code ignored;
            x->sock.close(ignored);
        }
    });
    auto [se, sent] = co_await x->sock.async_send_to(asio::buffer(msg), server, nothrow_awaitable);
    (void)sent;
    if (se) {
        x->timer.cancel();
        co_return fail(x->timed_out
                           ? Error("dns: no answer within " + std::to_string(s.spec.timeout_ms) + " ms")
                           : socket_error("dns: send", se));
    }
    std::vector<char> buf(4096);
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [re, n] = co_await x->sock.async_receive_from(asio::buffer(buf), from, nothrow_awaitable);
        if (re) {
            x->timer.cancel();
            co_return fail(x->timed_out
                               ? Error("dns: no answer within " + std::to_string(s.spec.timeout_ms) + " ms")
                               : socket_error("dns: receive", re));
        }
        if (from != server) {
            continue;
        }
        auto ans = parse_dns_response(std::string_view(buf.data(), n), id, type);
        if (!ans) {
            continue;  // a stray or forged datagram: keep waiting for the real one
        }
        x->timer.cancel();
        const bool truncated = n >= 4 && (static_cast<std::uint8_t>(buf[2]) & 0x02) != 0;
        if (truncated) {
            co_return co_await query_stream(s, to, msg, id, type);
        }
        co_return ans;
    }
}

awaitable<Result<DnsAnswer>> DnsClient::query_stream(const Server& s,
                                                     const Endpoint& to,
                                                     const std::string& msg,
                                                     std::uint16_t id,
                                                     std::uint16_t type) {
    auto ex = co_await asio::this_coro::executor;
    DnsRoute route = router_(to, false);
    if (route.blocked || !route.open) {
        co_return fail("dns: the rules block " + to.text());
    }
    auto opened = co_await route.open(to);
    if (!opened) {
        co_return fail(std::move(opened.error()).context("dns: " + to.text()));
    }
    std::unique_ptr<Stream> stream = std::move(*opened);
    const bool https = s.spec.transport == DnsTransport::Https;
    if (https) {
        auto secured = co_await tls_(std::move(stream), s.spec.host);
        if (!secured) {
            co_return fail(std::move(secured.error()).context("dns: " + to.text()));
        }
        stream = std::move(*secured);
    }
    Deadline deadline(ex, std::chrono::milliseconds(s.spec.timeout_ms), *stream);
    std::string request;
    if (https) {
        const bool v6 = s.spec.host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + s.spec.host + "]" : s.spec.host;
        if (s.spec.port != 443) {
            host += ":" + std::to_string(s.spec.port);
        }
        request = "POST " + s.spec.path + " HTTP/1.1\r\nHost: " + host +
                  "\r\nContent-Type: application/dns-message\r\nAccept: "
                  "application/dns-message\r\nContent-Length: " +
                  std::to_string(msg.size()) + "\r\nConnection: close\r\n\r\n" + msg;
    } else {
        request += static_cast<char>(msg.size() >> 8);
        request += static_cast<char>(msg.size() & 0xFF);
        request += msg;
    }
    asio::error_code ec;
    co_await stream->write_all(asio::buffer(request), ec);
    std::string got;
    std::vector<char> buf(8192);
    while (!ec) {
        const std::size_t n = co_await stream->read_some(asio::buffer(buf), ec);
        got.append(buf.data(), n);
        if (got.size() > 65536 + 4096) {
            co_return fail("dns: answer too large");
        }
        if (!https && parse_length_frame(got, 0xFFFF).status == WireStatus::Ready) {
            break;
        }
    }
    if (deadline.expired()) {
        co_return fail("dns: no answer within " + std::to_string(s.spec.timeout_ms) + " ms");
    }
    if (ec && !is_end_of_stream(ec)) {
        co_return fail(socket_error("dns: " + to.text(), ec));
    }
    std::string body;
    if (https) {
        auto b = doh_response_body(got);
        if (!b) {
            co_return fail(b.error());
        }
        body = std::move(*b);
    } else {
        const LengthFrame frame = parse_length_frame(got, 0xFFFF);
        if (frame.status != WireStatus::Ready) {
            co_return fail("dns: truncated answer");
        }
        body = got.substr(2, frame.length);
    }
    co_return parse_dns_response(body, id, type);
}

awaitable<Result<DnsAnswer>> DnsClient::query(const Server& s, const std::string& name, std::uint16_t type) {
    if (!router_) {
        co_return fail("dns: not ready");
    }
    const std::uint16_t id = random_id();
    const std::string msg = build_dns_query(id, name, type);
    Endpoint to;
    asio::error_code ec;
    to.ip = asio::ip::make_address(s.spec.host, ec);
    if (ec) {
        to.domain = s.spec.host;
    }
    to.port = s.spec.port;
    if (s.spec.transport == DnsTransport::Udp) {
        DnsRoute route = router_(to, true);
        if (route.blocked) {
            co_return fail("dns: the rules block " + to.text());
        }
        if (route.direct) {
            co_return co_await query_udp(s, to, msg, id, type);
        }
        // Through a node a plain server is asked over TCP, which every outbound carries.
    }
    co_return co_await query_stream(s, to, msg, id, type);
}

awaitable<Result<std::vector<asio::ip::address>>> DnsClient::resolve_type(const std::string& name,
                                                                          std::uint16_t type) {
    const auto key = std::make_pair(name, type);
    if (!cfg_.disable_cache) {
        std::lock_guard lock(cache_lock_);
        if (auto it = cache_.find(key);
            it != cache_.end() && it->second.expires > std::chrono::steady_clock::now()) {
            co_return it->second.addresses;
        }
    }
    std::vector<const Server*> order;
    bool stop = false;
    for (const auto& s : servers_) {
        if (s.matcher.match(name)) {
            order.push_back(&s);
            if (s.spec.final_query) {
                stop = true;
                break;
            }
        }
    }
    if (!stop) {
        // After the servers that name the host, the general ones, as a last resort.
        for (const auto& s : servers_) {
            if (!s.spec.skip_fallback && std::find(order.begin(), order.end(), &s) == order.end()) {
                order.push_back(&s);
            }
        }
    }
    if (order.empty()) {
        // Only a document with no server for this name leaves it to the system.
        auto sys = co_await system_resolve(name);
        if (!sys) {
            co_return fail(sys.error());
        }
        std::vector<asio::ip::address> out;
        for (const auto& a : *sys) {
            if ((type == kTypeA) == a.is_v4()) {
                out.push_back(a);
            }
        }
        co_return out;
    }
    Error last("no server answered");
    for (const Server* s : order) {
        auto ans = co_await query(*s, name, type);
        if (!ans) {
            last = ans.error();
            continue;
        }
        if (ans->rcode != 0 && ans->rcode != 3) {
            last = Error("dns: server answered with code " + std::to_string(ans->rcode));
            continue;
        }
        if (!cfg_.disable_cache) {
            std::lock_guard lock(cache_lock_);
            const auto ttl = std::clamp<std::uint32_t>(ans->ttl, 1, 3600);
            cache_[key] = {ans->addresses, std::chrono::steady_clock::now() + std::chrono::seconds(ttl)};
        }
        co_return ans->addresses;
    }
    co_return fail(last);
}

awaitable<Result<std::vector<asio::ip::address>>> DnsClient::resolve(std::string host,
                                                                     DomainStrategy strategy) {
    asio::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        co_return std::vector<asio::ip::address>{literal};
    }
    host = normalize_host(host);
    bool want4 = strategy != DomainStrategy::UseIPv6;
    bool want6 = strategy != DomainStrategy::UseIPv4;
    want4 = want4 && cfg_.query_strategy != DomainStrategy::UseIPv6;
    want6 = want6 && cfg_.query_strategy != DomainStrategy::UseIPv4;
    std::vector<asio::ip::address> out;
    Error last("no server answered");
    bool asked = false;
    bool answered = false;
    for (auto [want, type] : {std::pair{want4, kTypeA}, std::pair{want6, kTypeAAAA}}) {
        if (!want) {
            continue;
        }
        asked = true;
        auto got = co_await resolve_type(host, type);
        if (!got) {
            last = got.error();
            continue;
        }
        answered = true;
        out.insert(out.end(), got->begin(), got->end());
    }
    if (out.empty()) {
        if (!asked) {
            co_return fail("dns: resolve " + host + ": the query strategy allows no address family");
        }
        if (answered) {
            co_return fail("dns: resolve " + host + ": no address");
        }
        co_return fail(std::move(last).context("dns: resolve " + host));
    }
    co_return out;
}

}  // namespace kcore
