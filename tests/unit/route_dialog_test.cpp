#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/texts.h"
#include "engine/domain_rules.h"
#include "ui/route_dialog.h"

#ifdef KELPA_TEST_HOOKS
TEST(RouteDialog, LinesInBothLanguagesReadBackToTheirDomains) {
    Settings settings;
    settings.custom_direct = {"example.com", "例子.中国"};
    settings.custom_proxy = {"video.example.org"};
    struct Case {
        std::uint16_t language;
        std::vector<std::string> want;
    } cases[] = {
        {0x0804, {"example.com    直连", "例子.中国    直连", "video.example.org    走代理"}},
        {0x0409, {"example.com    direct", "例子.中国    direct", "video.example.org    proxy"}},
    };
    for (const auto& c : cases) {
        ScopedUiLanguage lang(c.language);
        const auto lines = route_list_lines(settings);
        EXPECT_EQ(lines, c.want);
        // What Remove reads back from each line removes exactly that rule.
        Settings left = settings;
        for (const std::string& line : lines) {
            const std::string domain = route_line_domain(line);
            EXPECT_TRUE(remove_custom_rule(left, domain)) << line;
        }
        EXPECT_TRUE(left.custom_direct.empty());
        EXPECT_TRUE(left.custom_proxy.empty());
    }
    EXPECT_TRUE(route_list_lines(Settings{}).empty());
}
#endif

TEST(RouteDialog, DomainOfALine) {
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {"example.com    direct", "example.com"},
        {"  \t example.com    proxy", "example.com"},
        {"example.com", "example.com"},
        {"example.com\tdirect", "example.com"},
        {"例子.中国\xE3\x80\x80走代理", "例子.中国"},  // U+3000 ends the domain too
        {"a\xC2\xA0"
         "b",
         "a"},  // so does a no-break space
        {"", ""},
        {"    ", ""},
        {"\xE3\x80\x80", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_line_domain(c.line), c.want) << c.line;
    }
}

TEST(RouteDialog, RuleFieldIsCutAt255UnitsAndNotTrimmed) {
    EXPECT_EQ(rule_field_text(u"  Example.COM  "), "  Example.COM  ");
    EXPECT_EQ(rule_field_text(u"a\xD800.com"), "a\xEF\xBF\xBD.com");
    EXPECT_EQ(rule_field_text(std::u16string(300, u'a')).size(), 255u);
}

TEST(RouteDialog, ReconnectOnlyInRuleModeWhileConnected) {
    const ConnState states[] = {ConnState::Idle, ConnState::Connecting, ConnState::Connected,
                                ConnState::Disconnecting, ConnState::Failed};
    struct Case {
        std::optional<std::string> mode;
        bool rule;
    } cases[] = {
        {"Rule", true}, {"RULE", true},    {"rule", true}, {"rule ", false},
        {"rul", false}, {"global", false}, {"", false},    {std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.mode) {
            EXPECT_EQ(mode_is_rule(*c.mode), c.rule) << *c.mode;
        }
        for (ConnState s : states) {
            EXPECT_EQ(rule_change_needs_reconnect(c.mode, s), c.rule && s == ConnState::Connected)
                << c.mode.value_or("(no model)") << " state " << static_cast<int>(s);
        }
    }
}
