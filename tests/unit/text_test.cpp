/*
 * Pins down the text helpers at their edges: UTF-8 checks and conversion, trimming, ASCII case,
 * IPv4 addresses, calendar days and decimal numbers. Most tests are tables of input and expected
 * result, with bytes written as escapes so that the encoding of the source does not matter. Where
 * a pair of functions undoes each other, the test goes there and back instead of trusting one
 * direction.
 */
#include <gtest/gtest.h>

#include "base/text.h"

TEST(Text, Utf8RoundTripAndReplacement) {
    const std::string mixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀
    EXPECT_TRUE(is_valid_utf8(mixed));
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(mixed)), mixed);
    // One unit each for the first three characters and two for the emoji: 1 + 1 + 1 + 2 = 5.
    EXPECT_EQ(utf8_to_utf16(mixed).size(), 5u);  // the emoji takes a surrogate pair

    struct Bad {
        const char* bytes;
        const char* why;
    } bad[] = {{"\xC0\xAF", "overlong"},
               {"\xED\xA0\x80", "surrogate"},
               {"\xF4\x90\x80\x80", "> U+10FFFF"},
               {"\xE4\xB8", "truncated"},
               {"\x80", "lone continuation"}};
    for (const auto& b : bad) {
        EXPECT_FALSE(is_valid_utf8(b.bytes)) << b.why;
        // Conversion does not fail on bad bytes; it puts U+FFFD (EF BF BD) in their place.
        EXPECT_NE(utf16_to_utf8(utf8_to_utf16(b.bytes)).find("\xEF\xBF\xBD"), std::string::npos) << b.why;
    }
    // The same holds the other way for half a surrogate pair.
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// The offset is that of the first byte of the bad sequence, not of the byte where it breaks: "ok"
// followed by E4 B8 and "x" gives 2, not 4.
TEST(Text, FirstInvalidUtf8IsTheOffsetOfTheBadSequence) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> at;
    } cases[] = {
        {"", std::nullopt},
        {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", std::nullopt},
        {"ab\xC0\xAF", 2},
        {"\xC3\xA9\xED\xA0\x80", 2},
        {"x\xF4\x90\x80\x80", 1},
        {"abc\xE4\xB8", 3},
        {"\x80", 0},
        {"ok\xE4\xB8x", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_invalid_utf8(c.bytes), c.at) << c.bytes;
        // Ties the two functions together: text is valid exactly when no offset is returned.
        EXPECT_EQ(is_valid_utf8(c.bytes), !c.at) << c.bytes;
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // ideographic space
        {"\xC2\xA0x\xE2\x80\xAF", "x"},      // no-break spaces
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
        {"\xC2\x85", ""},                    // NEL
        {"", ""},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmed(c.in), c.out) << c.in;
    }
}

// Only A to Z and a to z change. The bytes C3 89 and C3 A9 are an upper and a lower case é, and
// both stay as they are.
TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
    EXPECT_TRUE(ascii_iequals("RuLe", "rule"));
    EXPECT_FALSE(ascii_iequals("rule ", "rule"));
    EXPECT_EQ(ascii_lowercase("AbC\xC3\x89"), "abc\xC3\x89");
    EXPECT_EQ(ascii_uppercase("abc\xC3\xA9"), "ABC\xC3\xA9");
    EXPECT_TRUE(starts_with_ascii_nocase("HTTPS://x", "https://"));
}

// Strict means four decimal parts from 0 to 255 with no leading zero, sign, blank or port.
TEST(Text, StrictIpv4) {
    const char* valid[] = {"0.0.0.0", "1.2.3.4", "255.255.255.255", "10.0.0.1"};
    const char* invalid[] = {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ",   " 1.2.3.4",
                             "1..3.4",   "",      "a.b.c.d",   "1.2.3.-4",  "1.2.3.4:53", "1234.1.1.1"};
    for (const char* s : valid) {
        auto a = parse_ipv4_strict(s);
        ASSERT_TRUE(a) << s;
        // Since only the shortest form is accepted, printing the address gives back the input
        // exactly.
        EXPECT_EQ(ipv4_text(*a), s);
    }
    for (const char* s : invalid) {
        EXPECT_FALSE(parse_ipv4_strict(s)) << s;
    }
}

// Days are counted from 1 January 1970 as day 0, with earlier dates negative.
TEST(Text, CivilDays) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 10,957 days lead to 1 January 2000; January and the leap February add 31 + 29, which makes
    // 11,017.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2024, 2, 29) + 1, days_from_civil(2024, 3, 1));
    // Far dates stay exact in 64 bits, and out-of-range months and days are counted on.
    EXPECT_EQ(days_from_civil(-2147483648LL, 1, 1), -784353015833LL);
    EXPECT_EQ(days_from_civil(2025, 1, 32), days_from_civil(2025, 2, 1));
    // The samples include the days around the epoch, 1 March 1970 (59), the leap day of 2000
    // (11016) and 31 December 9999 (2932896).
    for (std::int64_t d : {-800000000000LL, -1LL, 0LL, 59LL, 11016LL, 2932896LL}) {
        auto c = civil_from_days(d);
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
}

// One sign is allowed, digits must follow it, and nothing may come after them. Both limits are
// tested one past the largest value: 2147483648 and 4294967296 are refused, not wrapped.
TEST(Text, DecimalParsing) {
    EXPECT_EQ(parse_i32("+12"), 12);
    EXPECT_EQ(parse_i32("-12"), -12);
    EXPECT_EQ(parse_i32("2147483647"), 2147483647);
    EXPECT_FALSE(parse_i32("2147483648"));
    EXPECT_FALSE(parse_i32("+-1"));
    EXPECT_FALSE(parse_i32(""));
    EXPECT_FALSE(parse_i32("+"));
    EXPECT_FALSE(parse_i32("1 "));
    // Leading zeros are accepted here, unlike in an IPv4 address.
    EXPECT_EQ(parse_u32("+07"), 7u);
    EXPECT_FALSE(parse_u32("-1"));
    EXPECT_FALSE(parse_u32("4294967296"));
}
