#pragma once
// The account's expiry date, read out of the free text of the X-Account-Expire header: the text to
// show beside the refresh button and how close the date is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ExpireDate {
    std::int32_t year;
    std::uint32_t month;  // 1 to 12
    std::uint32_t day;    // 1 to 31, not held against the month's length

    bool operator==(const ExpireDate&) const = default;
};

// A date at the start of the text ("2025-03-07", "2025-3-7", "2025-03-07T00:00:00Z"), or none.
[[nodiscard]] std::optional<ExpireDate> parse_expire_date(std::string_view text);

// 0: far off (15 days or more) or no date; 1: 4 to 14 days; 2: today to 3 days; 3: already past.
// Today is the caller's local date.
[[nodiscard]] int expire_class(std::string_view text,
                               std::int64_t today_year,
                               std::int64_t today_month,
                               std::int64_t today_day);

// The date as YYYY-MM-DD when there is one, else the first 10 characters of the trimmed text.
[[nodiscard]] std::string expire_text(std::string_view text);
