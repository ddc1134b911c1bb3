// The whole subscription download against local servers (native tree): bootstrap DNS through the
// stored subscription's own DoH resolver, redirects across origins, limits and error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/builtin.h"
#include "base/folders.h"
#include "base/state.h"
#include "base/text.h"
#include "bench_servers.h"
#include "net/http.h"
#include "net/subscription.h"
#include "net_support.h"

namespace {

const std::string kBody =
    R"({"outbounds":[{"protocol":"vless","tag":"n1","settings":{"vnext":[{"address":"192.0.2.1"}]}}],)"
    R"("kelpa":{"dns":{"resolver":["127.0.0.77"]}}})";

// The location may be relative. A {port:name} in it stands for the port of the bench server with
// that name, since ports are not known when the scenario is written.
Json redirect(const std::string& location) {
    return {{"status", 302}, {"headers", Json::array({Json::array({"Location", location})})}};
}

// An empty verify leaves the header out altogether, while a value of blanks is still sent. The
// routes /sub/noverify and /sub/blankverify rely on this difference.
Json answer(int status, const std::string& body, const std::string& verify) {
    Json headers = Json::array();
    if (!verify.empty()) {
        headers.push_back(Json::array({"X-Subscription-Verify", verify}));
    }
    // Padded on both sides on purpose: the download is expected to report "2030-01-01" without the
    // blanks.
    headers.push_back(Json::array({"X-Account-Expire", "  2030-01-01 "}));
    return {{"status", status}, {"body", body}, {"headers", headers}};
}

// One route table serves both HTTPS servers. The rogue server differs in its certificate, signed
// by another CA, so a failure there comes from the certificate and not from the path asked for.
Json scenario(const std::string& verify) {
    // Both names lead to the loopback address, so a redirect can change the host while the same
    // server goes on answering.
    Json zone = {{"sub.test", {{"a", "127.0.0.1"}}}, {"other.test", {{"a", "127.0.0.1"}}}};
    // The long chain starts at /sub/TOKEN123, goes to the plain server for /a/b?x=1 and /a/c,
    // returns over HTTPS as other.test for /hop and /final, and ends at SUB.test with /done. That
    // covers a change of scheme, a change of host, relative locations and a host in other letter
    // case.
    Json https_routes = {
        {"/dns-query", {{"doh", zone}}},
        {"/sub/TOKEN123", redirect("http://sub.test:{port:plain}/a/b?x=1")},
        {"/hop", redirect("/final")},
        {"/final", redirect("https://SUB.test:{port:sub}/done")},
        {"/done", answer(200, kBody, verify)},
        {"/sub/direct", answer(200, kBody, verify)},
        {"/sub/upper", answer(200, kBody, ascii_uppercase(verify))},
        {"/sub/noverify", answer(200, kBody, "")},
        {"/sub/blankverify", answer(200, kBody, "   ")},
        {"/sub/wrongverify", answer(200, kBody, "12345678")},
        {"/sub/nonodes", answer(200, R"({"outbounds":[]})", verify)},
        {"/sub/announced-too-big", {{"content_length", "4194305"}, {"stall_after_head", 20}}},
        {"/sub/exactly-limit",
         {{"status", 200},
          {"body", kBody},
          {"pad_to", 4194304},
          {"headers", Json::array({Json::array({"X-Subscription-Verify", verify})})}}},
        {"/sub/too-big", {{"repeat", {" ", 4194305}}, {"no_length", true}}},
        {"/sub/404-binary", {{"status", 404}, {"body_b64", "/w=="}}},
        {"/sub/404", answer(404, "not here", verify)},
        {"/sub/302-nowhere", {{"status", 302}}},
    };
    // /s1 to /s6 lead one step on and /s7 answers. Starting at /s2 therefore takes five redirects
    // and starting at /s1 takes six, one on either side of the limit.
    for (int i = 1; i <= 6; ++i) {
        https_routes["/s" + std::to_string(i)] = redirect("/s" + std::to_string(i + 1));
    }
    https_routes["/s7"] = answer(200, kBody, verify);
    // The relative "c" is resolved against /a/b?x=1: the last segment and the query are dropped,
    // which gives /a/c.
    Json plain_routes = {{"/a/b", redirect("c")}, {"/a/c", redirect("https://other.test:{port:sub}/hop")}};
    return Json{{"servers",
                 {{{"name", "sub"},
                   {"kind", "https"},
                   {"cert", {{"ips", {"127.0.0.1"}}, {"dns", {"sub.test", "other.test"}}}},
                   {"routes", https_routes}},
                  {{"name", "plain"}, {"kind", "http"}, {"routes", plain_routes}},
                  {{"name", "rogue"},
                   {"kind", "https"},
                   {"cert", {{"dns", {"sub.test"}}, {"ca", "rogue"}}},
                   {"routes", https_routes}}}}};
}

// Runs fetch_subscription with real traffic to the bench servers but with stub callbacks for the
// device id, the node check and the language. The stored subscription is written during set-up
// because the download takes its resolver from there.
class FetchLive : public LiveServers {
protected:
    // The accepted verify value comes from the built-in settings, so the scenario follows that
    // constant if it changes.
    Json servers_scenario() const override { return scenario(builtin_settings().subscription_verify); }
    void SetUp() override {
        LiveServers::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the code below would go on to ask for ports of servers that may not be running.
        if (HasFatalFailure()) {
            return;
        }
        // The stored subscription names the resolver of this download: the bench's DoH endpoint.
        doh_ = server_url("https", "sub", "/dns-query");
        // The old address is not one the tests fetch. The whole record is kept in stored_ so that
        // a test can compare it with the store after a download.
        stored_ = {"https://old.example/sub/OLD", R"({"kelpa":{"dns":{"resolver":[")" + doh_ + R"("]}}})",
                   ""};
        ASSERT_TRUE(save_store(stored_));
        deps_.device_id = [] { return Result<std::string>("abcd1234"); };
        // Stands in for the real node check: any object with a non-empty outbounds array passes.
        // The error text is fixed, whatever the language, and is expected to reach the caller
        // unchanged.
        deps_.check_nodes = [](std::string_view raw) -> Result<> {
            auto doc = parse_json(raw);
            if (!doc || !doc->is_object() || !(*doc)["outbounds"].is_array() || (*doc)["outbounds"].empty()) {
                return fail("订阅里没有 VLESS 节点");
            }
            return {};
        };
        // Reads chinese_ at the time of the call, so a test can switch the language between two
        // downloads.
        deps_.ui_is_chinese = [this] { return chinese_; };
    }
    // The host and the server are chosen separately: the host is the name written in the address,
    // the server decides the port. "sub.test" with "rogue" thus reaches the rogue server under the
    // name its certificate carries.
    std::string sub(const std::string& path,
                    const std::string& host = "sub.test",
                    const std::string& server = "sub") {
        return server_url("https", server, path, host);
    }
    // Turns the outcome into one string, so that success and the exact error text are compared in
    // the same way.
    std::string error_of(const std::string& address) {
        auto r = fetch_subscription(address, deps_);
        return r ? "success" : r.error().full();
    }

    ScopedLog log_;
    std::string doh_;
    SubscriptionStore stored_;
    SubscriptionFetchDeps deps_;
    // The verify errors follow this flag. The body, status and transport errors are expected in
    // Chinese even while it is false.
    bool chinese_ = false;
};

}  // namespace

TEST_F(FetchLive, RedirectsAcrossOriginsCarryTheDeviceIdOnlyHome) {
    const std::string start = sub("/sub/TOKEN123");
    auto r = fetch_subscription("  " + start + "  ", deps_);
    ASSERT_TRUE(r) << r.error().full();
    // The result carries the address as given, without its surrounding blanks, and not the address
    // of the last hop.
    EXPECT_EQ(*r, (FetchedSubscription{start, kBody, "2030-01-01"}));

    // DoH queries and the six requests of the chain, in order.
    std::vector<std::string> hops;
    std::vector<bool> with_id;
    for (const auto& req : servers_->requests()) {
        // The resolver queries arrive as POST and are skipped, which leaves the hops of the
        // download itself.
        if (req["method"] == "POST") {
            continue;
        }
        hops.push_back(req["server"].get<std::string>() + " " + req["path"].get<std::string>());
        auto lines = header_lines(req);
        // The range below reaches begin() + 5, so fewer than five lines must end the test here.
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
                  (std::vector<std::string>{"User-Agent: kelpx/win5.0.1", "Accept: */*",
                                            "Accept-Encoding: identity", "Connection: close"}));
        // The device id may only be a sixth line, after the four fixed ones. Together with the
        // upper bound of six this rules out any further header on a hop.
        with_id.push_back(lines.size() == 6 && lines[5] == "X-Device-Id: abcd1234");
        EXPECT_LE(lines.size(), 6u);
    }
    EXPECT_EQ(hops, (std::vector<std::string>{"sub /sub/TOKEN123", "plain /a/b?x=1", "plain /a/c", "sub /hop",
                                              "sub /final", "sub /done"}));
    // Home, other scheme, other scheme, other host, other host, home again (host case and port aside).
    EXPECT_EQ(with_id, (std::vector<bool>{true, false, false, false, false, true}));

    const std::string log = log_.text();
    EXPECT_NE(log.find(" INFO subscription fetch starting\n"), std::string::npos);
    EXPECT_NE(log.find(" INFO bootstrap sub.test -> 127.0.0.1 via " + doh_ + "\n"), std::string::npos);
    EXPECT_NE(log.find(" INFO fetch resolved SUB.test -> 127.0.0.1 via bootstrap dns\n"), std::string::npos);
    // The log may name hosts, but neither the token nor the path of a redirect.
    EXPECT_EQ(log.find("TOKEN123"), std::string::npos);
    EXPECT_EQ(log.find("/a/b"), std::string::npos);
    // Nothing is stored by the download itself.
    EXPECT_EQ(load_store(), stored_);
}

// The value is compared without regard to ASCII case, and a header of blanks counts as missing,
// not as wrong.
TEST_F(FetchLive, VerifyHeader) {
    EXPECT_EQ(error_of(sub("/sub/direct")), "success");
    EXPECT_EQ(error_of(sub("/sub/upper")), "success");
    EXPECT_EQ(error_of(sub("/sub/noverify")), "Subscription verify header missing");
    EXPECT_EQ(error_of(sub("/sub/blankverify")), "Subscription verify header missing");
    EXPECT_EQ(error_of(sub("/sub/wrongverify")), "Subscription verify failed");
    chinese_ = true;
    EXPECT_EQ(error_of(sub("/sub/noverify")), "订阅校验头缺失");
    EXPECT_EQ(error_of(sub("/sub/wrongverify")), "订阅校验失败");
    // This route sends the right verify value, so the error can only come from the node check.
    EXPECT_EQ(error_of(sub("/sub/nonodes")), "订阅里没有 VLESS 节点");
}

// The limit is 4,194,304 bytes (4 MiB) and is inclusive: a body of exactly that size passes and
// one byte more fails. The excess is found in two ways, from the announced length alone and, when
// no length is sent, by counting what arrives.
TEST_F(FetchLive, BodyLimits) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(sub("/sub/announced-too-big")), "订阅正文过大");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the server stalls 20 s
    auto exact = fetch_subscription(sub("/sub/exactly-limit"), deps_);
    ASSERT_TRUE(exact) << exact.error().full();
    EXPECT_EQ(exact->raw.size(), 4194304u);
    // This route sends no expiry header, and the download succeeds all the same.
    EXPECT_EQ(exact->expire, "");
    EXPECT_EQ(error_of(sub("/sub/too-big")), "订阅正文过大");
}

TEST_F(FetchLive, StatusAndRedirectFailures) {
    // The status is 404 here too, yet the encoding error is the one reported: the body is checked
    // as UTF-8 before the status is judged.
    EXPECT_EQ(error_of(sub("/sub/404-binary")), "订阅正文不是 UTF-8: invalid UTF-8 at byte 0");
    EXPECT_EQ(error_of(sub("/sub/404")), "订阅请求失败（HTTP 404）");
    // A 302 without a Location cannot be followed, so it is treated as a final answer with a
    // failing status.
    EXPECT_EQ(error_of(sub("/sub/302-nowhere")), "订阅请求失败（HTTP 302）");
    EXPECT_EQ(error_of(sub("/s2")), "success");  // five redirects are followed
    EXPECT_EQ(error_of(sub("/s1")), "订阅重定向过多");
}

TEST_F(FetchLive, TransportFailures) {
    // The name matches the rogue certificate, which leaves the unknown issuer as the only reason
    // to refuse it.
    const std::string rogue = sub("/sub/direct", "sub.test", "rogue");
    EXPECT_EQ(error_of(rogue),
              "订阅证书校验失败: tls: certificate verify failed: unable to get local issuer certificate "
              "(x509 error 20)");
    EXPECT_NE(log_.text().find(" ERROR fetch https://sub.test: tls: certificate verify failed"),
              std::string::npos);

    // The port has to be read first, because servers_ is null after the reset.
    const std::uint16_t closed = servers_->port("plain");
    servers_.reset();  // every server gone: the port now refuses
    const std::string refused = error_of("http://127.0.0.1:" + std::to_string(closed) + "/sub/TOKEN?q=1");
    // 111 is the Linux number for a refused connection, so this expected text is tied to that
    // platform.
    EXPECT_EQ(refused, "无法连接订阅服务器: connection failed: Connection refused (os error 111)");
    EXPECT_NE(log_.text().find(" ERROR fetch http://127.0.0.1: connection failed"), std::string::npos);
    // The failure line shows scheme and host only; the path and query of the address must not
    // reach the log.
    EXPECT_EQ(log_.text().find("TOKEN"), std::string::npos);
}

TEST_F(FetchLive, HostForms) {
    // A trailing dot is resolved without it; the log shows the host as written.
    EXPECT_EQ(error_of(sub("/sub/direct", "Sub.Test.")), "success");
    EXPECT_NE(log_.text().find(" INFO fetch resolved Sub.Test. -> 127.0.0.1 via bootstrap dns\n"),
              std::string::npos);
    EXPECT_EQ(error_of("https://[::1]:443/sub/x"), "订阅地址不接受 IPv6");
    // An IPv4 literal needs no resolver: with only dead resolvers stored, it still works.
    ASSERT_TRUE(save_store({"u", R"({"kelpa":{"dns":{"resolver":["not-an-ip"]}}})", ""}));
    // The count is taken here so that exactly one more request proves that the download went out
    // without a resolver query.
    const auto before = servers_->requests().size();
    EXPECT_EQ(error_of(sub("/sub/direct", "127.0.0.1")), "success");
    EXPECT_EQ(servers_->requests().size(), before + 1);
    // The same path by name now needs the stored resolver, which is neither an address nor a URL.
    // The caller gets the general text and the log the precise reason.
    EXPECT_EQ(error_of(sub("/sub/direct")), "订阅域名解析失败");
    EXPECT_NE(log_.text().find(" ERROR resolve sub.test: UDP DNS 端点无效: not-an-ip\n"), std::string::npos);
}
