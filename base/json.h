#pragma once
// The one JSON layer. Reading never throws and is strict: a leading byte-order mark is invalid (the
// library would skip it), text after the value is an error, and a reader may refuse duplicate keys.
// Writing escapes only what JSON requires, keeps non-ASCII as it is, and replaces invalid UTF-8
// instead of throwing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

using Json = nlohmann::json;                 // members sorted by the bytes of their keys
using OrderedJson = nlohmann::ordered_json;  // members in insertion order

// Reject: a repeated key in any object fails the read. RejectAtTop: only among the members of the
// top-level object, as the state records read them (whatever an unknown member holds is skipped).
enum class DuplicateKeys { Allow, Reject, RejectAtTop };

[[nodiscard]] Result<Json> parse_json(std::string_view text, DuplicateKeys dup = DuplicateKeys::Allow);
[[nodiscard]] Result<OrderedJson> parse_json_ordered(std::string_view text,
                                                     DuplicateKeys dup = DuplicateKeys::Allow);

[[nodiscard]] std::string dump_json(const Json& value);
[[nodiscard]] std::string dump_json(const OrderedJson& value);
// Two-space indent, a member a line, no final line feed.
[[nodiscard]] std::string dump_json_pretty(const OrderedJson& value);

// An unsigned 64-bit number as written: a double, a negative number or an overflowing one is refused
// (the library reads an overflowing integer as a double).
template <typename J>
[[nodiscard]] std::optional<std::uint64_t> json_u64(const J& v) {
    if (!v.is_number_unsigned()) {
        return std::nullopt;
    }
    return v.template get<std::uint64_t>();
}

// A string value, or nothing for any other type.
template <typename J>
[[nodiscard]] std::optional<std::string> json_text(const J& v) {
    if (!v.is_string()) {
        return std::nullopt;
    }
    return v.template get<std::string>();
}

// The string items of an array, each trimmed, empty ones and non-strings skipped, duplicates kept, in
// array order. Anything but an array gives an empty list.
[[nodiscard]] std::vector<std::string> json_string_list(const Json& array);
