#include "net/bootstrap.h"

#include <atomic>
#include <charconv>

#include "base/builtin.h"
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

std::uint16_t be16(std::string_view m, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                      static_cast<unsigned char>(m[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

// Skips an owner name; a pointer ends it and is not followed. Returns the offset after the name.
Result<std::size_t> skip_name(std::string_view m, std::size_t pos) {
    int labels = 0;
    while (true) {
        if (pos >= m.size()) {
            return fail("DNS 名字截断");
        }
        const auto b = static_cast<unsigned char>(m[pos]);
        if (b >= 0xC0) {
            if (pos + 1 >= m.size()) {
                return fail("DNS 压缩指针截断");
            }
            return pos + 2;
        }
        if (b == 0) {
            return pos + 1;
        }
        if (++labels > 128) {
            return fail("DNS 名字过长");
        }
        pos += 1 + b;
    }
}

// Reads a CNAME target, following pointers. One counter bounds pointers and labels together, so a
// pointer loop ends however the labels before it ran.
Result<std::string> read_name(std::string_view m, std::size_t pos) {
    int steps = 0;
    std::string name;
    while (true) {
        if (pos >= m.size()) {
            return fail("DNS 名字截断");
        }
        const auto b = static_cast<unsigned char>(m[pos]);
        if (b >= 0xC0) {
            if (pos + 1 >= m.size()) {
                return fail("DNS 压缩指针截断");
            }
            if (++steps >= 17) {
                return fail("DNS 压缩指针过多");
            }
            pos = (static_cast<std::size_t>(b & 0x3F) << 8) | static_cast<unsigned char>(m[pos + 1]);
            continue;
        }
        if (b == 0) {
            return ascii_lowercase(name);
        }
        if (b > m.size() - pos - 1) {
            return fail("DNS 标签截断");
        }
        if (steps >= 128) {
            return fail("DNS 名字过长");
        }
        ++steps;
        if (!name.empty()) {
            name += '.';
        }
        // Each label on its own: invalid UTF-8 becomes U+FFFD.
        name += utf16_to_utf8(utf8_to_utf16(m.substr(pos + 1, b)));
        pos += 1 + b;
    }
}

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

// The offset of the first byte that does not start a valid UTF-8 sequence, or nothing.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t need = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            need = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return i;
        }
        if (need > s.size() - i - 1) {
            return i;
        }
        for (std::size_t j = 1; j <= need; ++j) {
            const auto c = static_cast<unsigned char>(s[i + j]);
            if ((c & 0xC0) != 0x80) {
                return i;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return i;
        }
        i += need + 1;
    }
    return std::nullopt;
}

// The authority ends at the path or, without a path, at the query: "https://host?t=1" names host
// "host", never "host?t=1" (which would also put the query into name lookups and the log).
std::size_t authority_end(std::string_view rest) {
    return rest.find_first_of("/?");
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

Result<std::string> bootstrap_write_query(std::string_view name, std::uint16_t id) {
    std::string out;
    put16(out, id);
    put16(out, 0x0100);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        const auto label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) {
            return fail("DNS 名字无效");
        }
        out += static_cast<char>(label.size());
        out += label;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    out += '\0';
    put16(out, 1);
    put16(out, 1);
    return out;
}

Result<DnsAnswer> bootstrap_parse_answer(std::string_view m) {
    if (m.size() < 12) {
        return fail("DNS 响应过短");
    }
    if (const int rcode = static_cast<unsigned char>(m[3]) & 0x0F; rcode != 0) {
        return fail("DNS rcode " + std::to_string(rcode));
    }
    const std::uint16_t questions = be16(m, 4);
    const std::uint16_t answers = be16(m, 6);
    std::size_t pos = 12;
    for (unsigned i = 0; i < questions; ++i) {
        auto after = skip_name(m, pos);
        if (!after) {
            return fail(std::move(after.error()));
        }
        if (*after > m.size() || m.size() - *after < 4) {
            return fail("DNS 问题段截断");
        }
        pos = *after + 4;
    }
    std::optional<std::string> cname;
    for (unsigned i = 0; i < answers; ++i) {
        auto after = skip_name(m, pos);
        if (!after) {
            return fail(std::move(after.error()));
        }
        pos = *after;
        if (pos > m.size() || m.size() - pos < 10) {
            return fail("DNS 回答截断");
        }
        const std::uint16_t type = be16(m, pos);
        const std::uint16_t length = be16(m, pos + 8);
        pos += 10;
        if (m.size() - pos < length) {
            return fail("DNS 记录截断");
        }
        if (type == 1 && length == 4) {
            Ipv4 a{};
            for (std::size_t k = 0; k < 4; ++k) {
                a[k] = static_cast<std::uint8_t>(m[pos + k]);
            }
            return DnsAnswer{DnsAnswer::A{ipv4_text(a)}};
        }
        if (type == 5 && !cname) {
            auto target = read_name(m, pos);
            if (!target) {
                return fail(std::move(target.error()));
            }
            cname = std::move(*target);
        }
        pos += length;
    }
    if (cname) {
        return DnsAnswer{DnsAnswer::Cname{std::move(*cname)}};
    }
    return fail("DNS 没有 A 记录");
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

Result<ParsedUrl> bootstrap_parse_url(std::string_view text) {
    const std::string t = trimmed(text);
    const auto sep = t.find("://");
    if (sep == std::string::npos) {
        return fail("订阅地址无效: " + t);
    }
    ParsedUrl url;
    url.scheme = ascii_lowercase(std::string_view(t).substr(0, sep));
    if (url.scheme != "http" && url.scheme != "https") {
        return fail("订阅地址只接受 http 或 https");
    }
    std::string_view rest = std::string_view(t).substr(sep + 3);
    rest = rest.substr(0, rest.find('#'));
    const auto end = authority_end(rest);
    std::string_view authority = rest.substr(0, end);
    if (end == std::string_view::npos) {
        url.path = "/";
    } else if (rest[end] == '/') {
        url.path = std::string(rest.substr(end));
    } else {
        url.path = "/" + std::string(rest.substr(end));
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
        authority.remove_prefix(1);
        url.host = std::string(authority.substr(0, authority.find(']')));
    } else {
        url.host = std::string(authority.substr(0, authority.find(':')));
    }
    if (url.host.empty()) {
        return fail("订阅地址缺少主机名");
    }
    return url;
}

Result<std::string> bootstrap_url_origin(std::string_view text) {
    auto url = bootstrap_parse_url(text);
    if (!url) {
        return fail(std::move(url.error()));
    }
    return url->scheme + "://" + ascii_lowercase(url->host);
}

std::string bootstrap_url_netloc(std::string_view text) {
    const std::string t = trimmed(text);
    std::string_view rest = t;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        rest.remove_prefix(sep + 3);
    }
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, authority_end(rest));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return std::string(rest);
}

std::string bootstrap_redirect_target(const ParsedUrl& current,
                                      std::string_view current_text,
                                      std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) {
        return std::string(location);
    }
    const std::string base = current.scheme + "://" + bootstrap_url_netloc(current_text);
    if (location.starts_with('/')) {
        return base + std::string(location);
    }
    std::string_view dir = current.path;
    dir = dir.substr(0, dir.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    return base + std::string(dir) + std::string(location);
}

bool is_ipv6_literal(std::string_view s) {
    // Hex groups of one to four digits, at most one "::", and an optional dotted IPv4 tail.
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (s.starts_with("::")) {
        compressed = true;
        i = 2;
        if (s.size() == 2) {
            return true;
        }
    } else if (s.starts_with(':')) {
        return false;
    }
    while (i < s.size()) {
        const auto next = s.find(':', i);
        const std::string_view group =
            s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        if (next == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!parse_ipv4_strict(group)) {
                return false;
            }
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4 ||
            group.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return false;
        }
        ++groups;
        if (next == std::string_view::npos) {
            break;
        }
        i = next + 1;
        if (i < s.size() && s[i] == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
            ++i;
            if (i == s.size()) {
                break;
            }
        } else if (i == s.size()) {
            return false;  // a single trailing ':'
        }
    }
    return compressed ? groups < 8 : groups == 8;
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
