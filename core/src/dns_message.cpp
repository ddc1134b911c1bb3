// DNS messages as the core writes and reads them, apart from the client that sends them, so the
// readers of what servers and programs send can be tried on their own.
#include "dns.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/dns_wire.h"
#include "base/text.h"

namespace kcore {
namespace {

// The core's words for a name it cannot read.
std::string name_fault_text(DnsNameFault fault) {
    // Five texts are not needed here: a name that runs past the message's end, inside a label or
    // between labels, reads as truncated, and every other fault reads as malformed.
    return fault == DnsNameFault::Truncated || fault == DnsNameFault::LabelTruncated ? "dns: truncated name"
                                                                                     : "dns: malformed name";
}

// Reads a possibly compressed name at `pos`; `pos` moves past it in the message (not past the
// target of a pointer).
Result<std::string> read_name(std::string_view m, std::size_t& pos, std::size_t floor = 0) {
    // `floor` is the lowest offset a compression pointer may lead to. Its default of 0 lets a name
    // in a response refer back to anywhere in the message; a caller that will reuse only part of
    // the message passes a higher one.
    auto name = dns_read_name(m, pos, {.floor = floor, .replace_invalid_utf8 = false});
    if (!name) {
        return fail(name_fault_text(name.error()));
    }
    // `pos` changes only on success, so after a failure it still stands at the start of the name
    // that could not be read.
    pos = name->end;
    return std::move(name->name);
}

}  // namespace

// One trailing dot is dropped before encoding, so "example.com." and "example.com" give the same
// query. A name that cannot be encoded does not fail here: the query then asks for the root name,
// a single zero byte, and the caller gets no sign of it.
std::string build_dns_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const auto encoded = dns_encode_name(name);
    return dns_query_message(id, encoded ? *encoded : std::string(1, '\0'), type);
}

// Reads just the first question, even when the header counts more. For the name "a.b" the encoded
// name takes 5 bytes from offset 12, so type and class start at 17 and `question_end` is 21.
// `build_dns_reply` copies the bytes up to that offset.
Result<DnsQuestion> parse_dns_question(std::string_view msg) {
    if (msg.size() < 12) {
        return fail("dns: short message");
    }
    DnsQuestion q;
    q.id = be16(msg, 0);
    if (be16(msg, 4) == 0) {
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
    q.type = be16(msg, pos);
    q.qclass = be16(msg, pos + 2);
    q.question_end = pos + 4;
    return q;
}

// Works in two steps: first all questions and answer records are read and bounds-checked, then the
// addresses are picked out by name. A non-zero rcode is not a failure here, nor is an answer
// without a usable address; both come back as a `DnsAnswer`, so the caller has to look at `rcode`
// and `addresses`.
Result<DnsAnswer> parse_dns_response(std::string_view m, std::uint16_t id, std::uint16_t type) {
    if (m.size() < 12) {
        return fail("dns: short answer");
    }
    // Checked before anything else is read, so a late or stray answer to a different query is
    // turned away whatever its contents.
    if (be16(m, 0) != id) {
        return fail("dns: answer to another query");
    }
    const std::uint16_t flags = be16(m, 2);
    if ((flags & 0x8000) == 0) {
        return fail("dns: not an answer");
    }
    DnsAnswer a;
    a.rcode = flags & 0x000F;
    const std::uint16_t qd = be16(m, 4);
    const std::uint16_t an = be16(m, 6);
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
        // Only the first question's name starts the search below; further questions are read just
        // to move `pos` to the answer records.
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
        // Where `data` starts in the whole message. A CNAME target may be compressed, and its
        // pointers count from the start of the message, so it has to be read from `m` at this
        // offset and not from `data` alone.
        std::size_t data_pos;
    };
    std::vector<Rr> records;
    for (std::uint16_t i = 0; i < an; ++i) {
        auto n = read_name(m, pos);
        if (!n) {
            return fail(n.error());
        }
        // The fixed part after a record's name is 10 bytes: type 2, class 2, TTL 4, data length 2.
        // The class is not looked at.
        if (pos + 10 > m.size()) {
            return fail("dns: truncated answer");
        }
        Rr r{std::move(*n), be16(m, pos), be32(m, pos + 4), {}, 0};
        const std::uint16_t len = be16(m, pos + 8);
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
                // The first record used sets the TTL and later ones can only lower it. Without the
                // flag the initial 0 would win every comparison. CNAME records count too, since
                // the result holds no longer than its shortest link.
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

// `q` must come from `parse_dns_question` on this same `query`, because its question bytes are
// copied by offset; a query under 12 bytes would make `substr` throw.
std::string build_dns_reply(std::string_view query,
                            const DnsQuestion& q,
                            const std::vector<asio::ip::address>& addrs,
                            std::uint16_t rcode,
                            std::uint32_t ttl) {
    std::string out;
    put_be16(out, q.id);
    const std::uint16_t rd = query.size() >= 4 ? (be16(query, 2) & 0x0100) : 0;
    // The client's recursion-desired bit is echoed. With that bit set and rcode 3 the flags come
    // to 0x8183.
    put_be16(
        out,
        static_cast<std::uint16_t>(0x8000 | 0x0080 | rd | (rcode & 0xF)));  // answer, recursion available
    put_be16(out, 1);
    std::uint16_t count = 0;
    for (const auto& a : addrs) {
        // The test must stay the same as in the writing loop below, or the header would announce a
        // different number of records than follow. Addresses of the other family are left out, so
        // an A question given only IPv6 addresses gets an empty answer.
        count += (q.type == kTypeA && a.is_v4()) || (q.type == kTypeAAAA && a.is_v6()) ? 1 : 0;
    }
    put_be16(out, count);
    put_be16(out, 0);
    put_be16(out, 0);
    out.append(query.substr(12, q.question_end - 12));
    for (const auto& a : addrs) {
        if (q.type == kTypeA && a.is_v4()) {
            // A compression pointer to offset 12, where the copied question's name starts, so the
            // name is not written again for each record.
            put_be16(out, 0xC00C);
            put_be16(out, kTypeA);
            put_be16(out, 1);
            put_be16(out, static_cast<std::uint16_t>(ttl >> 16));
            put_be16(out, static_cast<std::uint16_t>(ttl & 0xFFFF));
            put_be16(out, 4);
            const auto b = a.to_v4().to_bytes();
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
        } else if (q.type == kTypeAAAA && a.is_v6()) {
            put_be16(out, 0xC00C);
            put_be16(out, kTypeAAAA);
            put_be16(out, 1);
            put_be16(out, static_cast<std::uint16_t>(ttl >> 16));
            put_be16(out, static_cast<std::uint16_t>(ttl & 0xFFFF));
            put_be16(out, 16);
            const auto b = a.to_v6().to_bytes();
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
    }
    return out;
}

Result<std::string> doh_response_body(std::string_view resp) {
    const std::size_t head_end = resp.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return fail("dns: bad HTTP answer");
    }
    // Lowercased so header names match in any letter case; the body is cut from `resp` itself and
    // keeps its bytes.
    const std::string head = ascii_lowercase(resp.substr(0, head_end));
    if (!head.starts_with("http/1.")) {
        return fail("dns: bad HTTP answer");
    }
    const std::size_t sp = head.find(' ');
    if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) {
        return fail("dns: HTTP status " + head.substr(sp == std::string::npos ? 0 : sp + 1, 3));
    }
    std::string_view body = resp.substr(head_end + 4);
    // Looked at before Content-Length, so chunked framing wins when both are present. The leading
    // line break ties the match to the start of a header line.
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
                // Stops at the first character that is no hex digit, so a chunk extension after
                // the size is ignored.
                if (d < 0) {
                    break;
                }
                size = size * 16 + static_cast<std::size_t>(d);
                // Tested after each digit, so a long run of digits cannot overflow `size`.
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
            // Skips the data and the line break behind it. In "5\r\nhello\r\n0\r\n" the first
            // `eol` is 1, so the next size line is read at 1 + 2 + 5 + 2 = 10.
            at = eol + 2 + size + 2;
        }
    }
    const std::size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        const std::size_t v = cl + 17;
        const std::size_t e = head.find("\r\n", v);
        auto n =
            parse_u32(trim_unicode(std::string_view(head).substr(v, e == std::string::npos ? e : e - v)));
        // Bytes beyond the stated length are dropped; fewer than stated is an error.
        if (!n || *n > body.size()) {
            return fail("dns: truncated HTTP answer");
        }
        return std::string(body.substr(0, *n));
    }
    return std::string(body);
}

}  // namespace kcore
