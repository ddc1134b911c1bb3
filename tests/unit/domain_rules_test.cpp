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
