#pragma once
// DNS messages on the wire, as the client's bootstrap resolver and the core both write and read
// them: the query, the header, names (labels and compression pointers) and the fixed part of a
// record. Each caller builds its own answers from these and words its own errors from the faults.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kDnsHeaderSize = 12;
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeCname = 5;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;

enum class DnsNameFault {
    Truncated,         // the message ends before the name does
    LabelTruncated,    // a label's length runs past the message
    PointerTruncated,  // a pointer's second byte is missing
    TooManyPointers,   // more than 16 pointers: a loop, or nothing a server would send
    TooLong,           // more than 128 labels or 255 bytes
    Malformed,         // a reserved label type, or a pointer outside the allowed range
};

struct DnsNameRules {
    // Above 0: every pointer goes back to bytes at or after the floor and before the name's own
    // first pointer, so the name lies within [floor, end) once read.
    std::size_t floor = 0;
    // Each label on its own: invalid UTF-8 becomes U+FFFD.
    bool replace_invalid_utf8 = false;
};

struct DnsName {
    std::string name;  // lower-cased, labels joined by dots, no trailing dot
    std::size_t end;   // the offset after the name where it stands (not after a pointer's target)
};

[[nodiscard]] std::expected<DnsName, DnsNameFault> dns_read_name(std::string_view m,
                                                                 std::size_t pos,
                                                                 const DnsNameRules& rules = {});
// Skips a name where it stands without following its pointer; returns the offset after it.
[[nodiscard]] std::expected<std::size_t, DnsNameFault> dns_skip_name(std::string_view m, std::size_t pos);

// The labels of a dotted name (no trailing dot): each 1 to 63 bytes, at most 253 in all.
[[nodiscard]] std::optional<std::string> dns_encode_name(std::string_view name);
// A query with recursion desired and one question of class IN; `encoded_name` as dns_encode_name
// gives it.
[[nodiscard]] std::string dns_query_message(std::uint16_t id,
                                            std::string_view encoded_name,
                                            std::uint16_t type);

struct DnsHeader {
    std::uint16_t id;
    std::uint16_t flags;
    std::uint16_t questions;
    std::uint16_t answers;
};
[[nodiscard]] std::optional<DnsHeader> dns_header(std::string_view m);

// The fixed part after a record's owner name: type, class, TTL and data length (10 bytes).
struct DnsRecordHead {
    std::uint16_t type;
    std::uint16_t rclass;
    std::uint32_t ttl;
    std::uint16_t length;
};
inline constexpr std::size_t kDnsRecordHeadSize = 10;
[[nodiscard]] std::optional<DnsRecordHead> dns_record_head(std::string_view m, std::size_t pos);
