#include <gtest/gtest.h>

#include <functional>

#include "base/texts.h"
#include "engine/nodes.h"

#ifdef KELPA_TEST_HOOKS

namespace {

// A node the core can connect: port and user id as it needs them.
std::string vless(const std::string& tag, const std::string& address = "n.example.com") {
    return R"({"protocol":"vless","tag":")" + tag + R"(","settings":{"vnext":[{"address":")" + address +
           R"(","port":443,"users":[{"id":"0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]}]}})";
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
         doc(R"({"protocol":5,"type":"vless","tag":"t","settings":{"vnext":[{"address":"a","port":"8443",)"
             R"("users":[{"id":"0B3D8E5C-2F41-4A7E-9C1D-5E6F7A8B9C0D"}]}]}})"),
         {"t"}},
        {"protocol other than vless wins over type",
         doc(R"({"protocol":"vmess","type":"vless","tag":"t"},)" + vless("n")),
         {"n"}},
        {"letter case makes distinct names", doc(vless("a") + "," + vless("A")), {"a", "A"}},
        {"not JSON", "{\"outbounds\":[", {}, kNotJson},
        {"empty text", "", {}, kNotJson},
        {"text after a NUL byte", doc(vless("a")) + std::string("\0garbage", 8), {}, kNotJson},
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

// What would make the core refuse the whole document refuses the subscription, naming the node and
// the fault; the node's user id never appears in the text.
TEST(Nodes, NodesTheCoreWouldRefuseAreRefusedByName) {
    const std::string kId = "0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d";
    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* what;
        Edit edit;
        const char* detail;
        std::string name = "east";
    };
    auto server = [](Json& n) -> Json& { return n["settings"]["vnext"][0]; };
    const Case cases[] = {
        {"reserved tag direct", [](Json& n) { n["tag"] = "direct"; }, "reserved", "direct"},
        {"reserved tag block, trimmed", [](Json& n) { n["tag"] = " block\t"; }, "reserved", "block"},
        {"reserved tag dns-out", [](Json& n) { n["tag"] = "dns-out"; }, "reserved", "dns-out"},
        {"port 0", [&](Json& n) { server(n)["port"] = 0; }, "port is not a port from 1 to 65535"},
        {"port 65536", [&](Json& n) { server(n)["port"] = 65536; }, "port is not a port from 1 to 65535"},
        {"port not a number", [&](Json& n) { server(n)["port"] = "https"; }, "port is not a port"},
        {"negative port", [&](Json& n) { server(n)["port"] = -443; }, "port is not a port"},
        {"no port", [&](Json& n) { server(n).erase("port"); }, "missing port"},
        {"id not a UUID", [&](Json& n) { server(n)["users"][0]["id"] = kId.substr(1); }, "id is not a UUID"},
        {"no users", [&](Json& n) { server(n).erase("users"); }, "missing users"},
        {"address of dots", [&](Json& n) { server(n)["address"] = " .. "; }, "empty address"},
        {"streamSettings a text", [](Json& n) { n["streamSettings"] = "tls"; },
         "streamSettings is not an object"},
        {"sockopt a list",
         [](Json& n) {
             n["streamSettings"] = Json{{"sockopt", Json::array()}};
         },
         "sockopt is not an object"},
        {"flow", [&](Json& n) { server(n)["users"][0]["flow"] = "xtls-rprx-vision"; }, "unsupported flow"},
        {"transport",
         [](Json& n) {
             n["streamSettings"] = Json{{"network", "ws"}};
         },
         "unsupported transport"},
        {"security",
         [](Json& n) {
             n["streamSettings"] = Json{{"security", "reality"}};
         },
         "unsupported security"},
        {"mux",
         [](Json& n) {
             n["mux"] = Json{{"enabled", true}};
         },
         "mux is not supported"},
    };
    for (int chinese = 0; chinese < 2; ++chinese) {
        ScopedUiLanguage lang(chinese ? 0x0804 : 0x0409);
        for (const auto& c : cases) {
            Json node = Json::parse(vless("east"));
            c.edit(node);
            // A good node first: the bad one still refuses the whole subscription.
            auto names = parse_subscription_nodes(doc(vless("west") + "," + dump_json(node)));
            ASSERT_FALSE(names) << c.what;
            const std::string want =
                chinese ? "订阅节点 \"" + c.name + "\" 无效" : "Invalid subscription node \"" + c.name + "\"";
            EXPECT_EQ(names.error().outermost(), want) << c.what;
            if (!chinese || std::string_view(c.detail) != "reserved") {
                EXPECT_NE(names.error().full().find(c.detail), std::string::npos)
                    << c.what << ": " << names.error().full();
            }
            EXPECT_EQ(names.error().full().find(kId.substr(1)), std::string::npos) << c.what;
        }
    }
    // Members the core reads and accepts pass: TLS with its options, a transport spelled out, a port
    // as a text, a sockopt the document will overwrite.
    Json good = Json::parse(vless(" east "));
    good["streamSettings"] = Json{{"network", "tcp"},
                                  {"security", "tls"},
                                  {"tlsSettings", {{"serverName", "n.example.com"}, {"alpn", {"h2"}}}},
                                  {"sockopt", {{"domainStrategy", "AsIs"}}}};
    good["settings"]["vnext"][0]["port"] = "8443";
    auto names = parse_subscription_nodes(doc(dump_json(good)));
    ASSERT_TRUE(names) << names.error().full();
    EXPECT_EQ(*names, std::vector<std::string>{"east"});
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
