#pragma once
// Node names as the window shows them: a leading flag (two Regional Indicator symbols) becomes a
// flag key and a picture; the rest is the shown text.
#include <optional>
#include <string>
#include <string_view>

struct FlagSplit {
    std::optional<std::string> key;  // the flag key, when the name begins with one
    std::string rest;

    bool operator==(const FlagSplit&) const = default;
};
[[nodiscard]] FlagSplit split_flag_prefix(std::string_view name);
[[nodiscard]] std::string node_display_name(std::string_view name);
