/*
 * Checks how a configuration document becomes typed settings, and how the router built from those
 * settings picks an outbound. Most tests take a JSON document, change it in memory, turn it back
 * into text and parse that. The router tests pass the parsed rules and outbounds on to
 * Router::build with a GeoLoader over a temporary folder, so the geo files have to be written
 * there first. Refusals are recognised by a piece of their error text, which means that rewording
 * an error can fail a test here.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "core_support.h"
#include "router.h"

using namespace kcore;

namespace {

// The tests that use this document build no router, so the folder need not exist or hold geo
// files. Those that do load geo data call client_document with a real folder.
Json client_doc() {
    return ktest::client_document("/nowhere", 1080);
}

}  // namespace

TEST(Config, TheClientsDocumentIsReadWhole) {
    auto cfg = parse_core_config(dump_json(client_doc()));
    ASSERT_TRUE(cfg) << cfg.error().full();
    EXPECT_EQ(cfg->asset_dir, "/nowhere");
    // A wrong count ends the test here, before the lines below index the list. std::get then
    // throws if an entry holds another kind than the one asked for.
    ASSERT_EQ(cfg->inbounds.size(), 2u);
    const auto& tun = std::get<TunInbound>(cfg->inbounds[0].kind);
    EXPECT_EQ(tun.name, "Kelpa");
    EXPECT_EQ(tun.mtu, 9000u);
    EXPECT_TRUE(tun.sniffing.enabled && tun.sniffing.http && tun.sniffing.tls && tun.sniffing.route_only);
    // Kept for the packet path even though nothing acts on it yet.
    EXPECT_EQ(tun.settings["autoSystemRoutingTable"][1], "128.0.0.0/1");
    const auto& socks = std::get<SocksInbound>(cfg->inbounds[1].kind);
    EXPECT_EQ(socks.listen, "127.0.0.1");
    EXPECT_EQ(socks.port, 1080);
    EXPECT_TRUE(socks.password_auth);
    ASSERT_EQ(socks.accounts.size(), 2u);
    EXPECT_EQ(socks.accounts[1].user, "probe1");

    ASSERT_EQ(cfg->outbounds.size(), 5u);
    const auto& a = std::get<VlessOutbound>(cfg->outbounds[0].kind);
    EXPECT_EQ(a.address, "node-a.example");
    EXPECT_TRUE(a.tls);
    EXPECT_EQ(a.tls_options.server_name, "node-a.example");
    EXPECT_EQ(a.tls_options.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(a.strategy, DomainStrategy::UseIP);
    // A node the subscription named by `type` only.
    const auto& b = std::get<VlessOutbound>(cfg->outbounds[1].kind);
    EXPECT_FALSE(b.tls);
    EXPECT_EQ(b.port, 8443);
    // The first and the last of the 16 bytes show that the id keeps the order of its text; read
    // backwards, the two would change places.
    EXPECT_EQ(b.id[0], 0x0f);
    EXPECT_EQ(b.id[15], 0xf0);

    ASSERT_EQ(cfg->dns.servers.size(), 7u);
    EXPECT_EQ(cfg->dns.tag, "dns-client");
    EXPECT_EQ(cfg->dns.query_strategy, DomainStrategy::UseIPv4);
    // A URL server keeps its own port; the port member serves a bare address.
    EXPECT_EQ(cfg->dns.servers[0].transport, DnsTransport::Https);
    EXPECT_EQ(cfg->dns.servers[0].port, 443);
    EXPECT_EQ(cfg->dns.servers[0].path, "/7e1fa2d5");
    EXPECT_EQ(cfg->dns.servers[2].transport, DnsTransport::Udp);
    EXPECT_EQ(cfg->dns.servers[2].host, "9.9.9.9");
    EXPECT_TRUE(cfg->dns.servers[2].final_query);
    EXPECT_EQ(cfg->dns.servers[2].timeout_ms, 1500u);
    EXPECT_EQ(cfg->conn_idle_seconds, 60u);
    ASSERT_EQ(cfg->rules.size(), 15u);
    EXPECT_EQ(cfg->rules[0].ports.size(), 1u);
    EXPECT_TRUE(cfg->rules[0].tcp && cfg->rules[0].udp);
    // The flag keeps a rule whose address list is empty apart from a rule with no address
    // condition. The first must match nothing, as the router test's case "empty address list
    // matches nothing" expects; if the condition were lost, the rule could match addresses it was
    // not written for.
    EXPECT_TRUE(cfg->rules[13].has_ip);
    EXPECT_TRUE(cfg->rules[13].ips.empty());
}

// Each case breaks one thing in a fresh copy of the client's document, which parses when left
// alone, so the refusal has to come from that edit. The edits address entries by position:
// inbounds 0 is the tun adapter and 1 the SOCKS inbound, outbounds 0 and 1 are VLESS nodes.
// Reordering the entries of client_document changes what a case edits.
TEST(Config, RefusesWhatItCannotHonour) {
    using Edit = std::function<void(Json&)>;
    struct Case {
        const char* why;
        Edit edit;
        const char* error;
    } cases[] = {
        {"no outbounds", [](Json& d) { d.erase("outbounds"); }, "missing outbounds"},
        {"outbounds not a list", [](Json& d) { d["outbounds"] = Json::object(); }, "missing outbounds"},
        {"duplicate outbound tag", [](Json& d) { d["outbounds"][3]["tag"] = "direct"; },
         "outbound \"direct\": duplicate tag"},
        {"duplicate inbound tag", [](Json& d) { d["inbounds"][1]["tag"] = "tun-in"; }, "duplicate tag"},
        {"rule naming an unknown outbound", [](Json& d) { d["routing"]["rules"][2]["outboundTag"] = "gone"; },
         "routing rule 2: unknown outbound \"gone\""},
        {"outbound protocol", [](Json& d) { d["outbounds"][2]["protocol"] = "vmess"; },
         "unsupported protocol \"vmess\""},
        {"no protocol at all", [](Json& d) { d["outbounds"][2].erase("protocol"); }, "missing protocol"},
        {"inbound protocol", [](Json& d) { d["inbounds"][1]["protocol"] = "http"; },
         "unsupported protocol \"http\""},
        {"transport", [](Json& d) { d["outbounds"][0]["streamSettings"]["network"] = "ws"; },
         "unsupported transport \"ws\""},
        {"security", [](Json& d) { d["outbounds"][0]["streamSettings"]["security"] = "reality"; },
         "unsupported security \"reality\""},
        {"flow",
         [](Json& d) { d["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-vision"; },
         "unsupported flow"},
        {"user id",
         [](Json& d) { d["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = "not-a-uuid"; },
         "id is not a UUID"},
        {"no vnext", [](Json& d) { d["outbounds"][0]["settings"].erase("vnext"); }, "missing vnext"},
        {"header obfuscation",
         [](Json& d) { d["outbounds"][0]["streamSettings"]["tcpSettings"]["header"]["type"] = "http"; },
         "unsupported header type"},
        {"mux", [](Json& d) { d["outbounds"][1]["mux"]["enabled"] = true; }, "mux is not supported"},
        {"udp relay", [](Json& d) { d["inbounds"][1]["settings"]["udp"] = true; },
         "udp relay is not supported"},
        {"password auth without accounts",
         [](Json& d) { d["inbounds"][1]["settings"]["accounts"] = Json::array(); },
         "password auth without accounts"},
        {"port out of range", [](Json& d) { d["inbounds"][1]["port"] = 70000; }, "port"},
        {"routing strategy", [](Json& d) { d["routing"]["domainStrategy"] = "IPIfNonMatch"; },
         "unsupported domainStrategy"},
        {"rule condition",
         [](Json& d) { d["routing"]["rules"][3]["protocol"] = Json::array({"bittorrent"}); },
         "unsupported member protocol"},
        {"rule without condition",
         [](Json& d) {
             // Replaces the rule as a whole, which leaves an outbound and nothing to match on.
             d["routing"]["rules"][3] = Json{{"outboundTag", "direct"}};
         },
         "no condition"},
        {"bad port text", [](Json& d) { d["routing"]["rules"][0]["port"] = "53-"; }, "bad port"},
        {"DNS server kind", [](Json& d) { d["dns"]["servers"][3]["address"] = "quic://1.2.3.4"; },
         "unsupported DNS server"},
        {"DNS server by name", [](Json& d) { d["dns"]["servers"][3]["address"] = "dns.example"; },
         "not an address literal"},
        {"top-level feature",
         [](Json& d) {
             // A member the core does not know is refused, not ignored, so a document cannot ask
             // for a feature and start without it.
             d["api"] = Json{{"tag", "api"}};
         },
         "unsupported member api"},
        {"tun without name", [](Json& d) { d["inbounds"][0]["settings"].erase("name"); }, "missing name"},
    };
    for (const auto& c : cases) {
        Json doc = client_doc();
        c.edit(doc);
        auto cfg = parse_core_config(dump_json(doc));
        // An accepted document ends the test at once, because the checks below read the error of a
        // failed result.
        ASSERT_FALSE(cfg) << c.why;
        EXPECT_NE(cfg.error().full().find(c.error), std::string::npos) << c.why << ": " << cfg.error().full();
        // User ids and passwords never appear in a refusal.
        EXPECT_EQ(cfg.error().full().find("6c5e4b1a"), std::string::npos) << c.why;
        EXPECT_EQ(cfg.error().full().find("k3y"), std::string::npos) << c.why;
    }
    EXPECT_NE(parse_core_config("{").error().full().find("not JSON"), std::string::npos);
    EXPECT_NE(parse_core_config("[]").error().full().find("not a JSON object"), std::string::npos);
    // Written as text because a Json object cannot hold the same key twice; the repetition is gone
    // once a document has been read into one.
    EXPECT_NE(parse_core_config(R"({"outbounds":[],"outbounds":[]})").error().full().find("duplicate"),
              std::string::npos);
}

// A port list is a number or a text of ports and ranges separated by commas. A single port becomes
// a range with equal ends, so "53, 443,8000-8080" gives 53-53, 443-443 and 8000-8080, and the
// space after the first comma does not matter.
TEST(Config, PortLists) {
    struct Case {
        Json v;
        std::vector<std::pair<int, int>> want;
    } cases[] = {
        {53, {{53, 53}}},
        {"53", {{53, 53}}},
        {"1000-2000", {{1000, 2000}}},
        {"53, 443,8000-8080", {{53, 53}, {443, 443}, {8000, 8080}}},
    };
    for (const auto& c : cases) {
        auto got = parse_port_list(c.v);
        ASSERT_TRUE(got) << c.v.dump();
        // The sizes must agree before the loop indexes both lists with the same `i`.
        ASSERT_EQ(got->size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ((*got)[i].from, c.want[i].first);
            EXPECT_EQ((*got)[i].to, c.want[i].second);
        }
    }
    // Bad values are refused, not repaired: 2000-1000 is not turned round, 70000 is not cut to
    // 65535, true is not taken for 1, and an empty text does not stand for all ports.
    for (const Json& bad : {Json("2000-1000"), Json("x"), Json(70000), Json(-1), Json(true), Json("")}) {
        EXPECT_FALSE(parse_port_list(bad)) << bad.dump();
    }
}

// Sends sample destinations through the client's own rules. `want` names an outbound by its tag
// while pick returns an index, so the index is looked up in the same outbound list that the router
// was built from.
TEST(Router, FirstMatchingRuleWins) {
    ktest::TempFolder dir;
    ktest::write_client_geo(dir.path());
    auto cfg = parse_core_config(dump_json(ktest::client_document(dir.path(), 1080)));
    ASSERT_TRUE(cfg) << cfg.error().full();
    GeoLoader geo(dir.path());
    auto router = Router::build(cfg->rules, cfg->outbounds, geo);
    ASSERT_TRUE(router) << router.error().full();
    // An Endpoint made here has an address and an empty name; the one made by the next lambda has
    // a name and an unset address. The cases thus show which rules work on addresses and which on
    // names.
    auto ip = [](const char* a, std::uint16_t port) { return Endpoint{"", asio::ip::make_address(a), port}; };
    auto name = [](const char* d, std::uint16_t port) { return Endpoint{d, {}, port}; };
    struct Case {
        const char* why;
        Origin origin;
        Endpoint dest;
        bool udp;
        const char* want;
    } cases[] = {
        {"DNS caught on the adapter", {"tun-in", ""}, ip("8.8.8.8", 53), true, "dns-out"},
        {"tun traffic on another port", {"tun-in", ""}, ip("8.8.8.8", 443), false, "node-a"},
        {"resolver straight", {"dns-client", ""}, ip("9.9.9.9", 53), true, "direct"},
        {"public DoH is in the resolver list too", {"dns-client", ""}, ip("1.1.1.1", 443), false, "direct"},
        {"node's own DNS", {"dns-client", ""}, ip("127.0.0.1", 53), false, "node-a"},
        {"reserved range", {"probe-in", "probe1"}, ip("192.168.3.4", 80), false, "direct"},
        {"probe user pinned", {"probe-in", "probe1"}, name("www.google.com", 443), false, "node-b"},
        {"other probe user", {"probe-in", "probe0"}, name("www.baidu.com", 443), false, "node-a"},
        {"custom direct", {"tun-in", ""}, name("a.example.cn", 443), false, "direct"},
        {"geosite proxy", {"tun-in", ""}, name("mail.google.com", 443), false, "node-a"},
        {"attribute filter keeps a domain out", {"tun-in", ""}, name("aliyun.com", 443), false, "node-a"},
        {"geosite direct", {"tun-in", ""}, name("www.baidu.com", 443), false, "direct"},
        {"top-level domain", {"tun-in", ""}, name("shop.kr", 443), false, "node-a"},
        {"geoip direct", {"tun-in", ""}, ip("36.1.2.3", 443), false, "direct"},
        {"empty address list matches nothing", {"dns-client", ""}, ip("8.8.4.4", 53), false, "node-a"},
        {"everything else", {"tun-in", ""}, name("unknown.example", 443), false, "node-a"},
    };
    for (const auto& c : cases) {
        const std::size_t got = router->pick(RouteQuery{c.origin, c.dest, c.udp});
        EXPECT_EQ(cfg->outbounds[got].tag, c.want) << c.why;
    }
    // Without any rule, the first outbound takes everything.
    auto empty = Router::build({}, cfg->outbounds, geo);
    ASSERT_TRUE(empty);
    Origin o{"probe-in", ""};
    Endpoint d = name("x.example", 1);
    EXPECT_EQ(empty->pick(RouteQuery{o, d, false}), 0u);
}

TEST(Router, MissingGeoCodeIsAStartError) {
    ktest::TempFolder dir;
    // Only the code CN is written to this file while the client's rules also ask for google. The
    // geoip file holds the client's countries, so the gap in the geosite data is what gets
    // reported.
    ktest::write_file(dir.path() / "geosite.dat", geofix::geosite({{"CN", {{2, "cn", {}}}}}));
    ktest::write_file(dir.path() / "geoip.dat", geofix::geoip(geofix::client_countries()));
    auto cfg = parse_core_config(dump_json(ktest::client_document(dir.path(), 1080)));
    ASSERT_TRUE(cfg);
    GeoLoader geo(dir.path());
    auto router = Router::build(cfg->rules, cfg->outbounds, geo);
    // The error has to come from build. Were a missing code accepted, its rule would match nothing
    // and traffic would quietly take a later one.
    ASSERT_FALSE(router);
    EXPECT_NE(router.error().full().find("code google not found"), std::string::npos)
        << router.error().full();
}

// The configuration builder's own golden documents, as the client writes them.
TEST(Config, TheBuildersGoldenDocuments) {
    for (const char* name : {"rule_mode.json", "global_mode.json"}) {
        const std::string text =
            ktest::read_file(std::filesystem::path(KELPA_SOURCE_DIR) / "tests/unit/fixtures/config" / name);
        // Stops with the name of the file if the fixture reads as empty, where the parse below
        // would report an error that says nothing about it.
        ASSERT_FALSE(text.empty()) << name;
        // Their first node asks for a flow and a security this core does not have.
        auto refused = parse_core_config(text);
        ASSERT_FALSE(refused) << name;
        EXPECT_NE(refused.error().full().find("unsupported flow \"xtls-rprx-vision\""), std::string::npos)
            << refused.error().full();
        auto doc = parse_json(text);
        ASSERT_TRUE(doc);
        // A reference into `doc`, so the two edits below change the document that is dumped and
        // parsed again. Nothing else is changed, so success shows that the rest of the document is
        // accepted as the builder wrote it.
        Json& node = (*doc)["outbounds"][0];
        node["settings"]["vnext"][0]["users"][0].erase("flow");
        node["streamSettings"]["security"] = "tls";
        auto cfg = parse_core_config(dump_json(*doc));
        ASSERT_TRUE(cfg) << name << ": " << cfg.error().full();
        const auto& v = std::get<VlessOutbound>(cfg->outbounds[0].kind);
        EXPECT_EQ(v.address, "tokyo.example.net");
        EXPECT_TRUE(v.tls);
    }
}
