#include <gtest/gtest.h>

#include "base/texts.h"
#include "engine/nodes.h"

#ifdef KELPA_TEST_HOOKS

namespace {

std::string vless(const std::string& tag, const std::string& address = "n.example.com") {
    return R"({"protocol":"vless","tag":")" + tag + R"(","settings":{"vnext":[{"address":")" + address +
           R"(","port":443}]}})";
}

std::string doc(const std::string& outbounds) {
    return R"({"log":{},"outbounds":[)" + outbounds + "]}";
}

const char* const kNotJson[] = {"订阅不是 JSON", "Subscription is not JSON"};
const char* const kNoOutbounds[] = {"订阅没有 outbounds", "Subscription has no outbounds"};
const char* const kInvalid[] = {"订阅节点无效", "Invalid subscription node"};
const char* const kNoVless[] = {"订阅里没有 VLESS 节点", "No VLESS nodes in subscription"};

struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;      // when it parses
    const char* const* error = nullptr;  // {Chinese, English} when it fails
};

std::vector<Case> cases() {
    const std::string freedom = R"({"protocol":"freedom","tag":"direct"})";
    const std::string blackhole = R"({"protocol":"blackhole","tag":"block"})";
    return {
        {"two nodes among others, in order",
         doc(freedom + "," + vless(" \xE3\x80\x80Tokyo 1\\t") + ",7,null," + vless("Osaka") + "," +
             blackhole),
         {"Tokyo 1", "Osaka"}},
        {"kind from type when protocol is not a text",
         doc(R"({"protocol":5,"type":"vless","tag":"t","settings":{"vnext":[{"address":"a"}]}})"),
         {"t"}},
        {"protocol other than vless wins over type",
         doc(R"({"protocol":"vmess","type":"vless","tag":"t"},)" + vless("n")),
         {"n"}},
        {"letter case makes distinct names", doc(vless("a") + "," + vless("A")), {"a", "A"}},
        {"not JSON", "{\"outbounds\":[", {}, kNotJson},
        {"empty text", "", {}, kNotJson},
        {"document is an array", std::string("[").append(vless("a")).append("]"), {}, kNoOutbounds},
        {"outbounds missing", R"({"inbounds":[]})", {}, kNoOutbounds},
        {"outbounds is an object", R"({"outbounds":{"a":1}})", {}, kNoOutbounds},
        {"only freedom and blackhole", doc(freedom + "," + blackhole), {}, kNoVless},
        {"empty outbounds", doc(""), {}, kNoVless},
        {"VLESS in capitals is skipped",
         doc(R"({"protocol":"VLESS","tag":"x","settings":{"vnext":[{"address":"a"}]}})"),
         {},
         kNoVless},
        {"duplicate after trim", doc(vless("a") + "," + vless("  a ")), {}, kInvalid},
        {"blank tag", doc(vless(" \\t")), {}, kInvalid},
        {"tag not a text",
         doc(R"({"protocol":"vless","tag":3,"settings":{"vnext":[{"address":"a"}]}})"),
         {},
         kInvalid},
        {"blank address", doc(vless("a", "   ")), {}, kInvalid},
        {"no settings", doc(R"({"protocol":"vless","tag":"a"})"), {}, kInvalid},
        {"empty vnext", doc(R"({"protocol":"vless","tag":"a","settings":{"vnext":[]}})"), {}, kInvalid},
        {"vnext not a list",
         doc(R"({"protocol":"vless","tag":"a","settings":{"vnext":{"0":{"address":"a"}}}})"),
         {},
         kInvalid},
        {"address not a text",
         doc(R"({"protocol":"vless","tag":"a","settings":{"vnext":[{"address":1}]}})"),
         {},
         kInvalid},
        {"bad node after a good one leaves no partial result",
         doc(vless("a") + "," + vless("b", "")),
         {},
         kInvalid},
    };
}

}  // namespace

TEST(Nodes, SubscriptionTable) {
    for (int chinese = 0; chinese < 2; ++chinese) {
        ScopedUiLanguage lang(chinese ? 0x0804 : 0x0409);
        for (const auto& c : cases()) {
            auto names = parse_subscription_nodes(c.text);
            if (c.error == nullptr) {
                ASSERT_TRUE(names) << c.what << ": " << names.error().full();
                EXPECT_EQ(*names, c.names) << c.what;
                continue;
            }
            ASSERT_FALSE(names) << c.what;
            EXPECT_EQ(names.error().outermost(), c.error[chinese ? 0 : 1]) << c.what;
            // Only the JSON reader's failure is passed on as a cause.
            EXPECT_EQ(names.error().chain().size() > 1, c.error == kNotJson) << c.what;
        }
    }
}

TEST(Nodes, NodesCarryAddressAndOutbound) {
    auto nodes = subscription_nodes(doc(vless(" n1 ", " 203.0.113.7 ")));
    ASSERT_TRUE(nodes) << nodes.error().full();
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ((*nodes)[0].name, "n1");
    EXPECT_EQ((*nodes)[0].address, "203.0.113.7");
    // The outbound stays as the subscription wrote it; the core configuration makes its own changes.
    EXPECT_EQ((*nodes)[0].outbound["tag"], " n1 ");
    EXPECT_EQ((*nodes)[0].outbound["settings"]["vnext"][0]["port"], 443);
}

#endif
