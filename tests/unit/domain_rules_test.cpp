#include <gtest/gtest.h>

#include "engine/domain_rules.h"

TEST(DomainRules, Normalize) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  *.*.Example.COM.. ", "example.com"},
        {"..a.b..", "a.b"},
        {"*.", ""},
        {"\xE3\x80\x80Mail.Example.org\t", "mail.example.org"},
        {"*x.com", "*x.com"},
        {"\xC3\x89T\xC3\x89.fr", "\xC3\x89t\xC3\x89.fr"},  // only ASCII letters change case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_domain(c.in), c.out) << c.in;
    }
}

TEST(DomainRules, ListForTheCore) {
    EXPECT_EQ(domain_rule_list({"example.com", "EXAMPLE.COM.", "", "*.", "b.org"}),
              (std::vector<std::string>{"domain:example.com", "domain:b.org"}));
    EXPECT_TRUE(domain_rule_list({}).empty());
}

#ifdef KELPA_TEST_HOOKS

#include "base/texts.h"

namespace {
constexpr const char* kInputZh = "输入无效，请填写域名（不支持 IP）。";
constexpr const char* kInputEn = "Enter a domain (IP addresses are not supported).";
}  // namespace

TEST(DomainRules, ParseInput) {
    struct Case {
        const char* in;
        const char* domain;  // nullptr: the input error
    } cases[] = {
        {"https://User:Pa55@Mail.Example.COM:8443/a/b?q=1#frag", "mail.example.com"},
        {"ftp://a@b@C.example.org/x", "c.example.org"},
        {"  *.*.Example.COM.  ", "example.com"},
        {"..a.example..", "a.example"},
        {"[www.example.net]", "www.example.net"},
        {"[[x.example]]", "x.example"},
        {"example.com:80", "example.com"},
        {"host.example#frag", "host.example"},
        {"host.example?x=1", "host.example"},
        {"a://b.example://c", "b.example"},  // only the first "://" goes
        {"01.2.3.4", "01.2.3.4"},            // not a strict IPv4 literal
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"my host.example", "my host.example"},
        {"\xC3\x89T\xC3\x89.Fr", "\xC3\x89t\xC3\x89.fr"},
        {"\xE3\x80\x80 Example.com \xE3\x80\x80", "example.com"},
        {"localhost", nullptr},
        {"", nullptr},
        {" \t\xE3\x80\x80 ", nullptr},
        {"https://", nullptr},
        {"user@", nullptr},
        {"1.2.3.4", nullptr},
        {"http://1.2.3.4:8080/x", nullptr},
        {"255.255.255.255", nullptr},
        {"[::1]", nullptr},
        {"*.", nullptr},
        {"...", nullptr},
        {"/example.com", nullptr},
    };
    for (int chinese = 0; chinese < 2; ++chinese) {
        ScopedUiLanguage lang(chinese ? 0x0804 : 0x0409);
        for (const auto& c : cases) {
            auto r = parse_domain_input(c.in);
            if (c.domain != nullptr) {
                ASSERT_TRUE(r) << c.in;
                EXPECT_EQ(*r, c.domain) << c.in;
            } else {
                ASSERT_FALSE(r) << c.in;
                EXPECT_EQ(r.error().outermost(), chinese ? kInputZh : kInputEn) << c.in;
            }
        }
    }
}

TEST(DomainRules, AddMoveLimitRemove) {
    ScopedUiLanguage lang(0x0409);
    Settings s;
    s.custom_direct = {"a.com", "b.com"};
    s.custom_proxy = {"X.Example", "c.com", "d.com"};  // five already, one written by hand in capitals

    // Every failure names its reason and leaves both lists as they were.
    auto expect_refused = [&s](auto&& operation, const char* message) {
        const Settings before = s;
        Result<> r = operation();
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().outermost(), message);
        EXPECT_EQ(s, before) << message;
    };

    expect_refused([&] { return add_custom_rule(s, "e.com", false); }, "At most 5 custom domain rules.");
    // Already in the target list: the duplicate error, also at the limit.
    expect_refused([&] { return add_custom_rule(s, "https://C.COM/", true); },
                   "That domain is already listed.");
    expect_refused([&] { return add_custom_rule(s, "10.0.0.1:53", true); }, kInputEn);

    // In the other list: it moves even at the limit, stored in its normalised form.
    ASSERT_TRUE(add_custom_rule(s, "*.x.example.", false));
    EXPECT_EQ(s.custom_direct, (std::vector<std::string>{"a.com", "b.com", "x.example"}));
    EXPECT_EQ(s.custom_proxy, (std::vector<std::string>{"c.com", "d.com"}));

    // Removal takes the domain as listed, letter case ignored, from either list; it is not
    // normalised, so a trailing dot makes another text.
    ASSERT_TRUE(remove_custom_rule(s, "B.COM"));
    EXPECT_EQ(s.custom_direct, (std::vector<std::string>{"a.com", "x.example"}));
    expect_refused([&] { return remove_custom_rule(s, "b.com"); }, "Rule not found");
    expect_refused([&] { return remove_custom_rule(s, "a.com."); }, "Rule not found");

    // Four left: a new one fits again and goes to the end of its list.
    ASSERT_TRUE(add_custom_rule(s, "New.Example", true));
    EXPECT_EQ(s.custom_proxy, (std::vector<std::string>{"c.com", "d.com", "new.example"}));
    // Removing every copy of a domain that a hand-edited file holds twice.
    s.custom_direct.push_back("A.COM");
    ASSERT_TRUE(remove_custom_rule(s, "a.com"));
    EXPECT_EQ(s.custom_direct, (std::vector<std::string>{"x.example"}));
}

TEST(DomainRules, MessagesInChinese) {
    ScopedUiLanguage lang(0x0404);
    Settings s;
    s.custom_direct = {"a.com", "b.com", "c.com", "d.com", "e.com"};
    auto r = add_custom_rule(s, "f.com", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "自定义域名规则最多 5 条。");
    r = add_custom_rule(s, "A.com", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "该域名已在列表中。");
    r = remove_custom_rule(s, "f.com");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "没有这条规则");
}

#endif
