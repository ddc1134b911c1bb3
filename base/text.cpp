#include "base/text.h"

#include <charconv>

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or nothing for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid). `len` gets the bytes used.
std::optional<char32_t> decode_utf8(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    size_t need;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        len = 1;
        return std::nullopt;
    }
    size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= s.size()) {
            break;
        }
        const auto b = static_cast<unsigned char>(s[i + j]);
        if ((b & 0xC0) != 0x80) {
            break;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (j <= need) {
        len = j;
        return std::nullopt;
    }
    len = need + 1;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length in bytes of the white-space character that ends at s[end-1], or 0.
size_t trailing_space_len(std::string_view s, size_t end) {
    size_t start = end;
    for (size_t back = 1; back <= 4 && back <= end; ++back) {
        if ((static_cast<unsigned char>(s[end - back]) & 0xC0) != 0x80) {
            start = end - back;
            break;
        }
    }
    if (start == end) {
        return 0;
    }
    size_t len = 0;
    auto cp = decode_utf8(s, start, len);
    if (!cp || start + len != end || !is_white_space(*cp)) {
        return 0;
    }
    return len;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        if (!decode_utf8(s, i, len)) {
            return i;
        }
        i += len;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) {
    return !first_invalid_utf8(s);
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        char32_t cp = decode_utf8(s, i, len).value_or(0xFFFD);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        auto cp = decode_utf8(s, begin, len);
        if (!cp || !is_white_space(*cp)) {
            break;
        }
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t len = trailing_space_len(s, end);
        if (len == 0) {
            break;
        }
        end -= len;
    }
    return s.substr(begin, end - begin);
}

std::string trimmed(std::string_view s) {
    return std::string(trim_unicode(s));
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::optional<Ipv4> parse_ipv4_strict(std::string_view s) {
    Ipv4 out{};
    size_t part = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        size_t digits = i - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[start] == '0')) {
            return std::nullopt;
        }
        out[part++] = static_cast<std::uint8_t>(value);
        if (part == 4) {
            return i == s.size() ? std::optional<Ipv4>(out) : std::nullopt;
        }
        if (i >= s.size() || s[i] != '.') {
            return std::nullopt;
        }
        ++i;
    }
}

std::string ipv4_text(const Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// Howard Hinnant's days_from_civil, in 64-bit so any parsed year, month and day fit.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

namespace {
template <typename T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            return std::nullopt;
        }
    } else if (!s.empty() && s[0] == '-' && !allow_minus) {
        return std::nullopt;
    }
    if (s.empty() || s == "-") {
        return std::nullopt;
    }
    T value{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}
}  // namespace

std::optional<std::int32_t> parse_i32(std::string_view s) {
    return parse_decimal<std::int32_t>(s, true);
}
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    return parse_decimal<std::uint32_t>(s, false);
}
