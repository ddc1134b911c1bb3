#include "engine/config.h"

#include <gtest/gtest.h>

#include "base/builtin.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace {

std::string fixture(const std::string& name) {
    auto text =
        read_whole_file(path_from_utf8(std::string(KELPA_TEST_SOURCE_DIR) + "/unit/fixtures/config/" + name));
    EXPECT_TRUE(text.has_value()) << name;
    std::string s = text.value_or("");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

CoreConfigInput rule_input() {
    CoreConfigInput in;
    in.asset_dir = "C:\\ProgramData\\nr-svc\\geo";
    in.probe_entries = {{"东京 \"1\"", "probe0", "p0-3f9a"}, {"Singapore", "probe1", "p1-c27e"}};
    in.custom_direct = {"Example.CN.", "*.intranet.corp", "   "};
    in.custom_proxy = {"github.com", "GITHUB.com."};
    in.probe_port = 10808;
    in.mtu = 9000;
    in.rule_mode = true;
    return in;
}

CoreConfigInput global_input() {
    CoreConfigInput in = rule_input();
    in.probe_port.reset();
    in.mtu = 1500;
    in.rule_mode = false;
    return in;
}

// A one-node subscription with the given extra top-level members and node members.
std::string one_node(const std::string& top_extra = "", const std::string& node_extra = "") {
    return R"({)" + top_extra + R"("outbounds":[{"tag":"n1","protocol":"vless",)" + node_extra +
           R"("settings":{"vnext":[{"address":"node.example","port":443}]}}]})";
}

Json built(std::string_view raw, std::string_view name, const CoreConfigInput& in) {
    auto doc = build_core_config(raw, name, in);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().full());
    if (!doc) {
        return Json();
    }
    auto parsed = parse_json(*doc);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Json());
}

std::vector<std::string> outbound_tags(const Json& rules_or_outbounds, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : rules_or_outbounds) {
        out.push_back(item.at(key).get<std::string>());
    }
    return out;
}

}  // namespace

// The two whole documents, byte for byte: every member, every order, every escape. Both come from
// subscription.json with the default built-in settings, so the core's tests can load them as real
// documents.
TEST(CoreConfig, GoldenDocuments) {
    const std::string sub = fixture("subscription.json");
    EXPECT_EQ(build_core_config(sub, " 东京 \"1\"\t", rule_input()).value_or("error"),
              fixture("rule_mode.json"));
    EXPECT_EQ(build_core_config(sub, "Singapore", global_input()).value_or("error"),
              fixture("global_mode.json"));
}

TEST(CoreConfig, WhichOutboundsAreNodes) {
    const std::string sub = R"({"outbounds":[
        {"tag":"upper","protocol":"VLESS","settings":{"vnext":[{"address":"a"}]}},
        {"tag":"typed","type":"vless","settings":{"vnext":[{"address":"b"}]}},
        {"tag":"freedom-typed","protocol":"freedom","type":"vless"},
        {"tag":"numeric-protocol","protocol":7,"type":"vless","settings":{"vnext":[{"address":"c"}]}},
        "not an object",
        {"tag":"plain","protocol":"vless","settings":{"vnext":[{"address":"d"}]}},
        {"protocol":"shadowsocks"}]})";
    const Json doc = built(sub, "", global_input());
    EXPECT_EQ(outbound_tags(doc.at("outbounds"), "tag"),
              (std::vector<std::string>{"typed", "numeric-protocol", "plain", "direct", "block", "dns-out"}));
    // A blank selection takes the first node, whose address then names the resolver servers' domain.
    EXPECT_EQ(doc.at("routing").at("rules").back().at("outboundTag"), "typed");
    EXPECT_EQ(doc.at("dns").at("servers")[0].at("domains"), Json({"full:b"}));
}

// Copied node members keep their JSON types and are re-sorted by key bytes; only the socket option
// is forced.
TEST(CoreConfig, NodeCopyAndSocketOption) {
    struct Case {
        std::string node_extra;
        std::string expected_stream;
    };
    const Case cases[] = {
        {"", R"({"sockopt":{"domainStrategy":"UseIP"}})"},
        {R"("streamSettings":null,)", R"({"sockopt":{"domainStrategy":"UseIP"}})"},
        {R"("streamSettings":{"sockopt":null,"network":"ws"},)",
         R"({"network":"ws","sockopt":{"domainStrategy":"UseIP"}})"},
        {R"("streamSettings":{"sockopt":{"mark":255,"domainStrategy":"UseIPv6","tproxy":"off"}},)",
         R"({"sockopt":{"domainStrategy":"UseIP","mark":255,"tproxy":"off"}})"},
    };
    for (const auto& c : cases) {
        auto doc = build_core_config(one_node("", c.node_extra), "", global_input());
        ASSERT_TRUE(doc.has_value()) << c.node_extra;
        EXPECT_NE(doc->find(R"("streamSettings":)" + c.expected_stream), std::string::npos) << *doc;
    }

    auto doc = build_core_config(
        one_node(
            "", R"("mux":{"enabled":true,"concurrency":8},"b":"53","a":53,"Zz":[1,"1",null,false],"_x":{},)"),
        "", global_input());
    ASSERT_TRUE(doc.has_value());
    EXPECT_NE(
        doc->find(
            R"({"Zz":[1,"1",null,false],"_x":{},"a":53,"b":"53","mux":{"concurrency":8,"enabled":true},)"
            R"("protocol":"vless","settings")"),
        std::string::npos)
        << *doc;
}

TEST(CoreConfig, Errors) {
    struct Case {
        std::string raw;
        std::string selected;
        std::vector<std::string> chain;
    };
    const std::string vless_a = R"({"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"x"}]}})";
    // Nesting this deep would overflow the stack when a node is copied.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {"", "", {"订阅不是 JSON"}},
        {"{\"outbounds\":[]", "", {"订阅不是 JSON"}},
        {R"([{"outbounds":[]}])", "", {"订阅没有 outbounds"}},
        {R"({"outbounds":{"0":{}}})", "", {"订阅没有 outbounds"}},
        {R"({"outbounds":[{"protocol":"freedom"}]})", "", {"订阅里没有 VLESS 节点"}},
        // A bad node fails the whole build even when another one is selected.
        {R"({"outbounds":[)" + vless_a + R"(,{"tag":5,"protocol":"vless"}]})", "a", {"订阅节点无效"}},
        {R"({"outbounds":[)" + vless_a + R"(,{"tag":" \u3000 ","protocol":"vless"}]})",
         "a",
         {"订阅节点无效"}},
        {R"({"outbounds":[{"protocol":"vless"}]})", "", {"订阅节点无效"}},
        // Transport settings that cannot take the socket option.
        {one_node("", R"("streamSettings":"tls",)"), "", {"订阅节点无效"}},
        {one_node("", R"("streamSettings":{"sockopt":[]},)"), "", {"订阅节点无效"}},
        // Nesting this deep is refused by the reader already, wherever it stands.
        {one_node("", R"("x":)" + deep + ","), "", {"订阅不是 JSON"}},
        {R"({"outbounds":[{"protocol":"freedom","x":)" + deep + "}]}", "", {"订阅不是 JSON"}},
        {one_node("", R"("x":)" + std::string(100, '[') + std::string(100, ']') + ","), "", {"订阅节点无效"}},
        {R"({"outbounds":[)" + vless_a + "]}", " b ", {"找不到节点  b "}},
        {R"({"outbounds":[)" + vless_a + "]}", "A", {"找不到节点 A"}},
        {R"({"outbounds":[{"tag":"a","protocol":"vless"}]})", "", {"节点没有地址"}},
        {R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[]}}]})", "", {"节点没有地址"}},
        {R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":7}]}}]})",
         "",
         {"节点没有地址"}},
        {R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":{"00":{"address":"x"}}}}]})",
         "",
         {"节点没有地址"}},
        {R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":" .. "}]}}]})",
         "",
         {"节点地址为空"}},
    };
    for (const auto& c : cases) {
        auto doc = build_core_config(c.raw, c.selected, rule_input());
        ASSERT_FALSE(doc.has_value()) << c.raw.substr(0, 120);
        EXPECT_EQ(doc.error().outermost(), c.chain[0]) << c.raw.substr(0, 120);
        if (c.chain[0] == "订阅不是 JSON") {
            EXPECT_EQ(doc.error().chain().size(), 2u) << "the reader's error is the cause";
        } else {
            EXPECT_EQ(doc.error().chain().size(), 1u) << c.raw.substr(0, 120);
        }
    }
}

TEST(CoreConfig, NodeChoiceAndAddress) {
    const std::string sub = R"({"outbounds":[
        {"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"A.example"}]}},
        {"tag":" b ","protocol":"vless","settings":{"vnext":[{"address":" Node.EXAMPLE.. "}]}}]})";
    const Json doc = built(sub, "\u00a0b", global_input());
    EXPECT_EQ(doc.at("outbounds")[1].at("tag"), "b");
    EXPECT_EQ(doc.at("routing").at("rules").back().at("outboundTag"), "b");
    EXPECT_EQ(doc.at("dns").at("servers")[0].at("domains"), Json({"full:Node.EXAMPLE"}));
    // A JSON Pointer index is the canonical decimal form, an object step takes the member named "0".
    const Json keyed = built(
        R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":{"0":{"address":"k.example"}}}}]})",
        "", global_input());
    EXPECT_EQ(keyed.at("dns").at("servers")[0].at("domains"), Json({"full:k.example"}));
}

TEST(CoreConfig, UnboundFlag) {
    struct Case {
        std::string top;
        bool unbound;
    };
    const Case cases[] = {
        {R"("kelpa":{"dns":{"unbound":"node.example"}},)", true},
        {R"("kelpa":{"dns":{"unbound":" NODE.Example\n"}},)", true},
        {R"("kelpa":{"dns":{"unbound":[3,"x",{"a":1},"Node.Example"]}},)", true},
        {R"("kelpa":{"dns":{"unbound":"node.example."}},)", false},
        {R"("kelpa":{"dns":{"unbound":5}},)", false},
        {R"("kelpa":{"dns":{"unbound":["", "other"]}},)", false},
        {R"("kelpa":{"dns":[]},)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string sub = one_node(c.top);
        const Json global = built(sub, "", global_input());
        const Json& servers = global.at("dns").at("servers");
        ASSERT_EQ(servers.size(), c.unbound ? 5u : 4u) << c.top;
        if (c.unbound) {
            EXPECT_EQ(servers[3],
                      Json::parse(R"({"address":"tcp://127.0.0.1","port":53,"skipFallback":false,)"
                                  R"("timeoutMs":800})"));
        }
        const Json rule = built(sub, "", rule_input());
        const Json& proxied = rule.at("dns").at("servers")[4];  // after 3 resolvers and the custom direct one
        EXPECT_EQ(proxied.at("address"), c.unbound
                                             ? "tcp://127.0.0.1"
                                             : "https://" + builtin_settings().public_doh_ip + "/dns-query")
            << c.top;
        const Json& rules = rule.at("routing").at("rules");
        EXPECT_EQ(rules[4].contains("port"), c.unbound) << c.top;
    }
}

// The resolver list feeds both the first DNS servers and the direct /32 rule for the core's own
// queries.
TEST(CoreConfig, ResolverList) {
    struct Case {
        std::string resolver;  // the /kelpa/dns/resolver value
        std::vector<std::string> servers;
        Json ips;
    };
    const auto& s = builtin_settings();
    const std::vector<std::string> builtin = builtin_resolver_list();
    const Json builtin_ips = {s.maker_doh_ip + "/32", s.resolver_public_doh_ip + "/32",
                              s.resolver_plain_dns_ip + "/32"};
    const Case cases[] = {
        {R"([" https://1.1.1.1/dns-query ","h2c://010.000.000.001:8443/q","9.9.9.9:53","1.1.1.1",)"
         R"("dns.example","http://8.8.4.4/dns-query","HTTPS://4.4.4.4/x","tcp://5.5.5.5","256.1.1.1","1.2.3",)"
         R"("1.2.3.4.5","1.2.3.0004",7,""])",
         {"https://1.1.1.1/dns-query", "h2c://010.000.000.001:8443/q", "9.9.9.9:53", "1.1.1.1", "dns.example",
          "http://8.8.4.4/dns-query", "HTTPS://4.4.4.4/x", "tcp://5.5.5.5", "256.1.1.1", "1.2.3", "1.2.3.4.5",
          "1.2.3.0004"},
         {"1.1.1.1/32", "010.000.000.001/32", "9.9.9.9/32"}},
        {R"(["dns.example"])", {"dns.example"}, Json::array()},
        {R"(["", " ", 3, null])", builtin, builtin_ips},
        {R"("1.1.1.1")", builtin, builtin_ips},
        {R"([])", builtin, builtin_ips},
    };
    for (const auto& c : cases) {
        const Json doc =
            built(one_node(R"("kelpa":{"dns":{"resolver":)" + c.resolver + "}},"), "", global_input());
        const Json& servers = doc.at("dns").at("servers");
        ASSERT_EQ(servers.size(), c.servers.size() + 1) << c.resolver;
        for (std::size_t i = 0; i < c.servers.size(); ++i) {
            Json expected = {{"address", c.servers[i]},
                             {"domains", {"full:node.example"}},
                             {"port", 53},
                             {"skipFallback", true},
                             {"timeoutMs", 1500}};
            if (i + 1 == c.servers.size()) {
                expected["finalQuery"] = true;
            }
            EXPECT_EQ(servers[i], expected) << c.resolver << " #" << i;
        }
        EXPECT_EQ(doc.at("routing").at("rules")[1],
                  Json({{"inboundTag", {"dns-client"}}, {"ip", c.ips}, {"outboundTag", "direct"}}))
            << c.resolver;
    }
}

TEST(CoreConfig, CustomRules) {
    const auto& proxy = builtin_proxy_domains();
    const auto& direct = builtin_direct_domains();
    const std::string sub = one_node();
    CoreConfigInput in = rule_input();
    in.probe_port.reset();
    in.custom_direct = {"*.Shop.example."};
    in.custom_proxy = {"github.com"};
    Json doc = built(sub, "", in);
    const Json& servers = doc.at("dns").at("servers");
    ASSERT_EQ(servers.size(), 7u);
    EXPECT_EQ(servers[3],
              Json::parse(R"({"address":")" + builtin_settings().domestic_dns_ip +
                          R"(","domains":["domain:shop.example"],"port":53,"skipFallback":true})"));
    Json proxied = proxy;
    proxied.push_back("domain:github.com");
    EXPECT_EQ(servers[4].at("domains"), proxied);
    EXPECT_EQ(servers[5].at("domains"), Json(direct)) << "custom direct entries stay out of the direct list";
    const Json& rules = doc.at("routing").at("rules");
    ASSERT_EQ(rules.size(), 11u);
    EXPECT_EQ(rules[5], Json({{"domain", {"domain:shop.example"}}, {"outboundTag", "direct"}}));
    EXPECT_EQ(rules[6], Json({{"domain", {"domain:github.com"}}, {"outboundTag", "n1"}}));
    EXPECT_EQ(rules[7], Json({{"domain", proxy}, {"outboundTag", "n1"}}));
    EXPECT_EQ(rules[8], Json({{"domain", direct}, {"outboundTag", "direct"}}));

    // Lists that normalise to nothing make neither a DNS server nor a rule.
    in.custom_direct = {"*.", " . ", ""};
    in.custom_proxy = {};
    doc = built(sub, "", in);
    EXPECT_EQ(doc.at("dns").at("servers").size(), 6u);
    EXPECT_EQ(doc.at("dns").at("servers")[3].at("domains"), Json(proxy));
    EXPECT_EQ(doc.at("routing").at("rules").size(), 9u);

    // The global mode ignores both lists.
    doc = built(sub, "", global_input());
    EXPECT_EQ(doc.at("dns").at("servers").size(), 4u);
    EXPECT_EQ(doc.dump().find("shop.example"), std::string::npos);
}

TEST(CoreConfig, RuleOrder) {
    const std::string three = R"({"kelpa":{"dns":{"unbound":"a.example"}},"outbounds":[
        {"tag":"n0","protocol":"vless","settings":{"vnext":[{"address":"a.example"}]}},
        {"tag":"n1","protocol":"vless","settings":{"vnext":[{"address":"b.example"}]}},
        {"tag":"n2","protocol":"vless","settings":{"vnext":[{"address":"c.example"}]}}]})";
    CoreConfigInput in = global_input();
    in.probe_port = 40000;
    in.probe_entries = {{"n0", "probe0", "x"}, {"n1", "probe1", "y"}, {"n2", "probe2", "z"}};
    // Global mode, node not unbound, three probe users.
    Json rules = built(three, "n1", in).at("routing").at("rules");
    EXPECT_EQ(
        outbound_tags(rules, "outboundTag"),
        (std::vector<std::string>{"dns-out", "direct", "direct", "n1", "direct", "n0", "n1", "n2", "n1"}));
    EXPECT_EQ(rules[5], Json({{"outboundTag", "n0"}, {"user", {"probe0"}}}));
    EXPECT_EQ(dump_json(rules[0]),
              R"({"inboundTag":["tun-in"],"network":"udp,tcp","outboundTag":"dns-out","port":"53"})");
    EXPECT_EQ(dump_json(rules.back()), R"({"network":"tcp,udp","outboundTag":"n1"})");

    // Rule mode, unbound node, no probe port: ten rules, the unbound one with a numeric port.
    in = rule_input();
    in.probe_port.reset();
    in.custom_direct.clear();
    in.custom_proxy.clear();
    rules = built(three, "n0", in).at("routing").at("rules");
    EXPECT_EQ(outbound_tags(rules, "outboundTag"),
              (std::vector<std::string>{"dns-out", "direct", "direct", "n0", "n0", "direct", "n0", "direct",
                                        "direct", "n0"}));
    EXPECT_EQ(dump_json(rules[4]),
              R"({"inboundTag":["dns-client"],"ip":["127.0.0.1/32"],"outboundTag":"n0","port":53})");
    EXPECT_EQ(rules[8], Json::parse(R"({"ip":["geoip:cn"],"outboundTag":"direct"})"));
}

TEST(CoreConfig, BuiltinDomainLists) {
    const auto& proxy = builtin_proxy_domains();
    ASSERT_EQ(proxy.size(), 28u);
    EXPECT_EQ(proxy[2], "geosite:alibaba@!cn");
    EXPECT_EQ(proxy[13], "geosite:linkedin");
    EXPECT_EQ(std::vector<std::string>(proxy.end() - 4, proxy.end()),
              (std::vector<std::string>{"domain:in", "domain:sa", "domain:br", "domain:kr"}));
    const auto& direct = builtin_direct_domains();
    EXPECT_EQ(std::vector<std::string>(direct.begin(), direct.begin() + 3),
              (std::vector<std::string>{"geosite:cn", "domain:cn", "domain:com.cn"}));
    for (const auto& list : {proxy, direct}) {
        for (const auto& d : list) {
            EXPECT_TRUE(d.starts_with("geosite:") || d.starts_with("domain:")) << d;
            EXPECT_EQ(d, ascii_lowercase(d));
        }
    }
    // The core's own resolvers must not be hidden behind the resolver list's direct rule, which comes
    // first: the public DoH resolver would then leave without the node.
    const auto& s = builtin_settings();
    for (const std::string& ip : {s.maker_doh_ip, s.resolver_public_doh_ip, s.resolver_plain_dns_ip}) {
        EXPECT_NE(ip, s.public_doh_ip);
        EXPECT_NE(ip, s.domestic_dns_ip);
    }
}
