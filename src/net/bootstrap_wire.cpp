// The bootstrap's wire forms apart from any network: DNS queries and answers, and the URLs of
// subscriptions, DoH entries and redirects. Kept free of the HTTP client so the fuzz targets build
// with these alone.
#include <string>

#include "base/text.h"
#include "net/bootstrap.h"

namespace {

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

// The authority ends at the path or, without a path, at the query: "https://host?t=1" names host
// "host", never "host?t=1" (which would also put the query into name lookups and the log).
std::size_t authority_end(std::string_view rest) {
    return rest.find_first_of("/?");
}

}  // namespace

std::uint16_t bootstrap_message_id(std::string_view m) {
    return m.size() < 2 ? 0 : be16(m, 0);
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
    // Built by appending: GCC 12 at -O3 takes the assignments of a literal here for overlapping copies
    // (-Wrestrict), once this function is inlined apart from the HTTP client.
    if (end == std::string_view::npos || rest[end] != '/') {
        url.path.push_back('/');
    }
    if (end != std::string_view::npos) {
        url.path.append(rest.substr(end));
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
