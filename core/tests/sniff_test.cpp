// Host names from first bytes: HTTP requests and TLS ClientHellos as clients send them, cut short,
// and made hostile; how the tun inbound's `sniffing` is read; and how the router uses a sniffed name.
#include "sniff.h"

#include <gtest/gtest.h>

#include "config.h"
#include "core_support.h"
#include "router.h"
#include "sniff_fixture.h"

using namespace kcore;

namespace {

const char* status_name(SniffStatus s) {
    switch (s) {
    case SniffStatus::Found:
        return "found";
    case SniffStatus::NotThis:
        return "not this";
    case SniffStatus::NeedMore:
        return "need more";
    }
    return "?";
}

struct Case {
    const char* why;
    std::string bytes;
    SniffStatus status;
    const char* host = "";
};

void check(SniffResult (*sniffer)(std::string_view), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const SniffResult r = sniffer(c.bytes);
        EXPECT_STREQ(status_name(r.status), status_name(c.status)) << c.why;
        EXPECT_EQ(r.host, c.host) << c.why;
    }
}

constexpr auto kFound = SniffStatus::Found;
constexpr auto kNotThis = SniffStatus::NotThis;
constexpr auto kMore = SniffStatus::NeedMore;

}  // namespace

TEST(Sniff, HttpRequests) {
    check(
        &sniff_http_host,
        {
            {"plain GET", "GET / HTTP/1.1\r\nHost: Www.Example.COM\r\nAccept: */*\r\n\r\n", kFound,
             "www.example.com"},
            {"port stripped, blanks around the value, other headers first",
             "POST /form?a=1 HTTP/1.0\r\nUser-Agent: x\r\nhost:\t api.example.net:8080 \r\n", kFound,
             "api.example.net"},
            {"bare line feeds, absolute target, trailing dot",
             "GET http://a.example/ HTTP/1.1\nHost: a.example.\n", kFound, "a.example"},
            {"CONNECT", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", kFound, "a.example"},
            {"empty port", "HEAD / HTTP/1.1\r\nHost: a.example:\r\n", kFound, "a.example"},
            {"nothing yet", "", kMore},
            {"part of a method", "OPTI", kMore},
            {"request line not ended", "GET /index.html HTTP/1.", kMore},
            {"headers not ended, no Host yet", "GET / HTTP/1.1\r\nAccept: */*\r\nHo", kMore},
            {"Host line not ended", "GET / HTTP/1.1\r\nHost: a.exam", kMore},
            {"TLS", "\x16\x03\x01\x02\x00\x01", kNotThis},
            {"server-first banner", "220 mail.example ESMTP\r\n", kNotThis},
            {"lower-case method", "get / HTTP/1.1\r\nHost: a.example\r\n\r\n", kNotThis},
            {"unknown method", "BREW /pot HTTP/1.1\r\nHost: a.example\r\n\r\n", kNotThis},
            {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kNotThis},
            {"version not 1.x", "GET / HTTP/2.0\r\nHost: a.example\r\n\r\n", kNotThis},
            {"empty target", "GET  HTTP/1.1\r\nHost: a.example\r\n\r\n", kNotThis},
            {"control byte in the target", "GET /\x01 HTTP/1.1\r\nHost: a.example\r\n", kNotThis},
            {"headers end without Host", "GET / HTTP/1.0\r\nAccept: */*\r\n\r\nHost: late.example\r\n",
             kNotThis},
            {"header without colon", "GET / HTTP/1.1\r\nHost a.example\r\n", kNotThis},
            {"folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\nHost: a.example\r\n", kNotThis},
            {"blank in the header name", "GET / HTTP/1.1\r\nHost : a.example\r\n", kNotThis},
            {"IPv6 literal", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n", kNotThis},
            {"bare IPv6", "GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n", kNotThis},
            {"IPv4 literal", "GET / HTTP/1.1\r\nHost: 192.0.2.7:80\r\n", kNotThis},
            {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n", kNotThis},
            {"port too large", "GET / HTTP/1.1\r\nHost: a.example:65536\r\n", kNotThis},
            {"port not digits", "GET / HTTP/1.1\r\nHost: a.example:8o\r\n", kNotThis},
            {"user part", "GET / HTTP/1.1\r\nHost: user@a.example\r\n", kNotThis},
            {"blank inside", "GET / HTTP/1.1\r\nHost: a example\r\n", kNotThis},
            {"not ASCII",
             "GET / HTTP/1.1\r\nHost: b\xc3\xbc"
             "cher.example\r\n",
             kNotThis},
        });
}

TEST(Sniff, HostNamesAreNormalisedAndChecked) {
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes
    const std::string longest = ktest::cat(label63, ".", label63, ".", label63, ".", std::string(61, 'b'));
    struct NameCase {
        std::string raw;
        std::optional<std::string> want;
    };
    for (const NameCase& c : std::vector<NameCase>{
             {"Mixed.Example.", "mixed.example"},
             {"x_y-1.example", "x_y-1.example"},
             {"123.example", "123.example"},
             {"localhost", "localhost"},
             {ktest::cat(label63, ".example"), ktest::cat(label63, ".example")},
             {longest, longest},
             {ktest::cat(longest, "."), longest},
             {"", std::nullopt},
             {".", std::nullopt},
             {"a..example", std::nullopt},
             {"a.example..", std::nullopt},
             {".a.example", std::nullopt},
             {"-a.example", std::nullopt},
             {"a-.example", std::nullopt},
             {ktest::cat(label63, "a.example"), std::nullopt},
             {ktest::cat(longest, "b"), std::nullopt},
             {"10.0.0.1", std::nullopt},
             {"example.123", std::nullopt},
             {"a*.example", std::nullopt},
             {std::string("a\0b.example", 11), std::nullopt},
         }) {
        EXPECT_EQ(sniffed_host_name(c.raw), c.want) << c.raw;
    }
}

TEST(Sniff, TlsClientHellos) {
    // A real client's hello is found whole, and every part of it cut short asks for more: a hello
    // split over segments is read until complete.
    const std::string real = ktest::openssl_client_hello("Www.Example.Org");
    ASSERT_FALSE(real.empty());
    const SniffResult whole = sniff_tls_server_name(real);
    EXPECT_EQ(whole.status, kFound);
    EXPECT_EQ(whole.host, "www.example.org");
    for (std::size_t n = 0; n < real.size(); ++n) {
        const SniffResult part = sniff_tls_server_name(std::string_view(real).substr(0, n));
        ASSERT_EQ(part.status, kMore) << "cut at " << n << " of " << real.size();
    }

    using ktest::built_client_hello;
    using ktest::HelloSpec;
    const auto spec = [](auto change) {
        HelloSpec h;
        change(h);
        return built_client_hello(h);
    };
    std::string oversized_record("\x16\x03\x01\x40\x01\x01", 6);
    check(&sniff_tls_server_name,
          {
              {"no server name", ktest::openssl_client_hello(""), kNotThis},
              {"minimal hello", built_client_hello({}), kFound, "a.example"},
              {"bytes after the hello are not read", ktest::cat(built_client_hello({}), "\x17\x03\x03"),
               kFound, "a.example"},
              {"session id of 32", spec([](HelloSpec& h) { h.session_id = 32; }), kFound, "a.example"},
              {"HTTP", "GET / HTTP/1.1\r\n", kNotThis},
              {"application data record", std::string("\x17\x03\x03\x00\x10", 5), kNotThis},
              {"SSL 2 style first bytes", std::string("\x16\x02", 2), kNotThis},
              {"record version beyond TLS", std::string("\x16\x03\x05", 3), kNotThis},
              {"record longer than TLS allows", oversized_record, kNotThis},
              {"record too short for a handshake", std::string("\x16\x03\x01\x00\x03\x01\x00\x00", 8),
               kNotThis},
              {"ServerHello", spec([](HelloSpec& h) { h.handshake_type = 2; }), kNotThis},
              {"hello longer than its record", spec([](HelloSpec& h) { h.handshake_skew = 1; }), kNotThis},
              {"hello shorter than its fields", spec([](HelloSpec& h) { h.handshake_skew = -1; }), kNotThis},
              {"session id of 33", spec([](HelloSpec& h) { h.session_id = 33; }), kNotThis},
              {"extensions overrun", spec([](HelloSpec& h) { h.extensions_skew = 1; }), kNotThis},
              {"extensions short", spec([](HelloSpec& h) { h.extensions_skew = -1; }), kNotThis},
              {"name list overruns", spec([](HelloSpec& h) { h.name_list_skew = 1; }), kNotThis},
              {"name list short", spec([](HelloSpec& h) { h.name_list_skew = -1; }), kNotThis},
              {"no host_name entry", spec([](HelloSpec& h) { h.name_type = 1; }), kNotThis},
              {"address literal", spec([](HelloSpec& h) { h.sni = "192.0.2.9"; }), kNotThis},
              {"empty name", spec([](HelloSpec& h) { h.sni = ""; }), kNotThis},
              {"junk name", spec([](HelloSpec& h) { h.sni = std::string("a\0.example", 10); }), kNotThis},
              // A record that announces more than came: the hello's own length says when it is whole.
              {"record still arriving", spec([](HelloSpec& h) { h.record_skew = 100; }), kFound, "a.example"},
          });
}

TEST(Sniff, OnlyTheEnabledSniffersDecide) {
    const std::string hello = ktest::built_client_hello({});
    const std::string request = "GET / HTTP/1.1\r\nHost: h.example\r\n\r\n";
    struct Combo {
        const char* why;
        std::string bytes;
        bool http;
        bool tls;
        SniffStatus status;
        const char* host;
        const char* protocol;
    };
    for (const Combo& c : std::vector<Combo>{
             {"tls", hello, true, true, kFound, "a.example", "tls"},
             {"http", request, true, true, kFound, "h.example", "http"},
             {"tls not enabled", hello, true, false, kNotThis, "", ""},
             {"http not enabled", request, false, true, kNotThis, "", ""},
             {"one still unsure", "G", true, true, kMore, "", ""},
             {"neither", "SSH-2.0-x\r\n", true, true, kNotThis, "", ""},
         }) {
        const SniffOutcome r = sniff_host(c.bytes, c.http, c.tls);
        EXPECT_STREQ(status_name(r.status), status_name(c.status)) << c.why;
        EXPECT_EQ(r.host, c.host) << c.why;
        EXPECT_EQ(r.protocol, c.protocol) << c.why;
    }
}

TEST(Sniff, TheTunInboundsSniffingIsReadAndChecked) {
    const auto parse = [](const Json& sniffing) {
        Json tun{{"protocol", "tun"}, {"tag", "tun-in"}, {"settings", {{"name", "Kelpa"}}}};
        if (!sniffing.is_null()) {
            tun["sniffing"] = sniffing;
        }
        return parse_core_config(
            dump_json(Json{{"inbounds", {tun}}, {"outbounds", {{{"protocol", "freedom"}}}}}));
    };
    struct Good {
        Json sniffing;
        Sniffing want;
    };
    for (const Good& c : std::vector<Good>{
             {Json(), {}},
             {Json::object(), {}},
             {{{"enabled", true}, {"destOverride", {"tls"}}}, {true, false, true, false}},
             {{{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", true}},
              {true, true, true, true}},
             {{{"enabled", false}, {"destOverride", "http"}, {"metadataOnly", false}},
              {false, true, false, false}},
         }) {
        auto cfg = parse(c.sniffing);
        ASSERT_TRUE(cfg) << c.sniffing.dump() << ": " << cfg.error().full();
        const Sniffing& s = std::get<TunInbound>(cfg->inbounds[0].kind).sniffing;
        EXPECT_EQ(s.enabled, c.want.enabled) << c.sniffing.dump();
        EXPECT_EQ(s.http, c.want.http) << c.sniffing.dump();
        EXPECT_EQ(s.tls, c.want.tls) << c.sniffing.dump();
        EXPECT_EQ(s.route_only, c.want.route_only) << c.sniffing.dump();
    }
    for (const Json& bad : std::vector<Json>{
             Json("on"),
             {{"enabled", "true"}},
             {{"routeOnly", 1}},
             {{"destOverride", {"http", 7}}},
             {{"enabled", true}, {"destOverride", {"quic"}}},
             {{"enabled", true}, {"destOverride", {"fakedns"}}},
             {{"enabled", true}, {"domainsExcluded", {"a.example"}}},
             {{"enabled", true}, {"metadataOnly", true}},
         }) {
        auto cfg = parse(bad);
        ASSERT_FALSE(cfg) << bad.dump();
        EXPECT_NE(cfg.error().full().find("sniffing"), std::string::npos) << cfg.error().full();
    }
}

TEST(Sniff, DomainRulesMatchTheSniffedNameAndAddressRulesTheAddress) {
    ktest::TempFolder dir;
    GeoLoader geo(dir.path());
    auto rule = [](const char* out, std::vector<std::string> domains, std::vector<std::string> ips) {
        RuleConfig r;
        r.has_domain = !domains.empty();
        r.domains = std::move(domains);
        r.has_ip = !ips.empty();
        r.ips = std::move(ips);
        r.outbound_tag = out;
        return r;
    };
    std::vector<Outbound> outbounds;
    for (const char* tag : {"no rule", "node", "by-name", "by-address"}) {
        outbounds.push_back(Outbound{tag, FreedomOutbound{}});
    }
    auto router = Router::build({rule("by-name", {"domain:named.example"}, {}),
                                 rule("by-address", {}, {"192.0.2.0/24"}), rule("node", {}, {"0.0.0.0/0"})},
                                outbounds, geo);
    ASSERT_TRUE(router) << router.error().full();
    const Origin origin{"tun-in", ""};
    struct RouteCase {
        const char* why;
        Endpoint dest;
        std::string_view sniffed;
        const char* want;
    };
    const auto ip = [](const char* a) { return Endpoint{"", asio::ip::make_address(a), 443}; };
    for (const RouteCase& c : std::vector<RouteCase>{
             {"sniffed name matches a domain rule", ip("198.51.100.1"), "www.named.example", "by-name"},
             {"the first rule wins over the address's", ip("192.0.2.5"), "named.example", "by-name"},
             {"another name: the address decides", ip("192.0.2.5"), "other.example", "by-address"},
             {"nothing sniffed", ip("198.51.100.1"), "", "node"},
             {"a name destination needs no sniffed name", Endpoint{"named.example", {}, 443}, "", "by-name"},
             {"and meets no address rule", Endpoint{"other.example", {}, 443}, "", "no rule"},
         }) {
        EXPECT_EQ(outbounds[router->pick(RouteQuery{origin, c.dest, false, c.sniffed})].tag, c.want) << c.why;
    }
}
