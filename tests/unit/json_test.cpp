#include <gtest/gtest.h>

#include "base/json.h"

TEST(Json, StrictReading) {
    struct Case {
        std::string text;
        DuplicateKeys dup;
        bool ok;
    } cases[] = {
        {R"({"a":1})", DuplicateKeys::Reject, true},
        {" [1,2] \n", DuplicateKeys::Reject, true},
        {"\xEF\xBB\xBF{\"a\":1}", DuplicateKeys::Allow, false},  // BOM, which the library would skip
        {R"({"a":1,"a":2})", DuplicateKeys::Reject, false},
        {R"({"a":1,"a":2})", DuplicateKeys::Allow, true},
        {R"({"x":{"a":1,"a":2}})", DuplicateKeys::Reject, false},
        {R"({"a":1} x)", DuplicateKeys::Allow, false},
        {R"({"a":1}{})", DuplicateKeys::Allow, false},
        {"", DuplicateKeys::Allow, false},
        {"{\"a\":\"\xC3\x28\"}", DuplicateKeys::Allow, false},  // invalid UTF-8 in a string
        {"// c\n1", DuplicateKeys::Allow, false},
        {"[1,]", DuplicateKeys::Allow, false},
        // A NUL byte is no JSON anywhere: after the value it is text after the value, like any other.
        {std::string("{\"a\":1}\0garbage", 14), DuplicateKeys::Allow, false},
        {std::string("{\"a\":1}\0", 8), DuplicateKeys::Allow, false},
        {std::string("{\"a\":1} \0", 9), DuplicateKeys::Allow, false},
        {std::string("[1,\0 2]", 7), DuplicateKeys::Allow, false},
        {std::string("{\"a\":\"x\0y\"}", 11), DuplicateKeys::Allow, false},
        {R"({"a":"x\u0000y"})", DuplicateKeys::Allow, true},  // an escaped NUL is a character like any other
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json(c.text, c.dup).has_value(), c.ok) << c.text;
        EXPECT_EQ(parse_json_ordered(c.text, c.dup).has_value(), c.ok) << c.text;
    }
    auto allowed = parse_json(R"({"a":1,"a":2})");
    ASSERT_TRUE(allowed);
    EXPECT_EQ((*allowed)["a"], 2);
}

TEST(Json, ParsedStructureIsComplete) {
    auto doc = parse_json_ordered(R"({"z":[1,{"b":null,"a":[true,"x"]}],"a":-1.5,"m":{}})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(dump_json(*doc), R"({"z":[1,{"b":null,"a":[true,"x"]}],"a":-1.5,"m":{}})");
    auto sorted = parse_json(R"({"z":1,"B":2,"a":3,"é":4})");
    ASSERT_TRUE(sorted);
    // Sorted by bytes: upper case before lower case, non-ASCII last.
    EXPECT_EQ(dump_json(*sorted), "{\"B\":2,\"a\":3,\"z\":1,\"\xC3\xA9\":4}");
}

TEST(Json, WritingEscapesOnlyWhatJsonNeeds) {
    OrderedJson j = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xE4\xB8\xAD");
    EXPECT_EQ(dump_json(j), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xE4\xB8\xAD\"");
    OrderedJson bad = std::string("a\xFF");  // never throws
    EXPECT_EQ(dump_json(bad), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, PrettyForm) {
    OrderedJson j = OrderedJson::object();
    j["a"] = "x";
    j["list"] = std::vector<std::string>{"p", "q"};
    j["empty"] = std::vector<std::string>{};
    EXPECT_EQ(dump_json_pretty(j),
              "{\n  \"a\": \"x\",\n  \"list\": [\n    \"p\",\n    \"q\"\n  ],\n  \"empty\": []\n}");
}

TEST(Json, Unsigned64Refusals) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"18446744073709551615", 18446744073709551615ull},
        {"0", 0},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"5\"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(json_u64(*v), c.want) << c.text;
    }
}

TEST(Json, StringList) {
    auto doc = parse_json(R"([" a ", "", 5, "b", "\u3000", null, "a", {"x":"y"}, " a"])");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json_string_list(*doc), (std::vector<std::string>{"a", "b", "a", "a"}));
    EXPECT_TRUE(json_string_list(Json("a")).empty());
}

TEST(Json, DepthIsBounded) {
    EXPECT_TRUE(parse_json(std::string(256, '[') + std::string(256, ']')));
    EXPECT_FALSE(parse_json(std::string(257, '[') + std::string(257, ']')));
    const std::string hostile = std::string(200000, '[') + std::string(200000, ']');
    auto r = parse_json_ordered(hostile);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("nested too deeply"), std::string::npos);
}
