// Bootstrap queries against the local DoH and UDP servers (native tree). Plain DNS is asked on the
// test server's port through the test hook; the end-to-end tests use port 53 in a namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "bench_servers.h"
#include "net/bootstrap.h"
#include "net_support.h"

namespace {

// The mixed case in alias.test's target shows whether a CNAME is lower-cased. The two loop names
// point at each other, so only a depth limit ends that walk. A name absent from the zone, such as
// none.test, is answered with rcode 3.
const Json kZone = {{"sub.test", {{"a", "127.0.0.1"}}},
                    {"alias.test", {{"cname", "Sub.Test"}}},
                    {"loop-a.test", {{"cname", "loop-b.test"}}},
                    {"loop-b.test", {{"cname", "loop-a.test"}}}};

// The padded routes sit on either side of the size limit: 65536 bytes are accepted, 65537 are
// refused. The cut route announces 100 bytes and sends five.
Json scenario() {
    Json routes = {
        {"/dns-query", {{"doh", kZone}}},
        {"/status204", {{"status", 204}}},
        {"/status404", {{"status", 404}, {"body", "no"}}},
        {"/exactly-limit", {{"doh", kZone}, {"pad_to", 65536}}},
        {"/over-limit", {{"doh", kZone}, {"pad_to", 65537}}},
        {"/cut", {{"content_length", "100"}, {"body", "short"}}},
    };
    // The rogue server offers the same routes as the doh one and differs only in the CA behind its
    // certificate, so a failure there comes from verification. The three UDP servers stand for a
    // noisy, a silent and an oversized reply.
    return Json{
        {"servers",
         {{{"name", "doh"}, {"kind", "https"}, {"cert", {{"ips", {"127.0.0.1"}}}}, {"routes", routes}},
          {{"name", "rogue"},
           {"kind", "https"},
           {"cert", {{"ips", {"127.0.0.1"}}, {"ca", "rogue"}}},
           {"routes", routes}},
          {{"name", "dns"}, {"kind", "udp"}, {"zone", kZone}, {"noise", true}},
          {{"name", "quiet"}, {"kind", "udp"}, {"zone", {{"sub.test", {{"drop", true}}}}}},
          {{"name", "huge"}, {"kind", "udp"}, {"zone", {{"sub.test", {{"oversize", true}}}}}}}}};
}

std::string outcome(const Result<DnsAnswer>& r) {
    if (!r) {
        return r.error().full();
    }
    // get_if yields null when the answer is not an address; std::get below would throw if it were
    // not a CNAME either.
    if (auto a = std::get_if<DnsAnswer::A>(&r->value)) {
        return "A " + a->address;
    }
    return "CNAME " + std::get<DnsAnswer::Cname>(r->value).target;
}

// The inherited SetUp has the servers listening before a test body runs, so their ports can go
// into entries and expected texts.
class BootstrapLive : public LiveServers {
protected:
    Json servers_scenario() const override { return scenario(); }
    void TearDown() override {
        // The port is process-wide state; left changed, it would send later plain DNS queries to a
        // server that has stopped.
        bootstrap_set_plain_dns_port_for_tests(53);
        LiveServers::TearDown();
    }
    std::string doh(const std::string& path, const std::string& server = "doh") const {
        return server_url("https", server, path);
    }

    ScopedLog log_;
};

}  // namespace

TEST_F(BootstrapLive, DohPostToAnIpLiteralEndpoint) {
    const std::string entry = doh("/dns-query");
    EXPECT_EQ(outcome(bootstrap_query(entry, "sub.test")), "A 127.0.0.1");
    // A single query reports the alias and does not follow it; following is the work of
    // bootstrap_resolve.
    EXPECT_EQ(outcome(bootstrap_query(entry, "alias.test")), "CNAME sub.test");
    EXPECT_EQ(outcome(bootstrap_query(entry, "none.test")), "DNS rcode 3");
    auto seen = servers_->requests_to("doh");
    // One request per query: even the rcode 3 answer is not asked for again.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["method"], "POST");
    auto lines = header_lines(seen[0]);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "Content-Type: application/dns-message");
    EXPECT_EQ(lines[2], "Accept: application/dns-message");
    EXPECT_EQ(lines[3], "Content-Length: 26");  // 12 + "sub.test" as labels (10) + 4
}

TEST_F(BootstrapLive, DohAnswersThatFail) {
    struct Case {
        // The texts are built at run time because they contain the port the system picked. Status
        // 204 is a failure too, though worded differently from 404.
        std::string entry;
        std::string want;
    } cases[] = {
        {doh("/status204"), "DoH " + doh("/status204") + ": HTTP 204"},
        {doh("/status404"), "DoH " + doh("/status404") + ": HTTP status 404"},
        {doh("/exactly-limit"), "A 127.0.0.1"},
        {doh("/over-limit"), "DoH " + doh("/over-limit") + " 响应过大"},
        {doh("/cut"), "DoH " + doh("/cut") + " 读取失败: the connection ended before the whole body arrived"},
        {doh("/dns-query", "rogue"),
         "DoH " + doh("/dns-query", "rogue") +
             ": tls: certificate verify failed: unable to get local issuer certificate "
             "(x509 error 20)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(bootstrap_query(c.entry, "sub.test")), c.want) << c.entry;
    }
}

TEST_F(BootstrapLive, UdpTakesOnlyTheServersOwnAnswer) {
    // Before the answer come datagrams from another address, from another port and with another id.
    bootstrap_set_plain_dns_port_for_tests(servers_->port("dns"));
    // The hook decides the port: the entry says 5353, yet the query reaches the test server on its
    // own port.
    EXPECT_EQ(outcome(bootstrap_query("127.0.0.1:5353", "sub.test")), "A 127.0.0.1");
    EXPECT_EQ(outcome(bootstrap_query("127.0.0.1", "none.test")), "DNS rcode 3");
    auto seen = servers_->requests_to("dns");
    // The stray datagrams cause no repeated query; two lookups make two requests.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "sub.test");
}

TEST_F(BootstrapLive, UdpOversizeAndSilence) {
    bootstrap_set_plain_dns_port_for_tests(servers_->port("huge"));
    // 90 is EMSGSIZE on Linux, and the 11 further down is EAGAIN, which a receive that times out
    // reports.
    EXPECT_EQ(outcome(bootstrap_query("127.0.0.1", "sub.test")), "Message too long (os error 90)");

    bootstrap_set_plain_dns_port_for_tests(servers_->port("quiet"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(bootstrap_query("127.0.0.1", "sub.test")),
              "Resource temporarily unavailable (os error 11)");
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the query really waits, the upper one that it waits once: two
    // waits of 1450 ms would already take 2900 ms.
    EXPECT_GE(took, std::chrono::milliseconds(1450));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(BootstrapLive, ResolveThroughTheListWithCnames) {
    bootstrap_set_plain_dns_port_for_tests(servers_->port("dns"));
    // The first entry is a host name, which is no valid endpoint, and the second answers 404, so
    // the third is the first that can help.
    const std::vector<std::string> list = {"dns.example", doh("/status404"), doh("/dns-query"), "127.0.0.1"};
    EXPECT_EQ(bootstrap_resolve("alias.test", list, 0).value_or("?"), "127.0.0.1");
    // The line names sub.test and not alias.test, since it is written at the level where the
    // address was found.
    EXPECT_NE(log_.text().find(" INFO bootstrap sub.test -> 127.0.0.1 via " + doh("/dns-query") + "\n"),
              std::string::npos);
    // Plain DNS alone resolves too, after a failing DoH entry.
    EXPECT_EQ(bootstrap_resolve("sub.test", {doh("/status204"), "127.0.0.1"}, 0).value_or("?"), "127.0.0.1");
    EXPECT_NE(log_.text().find(" INFO bootstrap sub.test -> 127.0.0.1 via 127.0.0.1\n"), std::string::npos);

    // The walk asks loop-a, loop-b, loop-a, loop-b at depths 0 to 3. Depth 4 is refused, and the
    // level above, which was resolving loop-b.test, logs that cause.
    auto loop = bootstrap_resolve("loop-a.test", {doh("/dns-query")}, 0);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().full(), "订阅域名解析失败");
    EXPECT_NE(log_.text().find(" ERROR resolve loop-b.test: 订阅域名 CNAME 层数过多\n"), std::string::npos);
}
