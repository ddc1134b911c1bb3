#include "base/dns_wire.h"

#include "base/bytes.h"
#include "base/text.h"

namespace {

constexpr int kMaxPointers = 16;
constexpr int kMaxLabels = 128;
constexpr std::size_t kMaxNameBytes = 255;

bool is_pointer(std::uint8_t b) {
    return (b & 0xC0) == 0xC0;
}

bool is_reserved_label(std::uint8_t b) {
    return (b & 0xC0) != 0 && !is_pointer(b);
}

}  // namespace

std::expected<DnsName, DnsNameFault> dns_read_name(std::string_view m,
                                                   std::size_t pos,
                                                   const DnsNameRules& rules) {
    DnsName out{{}, 0};
    std::size_t at = pos;
    std::size_t raw_length = 0;
    bool jumped = false;
    int pointers = 0;
    int labels = 0;
    for (;;) {
        if (at >= m.size()) {
            return std::unexpected(DnsNameFault::Truncated);
        }
        const auto len = static_cast<std::uint8_t>(m[at]);
        if (is_pointer(len)) {
            if (at + 1 >= m.size()) {
                return std::unexpected(DnsNameFault::PointerTruncated);
            }
            if (++pointers > kMaxPointers) {
                return std::unexpected(DnsNameFault::TooManyPointers);
            }
            const std::size_t target = ((len & 0x3Fu) << 8) | static_cast<std::uint8_t>(m[at + 1]);
            if (rules.floor > 0 && (target < rules.floor || target >= at)) {
                return std::unexpected(DnsNameFault::Malformed);
            }
            if (!jumped) {
                out.end = at + 2;
                if (rules.floor > 0) {
                    m = m.substr(0, at);
                }
            }
            jumped = true;
            at = target;
            continue;
        }
        if (is_reserved_label(len)) {
            return std::unexpected(DnsNameFault::Malformed);
        }
        if (len == 0) {
            if (!jumped) {
                out.end = at + 1;
            }
            break;
        }
        if (len > m.size() - at - 1) {
            return std::unexpected(DnsNameFault::LabelTruncated);
        }
        raw_length += (labels == 0 ? 0 : 1) + len;
        if (++labels > kMaxLabels || raw_length > kMaxNameBytes) {
            return std::unexpected(DnsNameFault::TooLong);
        }
        if (!out.name.empty()) {
            out.name += '.';
        }
        const std::string_view label = m.substr(at + 1, len);
        out.name += rules.replace_invalid_utf8 ? utf16_to_utf8(utf8_to_utf16(label)) : std::string(label);
        at += 1 + len;
    }
    out.name = ascii_lowercase(out.name);
    return out;
}

std::expected<std::size_t, DnsNameFault> dns_skip_name(std::string_view m, std::size_t pos) {
    int labels = 0;
    for (;;) {
        if (pos >= m.size()) {
            return std::unexpected(DnsNameFault::Truncated);
        }
        const auto b = static_cast<std::uint8_t>(m[pos]);
        if (is_pointer(b)) {
            if (pos + 1 >= m.size()) {
                return std::unexpected(DnsNameFault::PointerTruncated);
            }
            return pos + 2;
        }
        if (is_reserved_label(b)) {
            return std::unexpected(DnsNameFault::Malformed);
        }
        if (b == 0) {
            return pos + 1;
        }
        if (++labels > kMaxLabels) {
            return std::unexpected(DnsNameFault::TooLong);
        }
        pos += 1 + b;
    }
}

std::optional<std::string> dns_encode_name(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return std::nullopt;
    }
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) {
            return std::nullopt;
        }
        out += static_cast<char>(label.size());
        out += label;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    out += '\0';
    return out;
}

std::string dns_query_message(std::uint16_t id, std::string_view encoded_name, std::uint16_t type) {
    std::string out;
    put_be16(out, id);
    put_be16(out, 0x0100);  // recursion desired
    put_be16(out, 1);
    put_be16(out, 0);
    put_be16(out, 0);
    put_be16(out, 0);
    out += encoded_name;
    put_be16(out, type);
    put_be16(out, 1);  // class IN
    return out;
}

std::optional<DnsHeader> dns_header(std::string_view m) {
    if (m.size() < kDnsHeaderSize) {
        return std::nullopt;
    }
    return DnsHeader{be16(m, 0), be16(m, 2), be16(m, 4), be16(m, 6)};
}

std::optional<DnsRecordHead> dns_record_head(std::string_view m, std::size_t pos) {
    if (pos > m.size() || m.size() - pos < kDnsRecordHeadSize) {
        return std::nullopt;
    }
    return DnsRecordHead{be16(m, pos), be16(m, pos + 2), be32(m, pos + 4), be16(m, pos + 8)};
}
