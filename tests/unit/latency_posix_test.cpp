// The real probe against the bench: a SOCKS5 server with a user and password in front of a local
// HTTPS generate_204 server (native tree).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "bench_servers.h"
#include "engine/latency.h"
#include "net/http.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "probe1";
// Characters that would break a URL's account part, on purpose.
constexpr const char* kPassword = "p@ss:w/rd";

Json route(int status, Json extra = Json::object()) {
    Json r = {{"status", status}, {"body", ""}};
    r.update(extra);
    return r;
}

Json scenario() {
    Json routes = {
        {"/generate_204", route(204)},
        {"/slow", route(204, {{"stall", 0.3}})},
        {"/d100", route(204, {{"stall", 0.1}})},
        {"/stall", route(204, {{"stall", 5}})},
        {"/headfirst", route(200, {{"body", "late body"}, {"stall_after_head", 5}})},
        {"/404", route(404)},
        {"/500", route(500)},
        {"/moved", route(302, {{"headers", Json::array({Json::array({"Location", "/generate_204"})})}})},
    };
    return Json{{"servers",
                 {{{"name", "gen"},
                   {"kind", "https"},
                   {"cert", {{"ips", {"127.0.0.1"}}, {"dns", {"localhost"}}}},
                   {"routes", routes}},
                  {{"name", "proxy"}, {"kind", "socks5"}, {"user", kUser}, {"password", kPassword}}}}};
}

std::string error_of(const Result<std::uint32_t>& r) {
    return r ? "ok" : r.error().full();
}

milliseconds since(steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t);
}

class ProbeLive : public LiveServers {
protected:
    Json servers_scenario() const override { return scenario(); }
    void TearDown() override {
        set_probe_state_reader({});
        LiveServers::TearDown();
    }

    std::string proxy(const std::string& password = kPassword) const {
        return "socks5://" + std::string(kUser) + ":" + password +
               "@127.0.0.1:" + std::to_string(servers_->port("proxy"));
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return server_url("https", "gen", path, host);
    }
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : servers_->requests_to("gen")) {
            n += r["path"] == path ? 1 : 0;
        }
        return n;
    }
};

}  // namespace

TEST_F(ProbeLive, MeasuresUntilTheHeadThroughTheAccount) {
    auto quick = probe_get(proxy(), url("/generate_204"), 8s);
    ASSERT_TRUE(quick) << quick.error().full();
    EXPECT_LT(*quick, 2000u);
    const auto socks = servers_->requests_to("proxy");
    ASSERT_EQ(socks.size(), 1u);
    EXPECT_EQ(socks[0]["path"], "127.0.0.1:" + std::to_string(servers_->port("gen")));
    EXPECT_EQ(header_lines(socks[0]), (std::vector<std::string>{"user: probe1"}));

    auto slow = probe_get(proxy(), url("/slow"), 8s);
    ASSERT_TRUE(slow) << slow.error().full();
    EXPECT_GE(*slow, 300u);
    EXPECT_LT(*slow, 1500u);

    // The body would take 5 s more; the probe never waits for it.
    const auto start = steady_clock::now();
    auto head_only = probe_get(proxy(), url("/headfirst"), 8s);
    ASSERT_TRUE(head_only) << head_only.error().full();
    EXPECT_LT(since(start), 2500ms);
}

TEST_F(ProbeLive, StatusDecidesAndRedirectsAreNotFollowed) {
    EXPECT_EQ(error_of(probe_get(proxy(), url("/404"), 8s)), "超时: HTTP status 404");
    EXPECT_EQ(error_of(probe_get(proxy(), url("/500"), 8s)), "超时: HTTP status 500");
    // A redirect is an answer below 400: it counts, and its target is never asked.
    EXPECT_EQ(error_of(probe_get(proxy(), url("/moved"), 8s)), "ok");
    EXPECT_EQ(requests_for("/moved"), 1u);
    EXPECT_EQ(requests_for("/generate_204"), 0u);
}

TEST_F(ProbeLive, FailuresAreTimeouts) {
    const auto start = steady_clock::now();
    EXPECT_EQ(error_of(probe_get(proxy(), url("/stall"), 500ms)), "超时: request timed out after 500 ms");
    EXPECT_LT(since(start), 3000ms);

    const std::string refused = error_of(probe_get(proxy("wrong-secret"), url("/generate_204"), 8s));
    EXPECT_TRUE(refused.starts_with("超时: SOCKS5 proxy refused")) << refused;
    EXPECT_EQ(refused.find("wrong-secret"), std::string::npos);

    const std::string down = error_of(
        probe_get("socks5://u:p@127.0.0.1:" + std::to_string(closed_port()), url("/generate_204"), 8s));
    EXPECT_TRUE(down.starts_with("超时: connection failed")) << down;
    EXPECT_EQ(requests_for("/generate_204"), 0u);
}

TEST_F(ProbeLive, TargetIsResolvedOnThisMachine) {
    auto r = probe_get(proxy(), url("/generate_204", "localhost"), 8s);
    ASSERT_TRUE(r) << r.error().full();
    const auto socks = servers_->requests_to("proxy");
    ASSERT_EQ(socks.size(), 1u);
    // The proxy is handed an address, not the name.
    EXPECT_EQ(socks[0]["path"], "127.0.0.1:" + std::to_string(servers_->port("gen")));
}

TEST_F(ProbeLive, NodeFallsBackToTheSecondEndpoint) {
    const std::vector<ProbeEntry> table = {{"A", "probe0", "not-this-one"}, {"B", kUser, kPassword}};
    const std::uint16_t port = servers_->port("proxy");
    set_probe_state_reader([&](const ProbeStateVisitor& read) { read(true, table, port); });

    auto deps = default_probe_deps();
    deps.first_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/generate_204";
    deps.second_url = url("/slow");
    // The first endpoint is refused at once; the second takes 300 ms. The result is the second's
    // own time, not the pause before it.
    auto start = steady_clock::now();
    auto r = probe_node("B", deps);
    const auto took = since(start);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_GE(*r, 300u);
    EXPECT_LT(*r, 1300u);  // with the pause it would be 1300 or more
    EXPECT_GE(took, 1300ms);
    EXPECT_EQ(requests_for("/slow"), 1u);

    // A node whose account the proxy refuses fails with the second request's error.
    EXPECT_TRUE(error_of(probe_node("A", deps)).starts_with("超时: SOCKS5 proxy refused"));

    // When the first endpoint answers, the second is never asked.
    deps.first_url = url("/generate_204");
    start = steady_clock::now();
    ASSERT_TRUE(probe_node("B", deps));
    EXPECT_LT(since(start), 1000ms);
    EXPECT_EQ(requests_for("/slow"), 1u);
}

// Benchmark, run by hand (--gtest_also_run_disabled_tests, best in a build without sanitizers): the
// probe's error over an injected 100 ms, and the wall time of a batch of 200 such nodes.
TEST_F(ProbeLive, DISABLED_Benchmark) {
    std::vector<long long> error_ms;
    for (int i = 0; i < 50; ++i) {
        auto r = probe_get(proxy(), url("/d100"), 8s);
        ASSERT_TRUE(r) << r.error().full();
        error_ms.push_back(static_cast<long long>(*r) - 100);
    }
    std::sort(error_ms.begin(), error_ms.end());
    const long long median = error_ms[error_ms.size() / 2];
    std::printf("probe error over 100 ms: median %lld ms, min %lld, p90 %lld, max %lld\n", median,
                error_ms.front(), error_ms[error_ms.size() * 9 / 10], error_ms.back());

    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
        // Appended, not "n" + ...: GCC 12 at -O3 warns on that concatenation (-Wrestrict, a false positive).
        names.push_back(std::string("n").append(std::to_string(i)));
    }
    const std::string p = proxy();
    const std::string target = url("/d100");
    auto cpu_ms = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    };
    const auto cpu_before = cpu_ms();
    const auto start = steady_clock::now();
    auto results = run_latency_batch(names, [&](const std::string&) { return probe_get(p, target, 8s); }, {});
    const auto wall = since(start);
    std::printf("client CPU during the batch: %lld ms\n", cpu_ms() - cpu_before);
    std::size_t failed = 0;
    for (const auto& r : results) {
        failed += r.failed ? 1 : 0;
    }
    std::printf("batch of 200 at 100 ms: %lld ms wall (ideal 10 rounds = 1000 ms), %zu failed\n",
                static_cast<long long>(wall.count()), failed);
    std::printf("aims: accuracy within 5 ms %s, batch within 1.5x of the ideal %s\n",
                std::abs(median) <= 5 ? "met" : "missed", wall <= 1500ms ? "met" : "missed");
    EXPECT_EQ(failed, 0u);
}
