#include "net/bootstrap.h"

#include <atomic>
#include <charconv>

#include "base/builtin.h"
#include "base/bytes.h"
#include "base/dns_wire.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace {

constexpr auto kQueryTimeLimit = std::chrono::milliseconds(1500);
constexpr auto kFetchTimeLimit = std::chrono::seconds(25);
constexpr std::size_t kDohBodyLimit = 65536;
constexpr int kMaxCnameDepth = 3;
constexpr int kMaxRedirectHop = 5;

#ifdef KELPA_TEST_HOOKS
std::atomic<std::uint16_t> g_plain_dns_port{53};
#endif

// The value at "/kelpa/dns/resolver" when every step of the way is an object member.
const Json* resolver_member(const Json& doc) {
    const Json* at = &doc;
    for (const char* key : {"kelpa", "dns", "resolver"}) {
        if (!at->is_object()) {
            return nullptr;
        }
        auto it = at->find(key);
        if (it == at->end()) {
            return nullptr;
        }
        at = &*it;
    }
    return at;
}

bool is_url_entry(std::string_view entry) {
    return entry.starts_with("https://") || entry.starts_with("http://");
}

Result<DnsAnswer> doh_query(std::string_view entry, std::string_view name) {
    auto url = bootstrap_parse_url(entry);
    if (!url) {
        return fail(std::move(url.error()));
    }
    if (!parse_ipv4_strict(url->host)) {
        return fail("DoH 端点必须是 IP 字面量");
    }
    auto query = bootstrap_write_query(name, bootstrap_query_id());
    if (!query) {
        return fail(std::move(query.error()));
    }
    const std::string label = "DoH " + std::string(entry);
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = std::string(entry);
    request.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
    request.body = std::move(*query);
    request.time_limit = kQueryTimeLimit;

    bool got_head = false;
    bool refused = false;  // our own verdict, as opposed to a broken transfer
    std::string body;
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) -> Result<> {
        got_head = true;
        if (head.status >= 400) {
            refused = true;
            return fail(label + ": " + http_status_error_text(head.status));
        }
        if (head.status != 200) {
            refused = true;
            return fail(label + ": HTTP " + std::to_string(head.status));
        }
        return {};
    };
    handlers.on_body = [&](std::string_view piece) -> Result<> {
        if (piece.size() > kDohBodyLimit - body.size()) {
            refused = true;
            return fail(label + " 响应过大");
        }
        body.append(piece);
        return {};
    };
    auto head = http_stream(request, handlers);
    if (!head) {
        if (refused) {
            return fail(std::move(head.error()));
        }
        if (!got_head) {
            return fail(label + ": " + head.error().full());
        }
        return fail(std::move(head.error()).context(label + " 读取失败"));
    }
    return bootstrap_parse_answer(body);
}

Result<DnsAnswer> udp_query(std::string_view entry, std::string_view name) {
    const auto colon = entry.find(':');
    const auto ip = parse_ipv4_strict(entry.substr(0, colon));
    if (!ip) {
        return fail("UDP DNS 端点无效: " + std::string(entry));
    }
    const std::uint16_t id = bootstrap_query_id();
    auto query = bootstrap_write_query(name, id);
    if (!query) {
        return fail(std::move(query.error()));
    }
    auto socket = UdpSocket::open(kQueryTimeLimit);
    if (!socket) {
        return fail(std::move(socket.error()));
    }
    const SocketAddressV4 server{*ip, bootstrap_plain_dns_port()};
    if (auto sent = socket->send_to(server, *query); !sent) {
        return fail(std::move(sent.error()));
    }
    const auto deadline = std::chrono::steady_clock::now() + kQueryTimeLimit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return fail(UdpSocket::timed_out());
        }
        auto datagram = socket->receive(left);
        if (!datagram) {
            return fail(std::move(datagram.error()));
        }
        // Anyone can send to our port: only the server's own answer to this query counts.
        if (datagram->from != server || datagram->bytes.size() < 2 || be16(datagram->bytes, 0) != id) {
            continue;
        }
        return bootstrap_parse_answer(datagram->bytes);
    }
}

// The number after "+" or nothing, within 64 bits; anything else is not a length.
std::optional<std::uint64_t> content_length(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

std::string status_failure(int status) {
    return "订阅请求失败（HTTP " + std::to_string(status) + "）";
}

}  // namespace

std::vector<std::string> bootstrap_resolvers(std::optional<std::string_view> stored_raw) {
    if (stored_raw && !trim_unicode(*stored_raw).empty()) {
        if (auto doc = parse_json(*stored_raw); doc) {
            if (const Json* member = resolver_member(*doc); member != nullptr && member->is_array()) {
                if (auto own = json_string_list(*member); !own.empty()) {
                    return own;
                }
            }
        }
    }
    return builtin_resolver_list();
}

std::uint16_t bootstrap_query_id_from(std::int64_t unix_nanoseconds) {
    if (unix_nanoseconds < 0) {
        return 1;
    }
    return static_cast<std::uint16_t>((static_cast<std::uint64_t>(unix_nanoseconds) & 0xFFFF) | 1);
}

std::uint16_t bootstrap_query_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return bootstrap_query_id_from(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Result<DnsAnswer> bootstrap_query(std::string_view entry, std::string_view name) {
    return is_url_entry(entry) ? doh_query(entry, name) : udp_query(entry, name);
}

Result<std::string> bootstrap_resolve(std::string_view name,
                                      const std::vector<std::string>& list,
                                      int depth) {
    return bootstrap_resolve(name, list, depth, [](std::string_view entry, std::string_view n) {
        return bootstrap_query(entry, n);
    });
}

Result<std::string> bootstrap_resolve(std::string_view name,
                                      const std::vector<std::string>& list,
                                      int depth,
                                      const BootstrapQuery& query) {
    if (depth > kMaxCnameDepth) {
        return fail("订阅域名 CNAME 层数过多");
    }
    std::optional<Error> last;
    for (const auto& entry : list) {
        auto answer = query(entry, name);
        if (!answer) {
            last = std::move(answer.error());
            continue;
        }
        if (const auto* a = std::get_if<DnsAnswer::A>(&answer->value)) {
            log_line(kInfo, "bootstrap " + std::string(name) + " -> " + a->address + " via " + entry);
            return a->address;
        }
        const auto& target = std::get<DnsAnswer::Cname>(answer->value).target;
        auto deeper = bootstrap_resolve(target, list, depth + 1, query);
        if (deeper) {
            return deeper;
        }
        last = std::move(deeper.error());
    }
    if (last) {
        log_line(kError, "resolve " + std::string(name) + ": " + last->full());
        return fail("订阅域名解析失败");
    }
    return fail("订阅域名解析失败 " + std::string(name));
}

HttpResolver bootstrap_fixed_resolver(std::string resolved_ipv4) {
    return [ip = std::move(resolved_ipv4)](std::string_view host_port) -> Result<SocketAddressV4> {
        std::int64_t port = 0;
        if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
            std::string_view digits = host_port.substr(colon + 1);
            if (digits.starts_with('+')) {
                digits.remove_prefix(1);  // a signed number may carry its plus sign
            }
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
                port = v;
            }
        }
        if (port < 0 || port > 65535) {
            return fail("invalid input: port " + std::to_string(port) + " out of range");
        }
        const auto address = parse_ipv4_strict(ip);
        if (!address) {
            return fail("invalid input: not an IPv4 address");
        }
        return SocketAddressV4{*address, static_cast<std::uint16_t>(port)};
    };
}

Result<SubscriptionResponse> bootstrap_fetch(std::string_view address,
                                             const std::vector<std::string>& resolvers,
                                             std::string_view device_id,
                                             std::string_view user_agent) {
    const std::string start = trimmed(address);
    auto start_origin = bootstrap_url_origin(start);
    if (!start_origin) {
        return fail(std::move(start_origin.error()));
    }
    std::string current = start;
    for (int hop = 0; hop <= kMaxRedirectHop; ++hop) {
        auto url = bootstrap_parse_url(current);
        if (!url) {
            return fail(std::move(url.error()));
        }
        std::string host = trimmed(url->host);
        while (!host.empty() && host.back() == '.') {
            host.pop_back();
        }
        host = ascii_lowercase(host);
        std::string ip;
        if (auto v4 = parse_ipv4_strict(host)) {
            ip = ipv4_text(*v4);
        } else if (is_ipv6_literal(host)) {
            return fail("订阅地址不接受 IPv6");
        } else {
            auto resolved = bootstrap_resolve(host, resolvers, 0);
            if (!resolved) {
                return fail(std::move(resolved.error()));
            }
            ip = std::move(*resolved);
        }
        log_line(kInfo, "fetch resolved " + url->host + " -> " + ip + " via bootstrap dns");
        auto origin = bootstrap_url_origin(current);
        if (!origin) {
            return fail(std::move(origin.error()));
        }

        HttpRequest request;
        request.url = current;
        request.time_limit = kFetchTimeLimit;
        request.resolver = bootstrap_fixed_resolver(ip);
        request.headers = {{"User-Agent", std::string(user_agent)},
                           {"Accept", "*/*"},
                           {"Accept-Encoding", "identity"},
                           {"Connection", "close"}};
        if (*origin == *start_origin) {
            request.headers.push_back({"X-Device-Id", std::string(device_id)});
        }

        bool got_head = false;
        bool refused = false;
        int status = 0;
        std::string location;
        SubscriptionResponse answer;
        HttpHandlers handlers;
        handlers.on_head = [&](const HttpHead& head) -> Result<> {
            got_head = true;
            status = head.status;
            location = head.header("Location").value_or("");
            answer.verify = trimmed(head.header("X-Subscription-Verify").value_or(""));
            answer.expire = trimmed(head.header("X-Account-Expire").value_or(""));
            if (auto length = head.header("Content-Length")) {
                // Refused before the body is read, so a huge announced body costs no time.
                if (auto n = content_length(*length); n && *n > kSubscriptionBodyLimit) {
                    refused = true;
                    return fail("订阅正文过大");
                }
            }
            return {};
        };
        handlers.on_body = [&](std::string_view piece) -> Result<> {
            if (piece.size() > kSubscriptionBodyLimit - answer.body.size()) {
                refused = true;
                return fail("订阅正文过大");
            }
            answer.body.append(piece);
            return {};
        };
        auto sent = http_stream(request, handlers);
        if (!sent) {
            if (refused) {
                return fail(std::move(sent.error()));
            }
            if (got_head) {
                return fail(std::move(sent.error()).context("读取订阅正文失败"));
            }
            // The log names scheme and host only: the rest of the address is the user's credential.
            const std::string text = sent.error().full();
            log_line(kError, "fetch " + url->scheme + "://" + url->host + ": " + text);
            const std::string lower = ascii_lowercase(text);
            const bool certificate = lower.find("certificate") != std::string::npos ||
                                     lower.find("x509") != std::string::npos ||
                                     lower.find("tls") != std::string::npos;
            return fail(
                std::move(sent.error()).context(certificate ? "订阅证书校验失败" : "无法连接订阅服务器"));
        }
        if (auto bad = first_invalid_utf8(answer.body)) {
            return fail(Error("invalid UTF-8 at byte " + std::to_string(*bad)).context("订阅正文不是 UTF-8"));
        }
        if (status >= 300 && status <= 399) {
            if (hop == kMaxRedirectHop) {
                return fail("订阅重定向过多");
            }
            const std::string next = trimmed(location);
            if (next.empty()) {
                return fail(status_failure(status));
            }
            current = bootstrap_redirect_target(*url, current, next);
            continue;
        }
        if (status >= 200 && status <= 299) {
            return answer;
        }
        return fail(status_failure(status));
    }
    return fail("订阅重定向过多");  // not reached: the last hop returns above
}

#ifdef KELPA_TEST_HOOKS
std::uint16_t bootstrap_plain_dns_port() {
    return g_plain_dns_port.load();
}
void bootstrap_set_plain_dns_port_for_tests(std::uint16_t port) {
    g_plain_dns_port.store(port);
}
#else
std::uint16_t bootstrap_plain_dns_port() {
    return 53;
}
#endif
