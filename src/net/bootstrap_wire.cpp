// The bootstrap's wire forms apart from any network: DNS queries and answers, and the URLs of
// subscriptions, DoH entries and redirects. Kept free of the HTTP client so the fuzz targets build
// with these alone.
#include <string>

#include "base/bytes.h"
#include "base/dns_wire.h"
#include "base/text.h"
#include "net/bootstrap.h"

namespace {

// The bootstrap's words for a name it cannot read.
std::string name_fault_text(DnsNameFault fault) {
    switch (fault) {
    case DnsNameFault::Truncated:
        return "DNS 名字截断";
    case DnsNameFault::LabelTruncated:
        return "DNS 标签截断";
    case DnsNameFault::PointerTruncated:
        return "DNS 压缩指针截断";
    case DnsNameFault::TooManyPointers:
        return "DNS 压缩指针过多";
    case DnsNameFault::TooLong:
        return "DNS 名字过长";
    case DnsNameFault::Malformed:
        break;
    }
    return "DNS 名字无效";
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
    const auto encoded = dns_encode_name(name);
    if (!encoded) {
        return fail("DNS 名字无效");
    }
    return dns_query_message(id, *encoded, kDnsTypeA);
}

// Walks the message in wire order: header, questions, then answers. An A record ends the walk at
// once, while a CNAME is only remembered, so a reply of CNAME followed by A yields the address.
// The message id is not looked at; bootstrap_message_id gives it to a caller that wants to match
// it with a query.
Result<DnsAnswer> bootstrap_parse_answer(std::string_view m) {
    const auto header = dns_header(m);
    if (!header) {
        return fail("DNS 响应过短");
    }
    // The low four bits of the flags are the response code: flags 0x8183 give 3, the code for a
    // name that does not exist.
    if (const int rcode = header->flags & 0x0F; rcode != 0) {
        return fail("DNS rcode " + std::to_string(rcode));
    }
    std::size_t pos = kDnsHeaderSize;
    for (unsigned i = 0; i < header->questions; ++i) {
        auto after = dns_skip_name(m, pos);
        if (!after) {
            return fail(name_fault_text(after.error()));
        }
        // The first test keeps the unsigned subtraction from wrapping. The four bytes are the
        // question's type and class.
        if (*after > m.size() || m.size() - *after < 4) {
            return fail("DNS 问题段截断");
        }
        pos = *after + 4;
    }
    std::optional<std::string> cname;
    for (unsigned i = 0; i < header->answers; ++i) {
        auto after = dns_skip_name(m, pos);
        if (!after) {
            return fail(name_fault_text(after.error()));
        }
        pos = *after;
        const auto record = dns_record_head(m, pos);
        if (!record) {
            return fail("DNS 回答截断");
        }
        pos += kDnsRecordHeadSize;
        // pos has just moved past the fixed record head, so what is left of the message must hold
        // the data length the record claims.
        if (m.size() - pos < record->length) {
            return fail("DNS 记录截断");
        }
        if (record->type == kDnsTypeA && record->length == 4) {
            Ipv4 a{};
            for (std::size_t k = 0; k < 4; ++k) {
                a[k] = static_cast<std::uint8_t>(m[pos + k]);
            }
            return DnsAnswer{DnsAnswer::A{ipv4_text(a)}};
        }
        if (record->type == kDnsTypeCname && !cname) {
            // The whole message is handed over, not just the record data, since a compressed name
            // may point back to earlier bytes.
            auto target = dns_read_name(m, pos, {.floor = 0, .replace_invalid_utf8 = true});
            if (!target) {
                return fail(name_fault_text(target.error()));
            }
            cname = std::move(target->name);
        }
        // The step uses the record's declared length, not the end of the name read above, so the
        // next record is found whatever this one holds.
        pos += record->length;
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
    // The fragment goes first, so a '/' or '?' behind the '#' cannot be taken for the end of the
    // authority.
    rest = rest.substr(0, rest.find('#'));
    const auto end = authority_end(rest);
    std::string_view authority = rest.substr(0, end);
    // Built by appending: GCC 12 at -O3 takes the assignments of a literal here for overlapping copies
    // (-Wrestrict), once this function is inlined apart from the HTTP client.
    if (end == std::string_view::npos || rest[end] != '/') {
        // An address without a path still gets one, so path always starts with '/', and
        // bootstrap_redirect_target finds a folder in it.
        url.path.push_back('/');
    }
    if (end != std::string_view::npos) {
        url.path.append(rest.substr(end));
    }
    // The last '@' counts, so one inside a password stays with the user information: "a:b@c@host"
    // gives "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // An IPv6 literal contains colons itself, so the host ends at the bracket rather than at the
    // first ':'.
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
    // The authority is taken from the text because ParsedUrl no longer has the port.
    const std::string base = current.scheme + "://" + bootstrap_url_netloc(current_text);
    if (location.starts_with('/')) {
        return base + std::string(location);
    }
    std::string_view dir = current.path;
    // The query is cut before the last '/' is sought, as it may hold slashes itself: from
    // "/a/b?u=/c" the location "d" leads to "/a/d".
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
        // An empty group means a third colon in a row, as in ":::1"; the pair of a "::" has been
        // stepped over by then.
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
    // A "::" has to stand for at least one group, so at most seven written groups may go with it;
    // without it there must be exactly eight.
    return compressed ? groups < 8 : groups == 8;
}
