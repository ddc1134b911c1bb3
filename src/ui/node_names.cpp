/*
 * Splits a leading flag off a node name by decoding its first two UTF-8 code points, and gives the
 * text to show without it. Anything but two regional indicators in a row leaves the name
 * unchanged.
 */
#include "ui/node_names.h"

#include <cstdint>
#include <cstdio>

#include "base/text.h"

namespace {

// One code point at the front of `s` and its length in bytes; none for an invalid sequence.
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

std::optional<CodePoint> first_code_point(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (b0 < 0x80) {
        return CodePoint{b0, 1};
    }
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        value = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the string counts as invalid, which also keeps the loop
    // within bounds.
    if (s.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: F0 9F 87 A9 grows from 0 through 1F and 7C7 to
        // 1F1E9.
        value = (value << 6) | (b & 0x3F);
    }
    return CodePoint{value, length};
}

// The 26 symbols stand for the letters A to Z; a pair of them makes a flag.
bool is_regional_indicator(std::uint32_t cp) {
    return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

}  // namespace

FlagSplit split_flag_prefix(std::string_view name) {
    const auto first = first_code_point(name);
    if (!first || !is_regional_indicator(first->value)) {
        return {std::nullopt, std::string(name)};
    }
    const auto second = first_code_point(name.substr(first->length));
    if (!second || !is_regional_indicator(second->value)) {
        return {std::nullopt, std::string(name)};
    }
    // Two values of five hex digits, a dash and the NUL need 12 bytes, as in "1f1e9-1f1ea".
    char key[16];
    std::snprintf(key, sizeof key, "%x-%x", static_cast<unsigned>(first->value),
                  static_cast<unsigned>(second->value));
    return {std::string(key), std::string(trim_unicode(name.substr(first->length + second->length)))};
}

std::string node_display_name(std::string_view name) {
    FlagSplit split = split_flag_prefix(name);
    // A name that is only a flag keeps its flag characters, so it never shows as nothing.
    return split.rest.empty() ? std::string(name) : std::move(split.rest);
}
