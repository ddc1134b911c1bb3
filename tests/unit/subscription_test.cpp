/*
 * Checks the parts of a subscription download that need no server: cutting the token out of an
 * address, comparing the verify value, and the refusals that come before any traffic. The download
 * cases pass stub callbacks to fetch_subscription and then look at a call counter and the log. An
 * early refusal shows there as no device id asked for and no line written.
 */
#include <gtest/gtest.h>

#include "base/builtin.h"
#include "net/subscription.h"
#include "net_support.h"

// The token is what follows the last "/sub/", trimmed but with its query: "one/sub/ two \n" gives
// "two". An address without "/sub/" is returned whole, trimmed.
TEST(Subscription, Token) {
    struct Case {
        const char* address;
        const char* want;
    } cases[] = {
        {"https://h.example/sub/AbC123?flag=1", "AbC123?flag=1"},
        {"https://h.example/sub/one/sub/ two \n", "two"},
        {"https://h.example/sub/", ""},
        {" https://h.example/api?token=x ", "https://h.example/api?token=x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subscription_token(c.address), c.want) << c.address;
    }
}

TEST(Subscription, VerifyIgnoresAsciiCaseOnly) {
    EXPECT_TRUE(subscription_verify_matches("0BADC0DE", "0badc0de"));
    EXPECT_TRUE(subscription_verify_matches("0badc0de", "0badc0de"));
    // One digit short and one digit long: a common prefix is not a match.
    EXPECT_FALSE(subscription_verify_matches("0badc0d", "0badc0de"));
    EXPECT_FALSE(subscription_verify_matches("0badc0dee", "0badc0de"));
    EXPECT_FALSE(subscription_verify_matches("0badc0df", "0badc0de"));
    // The built-in constant itself must be eight hexadecimal digits.
    const std::string constant = builtin_settings().subscription_verify;
    ASSERT_EQ(constant.size(), 8u);
    EXPECT_EQ(constant.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
}

TEST(Subscription, SchemeIsCheckedBeforeAnythingElse) {
    ScopedLog log;
    int device_id_calls = 0;
    bool chinese = false;
    SubscriptionFetchDeps deps;
    deps.device_id = [&]() -> Result<std::string> {
        ++device_id_calls;
        return std::string("abcd1234");
    };
    deps.check_nodes = [](std::string_view) -> Result<> { return {}; };
    deps.ui_is_chinese = [&] { return chinese; };
    for (const char* bad :
         {"HTTPS://h.example/sub/x", "Http://h.example/", "ftp://h.example/", "h.example/sub/x", ""}) {
        chinese = false;
        auto r = fetch_subscription(bad, deps);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().full(), "Subscription URL must be http or https") << bad;
        chinese = true;
        EXPECT_EQ(fetch_subscription(bad, deps).error().full(), "订阅地址只接受 http 或 https") << bad;
    }
    EXPECT_EQ(device_id_calls, 0);
    EXPECT_EQ(log.text(), "");

    // The device id comes next; its failure ends the fetch before any log line or traffic.
    deps.device_id = []() -> Result<std::string> { return fail("无法保存设备码"); };
    // The blanks around the address do not fail the scheme check, so the device id is the first
    // thing that can.
    EXPECT_EQ(fetch_subscription("  https://192.0.2.1/sub/x  ", deps).error().full(), "无法保存设备码");
    EXPECT_EQ(log.text(), "");
}
