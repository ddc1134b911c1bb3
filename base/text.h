#pragma once
// Text helpers shared by every module. Text inside the program is UTF-8 in std::string; UTF-16 is
// made only at a Windows call.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// The offset of the first byte that does not start a valid UTF-8 sequence (overlong forms, surrogates
// and values above U+10FFFF are invalid), or nothing.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, as Windows' own conversion would do.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view s);

// Removes characters with the Unicode White_Space property from both ends.
[[nodiscard]] std::string_view trim_unicode(std::string_view s);
[[nodiscard]] std::string trimmed(std::string_view s);

[[nodiscard]] char ascii_lower(char c);
[[nodiscard]] std::string ascii_lowercase(std::string_view s);
[[nodiscard]] std::string ascii_uppercase(std::string_view s);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);
[[nodiscard]] bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix);

using Ipv4 = std::array<std::uint8_t, 4>;
// The strict dotted form: exactly four decimal numbers 0 to 255, no leading zeros, nothing else.
[[nodiscard]] std::optional<Ipv4> parse_ipv4_strict(std::string_view s);
[[nodiscard]] std::string ipv4_text(const Ipv4& a);

// Days from 1970-01-01 in the proleptic Gregorian calendar. Month and day are taken as given, without
// range checks, so callers decide what an out-of-range date means.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
[[nodiscard]] CivilDate civil_from_days(std::int64_t days);

// Decimal number parsing in the strict form of the state files and names: an optional sign where
// allowed, then digits only, and no overflow.
[[nodiscard]] std::optional<std::int32_t> parse_i32(std::string_view s);
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view s);
