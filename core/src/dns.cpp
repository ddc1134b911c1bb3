#include "dns.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <asio/ip/udp.hpp>

#include "base/text.h"
#include "errors.h"

namespace kcore {
namespace {

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

std::uint16_t get16(std::string_view m, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(m[at]) << 8) |
                                      static_cast<std::uint8_t>(m[at + 1]));
}

std::uint32_t get32(std::string_view m, std::size_t at) {
    return (std::uint32_t{get16(m, at)} << 16) | get16(m, at + 2);
}

// Reads a possibly compressed name at `pos`; `pos` moves past it in the message (not past the
// target of a pointer). Loops and names longer than 255 bytes are malformed. With a `floor`, every
// pointer must go back to bytes at or after it, so the name lies within [floor, pos).
Result<std::string> read_name(std::string_view m, std::size_t& pos, std::size_t floor = 0) {
    std::string name;
    std::size_t at = pos;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (at >= m.size()) {
            return fail("dns: truncated name");
        }
        const auto len = static_cast<std::uint8_t>(m[at]);
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= m.size() || ++jumps > 32) {
                return fail("dns: malformed name");
            }
            const std::size_t target = ((len & 0x3F) << 8) | static_cast<std::uint8_t>(m[at + 1]);
            if (floor > 0 && (target < floor || target >= at)) {
                return fail("dns: malformed name");
            }
            if (!jumped) {
                pos = at + 2;
            }
            jumped = true;
            at = target;
            continue;
        }
        if ((len & 0xC0) != 0) {
            return fail("dns: malformed name");
        }
        if (len == 0) {
            if (!jumped) {
                pos = at + 1;
            }
            break;
        }
        if (at + 1 + len > m.size()) {
            return fail("dns: truncated name");
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(m.substr(at + 1, len));
        if (name.size() > 255) {
            return fail("dns: malformed name");
        }
        at += 1 + len;
    }
    return ascii_lowercase(name);
}

Result<std::string> encode_name(std::string_view name) {
    std::string out;
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return fail("dns: bad name");
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63) {
            return fail("dns: bad name");
        }
        out += static_cast<char>(label.size());
        out.append(label);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    out += '\0';
    return out;
}

std::uint16_t random_id() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint16_t>(gen());
}

// A small HTTP/1.1 response reader for DNS-over-HTTPS answers.
Result<std::string> http_body(std::string_view resp) {
    const std::size_t head_end = resp.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return fail("dns: bad HTTP answer");
    }
    const std::string head = ascii_lowercase(resp.substr(0, head_end));
    if (!head.starts_with("http/1.")) {
        return fail("dns: bad HTTP answer");
    }
    const std::size_t sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) {
        return fail("dns: HTTP status " + head.substr(sp == std::string::npos ? 0 : sp + 1, 3));
    }
    std::string_view body = resp.substr(head_end + 4);
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        std::string out;
        std::size_t at = 0;
        for (;;) {
            const std::size_t eol = body.find("\r\n", at);
            if (eol == std::string_view::npos) {
                return fail("dns: truncated HTTP answer");
            }
            std::size_t size = 0;
            for (std::size_t i = at; i < eol; ++i) {
                const char c = body[i];
                int d = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
                if (d < 0) {
                    break;
                }
                size = size * 16 + static_cast<std::size_t>(d);
                if (size > 65535) {
                    return fail("dns: bad HTTP answer");
                }
            }
            if (size == 0) {
                return out;
            }
            if (eol + 2 + size > body.size()) {
                return fail("dns: truncated HTTP answer");
            }
            out.append(body.substr(eol + 2, size));
            at = eol + 2 + size + 2;
        }
    }
    const std::size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        const std::size_t v = cl + 17;
        const std::size_t e = head.find("\r\n", v);
        auto n =
            parse_u32(trim_unicode(std::string_view(head).substr(v, e == std::string::npos ? e : e - v)));
        if (!n || *n > body.size()) {
            return fail("dns: truncated HTTP answer");
        }
        return std::string(body.substr(0, *n));
    }
    return std::string(body);
}

}  // namespace

std::string build_dns_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
    std::string out;
    put16(out, id);
    put16(out, 0x0100);  // recursion desired
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    auto encoded = encode_name(name);
    out += encoded ? *encoded : std::string(1, '\0');
    put16(out, type);
    put16(out, 1);
    return out;
}

Result<DnsQuestion> parse_dns_question(std::string_view msg) {
    if (msg.size() < 12) {
        return fail("dns: short message");
    }
    DnsQuestion q;
    q.id = get16(msg, 0);
    if (get16(msg, 4) == 0) {
        return fail("dns: no question");
    }
    std::size_t pos = 12;
    // The reply repeats the question's bytes after a header of its own, so its name may only
    // point within the question.
    auto name = read_name(msg, pos, 12);
    if (!name) {
        return fail(name.error());
    }
    if (pos + 4 > msg.size()) {
        return fail("dns: truncated question");
    }
    q.name = std::move(*name);
    q.type = get16(msg, pos);
    q.qclass = get16(msg, pos + 2);
    q.question_end = pos + 4;
    return q;
}

Result<DnsAnswer> parse_dns_response(std::string_view m, std::uint16_t id, std::uint16_t type) {
    if (m.size() < 12) {
        return fail("dns: short answer");
    }
    if (get16(m, 0) != id) {
        return fail("dns: answer to another query");
    }
    const std::uint16_t flags = get16(m, 2);
    if ((flags & 0x8000) == 0) {
        return fail("dns: not an answer");
    }
    DnsAnswer a;
    a.rcode = flags & 0x000F;
    const std::uint16_t qd = get16(m, 4);
    const std::uint16_t an = get16(m, 6);
    std::size_t pos = 12;
    std::string qname;
    for (std::uint16_t i = 0; i < qd; ++i) {
        auto n = read_name(m, pos);
        if (!n) {
            return fail(n.error());
        }
        if (pos + 4 > m.size()) {
            return fail("dns: truncated answer");
        }
        if (i == 0) {
            qname = *n;
        }
        pos += 4;
    }
    struct Rr {
        std::string name;
        std::uint16_t type;
        std::uint32_t ttl;
        std::string_view data;
        std::size_t data_pos;
    };
    std::vector<Rr> records;
    for (std::uint16_t i = 0; i < an; ++i) {
        auto n = read_name(m, pos);
        if (!n) {
            return fail(n.error());
        }
        if (pos + 10 > m.size()) {
            return fail("dns: truncated answer");
        }
        Rr r{std::move(*n), get16(m, pos), get32(m, pos + 4), {}, 0};
        const std::uint16_t len = get16(m, pos + 8);
        pos += 10;
        if (pos + len > m.size()) {
            return fail("dns: truncated answer");
        }
        r.data = m.substr(pos, len);
        r.data_pos = pos;
        pos += len;
        records.push_back(std::move(r));
    }
    // Follow the CNAME chain from the question's name; records for other names are ignored.
    std::string want = qname;
    bool first_ttl = true;
    for (int hops = 0; hops < 16; ++hops) {
        bool moved = false;
        for (const auto& r : records) {
            if (r.name != want) {
                continue;
            }
            if (r.type == type &&
                ((type == kTypeA && r.data.size() == 4) || (type == kTypeAAAA && r.data.size() == 16))) {
                if (type == kTypeA) {
                    asio::ip::address_v4::bytes_type b;
                    std::memcpy(b.data(), r.data.data(), b.size());
                    a.addresses.emplace_back(asio::ip::address_v4(b));
                } else {
                    asio::ip::address_v6::bytes_type b;
                    std::memcpy(b.data(), r.data.data(), b.size());
                    a.addresses.emplace_back(asio::ip::address_v6(b));
                }
                a.ttl = first_ttl ? r.ttl : std::min(a.ttl, r.ttl);
                first_ttl = false;
            } else if (r.type == 5 && !moved) {
                std::size_t p = r.data_pos;
                auto target = read_name(m, p);
                if (!target) {
                    return fail(target.error());
                }
                a.ttl = first_ttl ? r.ttl : std::min(a.ttl, r.ttl);
                first_ttl = false;
                want = *target;
                moved = true;
            }
        }
        if (!a.addresses.empty() || !moved) {
            break;
        }
    }
    return a;
}

std::string build_dns_reply(std::string_view query,
                            const DnsQuestion& q,
                            const std::vector<asio::ip::address>& addrs,
                            std::uint16_t rcode,
                            std::uint32_t ttl) {
    std::string out;
    put16(out, q.id);
    const std::uint16_t rd = query.size() >= 4 ? (get16(query, 2) & 0x0100) : 0;
    put16(out,
          static_cast<std::uint16_t>(0x8000 | 0x0080 | rd | (rcode & 0xF)));  // answer, recursion available
    put16(out, 1);
    std::uint16_t count = 0;
    for (const auto& a : addrs) {
        count += (q.type == kTypeA && a.is_v4()) || (q.type == kTypeAAAA && a.is_v6()) ? 1 : 0;
    }
    put16(out, count);
    put16(out, 0);
    put16(out, 0);
    out.append(query.substr(12, q.question_end - 12));
    for (const auto& a : addrs) {
        if (q.type == kTypeA && a.is_v4()) {
            put16(out, 0xC00C);
            put16(out, kTypeA);
            put16(out, 1);
            put16(out, static_cast<std::uint16_t>(ttl >> 16));
            put16(out, static_cast<std::uint16_t>(ttl & 0xFFFF));
            put16(out, 4);
            const auto b = a.to_v4().to_bytes();
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
        } else if (q.type == kTypeAAAA && a.is_v6()) {
            put16(out, 0xC00C);
            put16(out, kTypeAAAA);
            put16(out, 1);
            put16(out, static_cast<std::uint16_t>(ttl >> 16));
            put16(out, static_cast<std::uint16_t>(ttl & 0xFFFF));
            put16(out, 16);
            const auto b = a.to_v6().to_bytes();
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
    }
    return out;
}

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
        put16(request, static_cast<std::uint16_t>(msg.size()));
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
        if (!https && got.size() >= 2 && got.size() >= 2u + get16(got, 0)) {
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
        auto b = http_body(got);
        if (!b) {
            co_return fail(b.error());
        }
        body = std::move(*b);
    } else {
        if (got.size() < 2 || got.size() < 2u + get16(got, 0)) {
            co_return fail("dns: truncated answer");
        }
        body = got.substr(2, get16(got, 0));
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
