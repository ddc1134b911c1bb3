/*
 * Reads a calendar date from the start of a free text and turns it into a warning level or a text
 * for display. parse_expire_date does the reading: it cuts the trimmed text to ten bytes, splits
 * it at the dashes and checks the parts. expire_class and expire_text both build on it, each with
 * its own fallback when it finds no date. Nothing is stored between calls.
 */
#include "net/expire.h"

#include <cstdio>

#include "base/text.h"

namespace {

constexpr std::size_t kDatePrefix = 10;

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A piece is an optional '+' and at least one digit; the number parsers also take a '-', which
// cannot appear here since the pieces are split at it.
bool plain_number(std::string_view piece) {
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
    }
    return !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<ExpireDate> parse_expire_date(std::string_view text) {
    std::string_view s = trim_unicode(text);
    // A text shorter than the full form is read whole, so "2025-3-7" still carries its date.
    if (s.size() > kDatePrefix) {
        // A continuation byte here means the cut would split a character, so the first ten bytes
        // cannot be a plain ASCII date.
        if (is_continuation(s[kDatePrefix])) {
            return std::nullopt;
        }
        s = s.substr(0, kDatePrefix);
    }
    std::string_view pieces[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dash = s.find('-');
        if (i < 2 && dash == std::string_view::npos) {
            return std::nullopt;
        }
        pieces[i] = s.substr(0, dash);
        s = dash == std::string_view::npos ? std::string_view() : s.substr(dash + 1);
    }
    for (auto piece : pieces) {
        if (!plain_number(piece)) {
            return std::nullopt;
        }
    }
    const auto year = parse_i32(pieces[0]);
    const auto month = parse_u32(pieces[1]);
    const auto day = parse_u32(pieces[2]);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    return ExpireDate{*year, *month, *day};
}

int expire_class(std::string_view text,
                 std::int64_t today_year,
                 std::int64_t today_month,
                 std::int64_t today_day) {
    const auto date = parse_expire_date(text);
    if (!date) {
        return 0;
    }
    // Both dates become day numbers, so month and year ends need no special care: on 2025-02-27 a
    // date of 2025-03-02 is 3 days off and gives 2.
    const std::int64_t days = days_from_civil(date->year, date->month, date->day) -
                              days_from_civil(today_year, today_month, today_day);
    if (days < 0) {
        return 3;
    }
    if (days < 4) {
        return 2;
    }
    if (days < 15) {
        return 1;
    }
    return 0;
}

std::string expire_text(std::string_view text) {
    if (const auto date = parse_expire_date(text)) {
        // The date was read from at most ten bytes, so the year has at most six digits and the
        // result fits the buffer.
        char out[32];
        std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date->year),
                      static_cast<unsigned>(date->month), static_cast<unsigned>(date->day));
        return out;
    }
    const std::string_view s = trim_unicode(text);
    std::size_t end = 0;
    // Counts characters, not bytes: each round takes one lead byte and its continuation bytes, so
    // ten Chinese characters of three bytes each give 30 bytes.
    for (std::size_t chars = 0; chars < kDatePrefix && end < s.size(); ++chars) {
        ++end;
        while (end < s.size() && is_continuation(s[end])) {
            ++end;
        }
    }
    return std::string(s.substr(0, end));
}
