// The HTTP client against the local bench servers (native tree; the Windows build meets the same
// servers in the end-to-end tests).
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "bench_servers.h"
#include "net/http.h"

namespace {

// Header pairs stay arrays: a braced list of pairs would become a JSON object.
Json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json out = Json::array();
    for (const auto& [k, v] : list) {
        out.push_back(Json::array({k, v}));
    }
    return out;
}

Json route(int status, const std::string& body, Json headers = Json::array()) {
    return Json{{"status", status}, {"body", body}, {"headers", std::move(headers)}};
}

Json scenario() {
    Json routes = {
        {"/echo", route(200, "hello", pairs({{"X-Multi", "a"}, {"x-multi", "b"}, {"X-Spaced", "  v  "}}))},
        {"/missing", route(404, "gone")},
        {"/slow", Json{{"stall", 5}, {"body", "late"}}},
        {"/big", Json{{"repeat", {"x", 2000}}}},
        {"/r1", route(302, "", pairs({{"Location", "/r2"}}))},
        {"/r2", route(301, "", pairs({{"Location", "https://127.0.0.1:{port:ip}/echo"}}))},
        {"/loop", route(302, "", pairs({{"Location", "/loop"}}))},
    };
    return Json{
        {"servers",
         {{{"name", "ip"}, {"kind", "https"}, {"cert", {{"ips", {"127.0.0.1"}}}}, {"routes", routes}},
          {{"name", "named"}, {"kind", "https"}, {"cert", {{"dns", {"sub.test"}}}}, {"routes", routes}},
          {{"name", "rogue"},
           {"kind", "https"},
           {"cert", {{"ips", {"127.0.0.1"}}, {"ca", "rogue"}}},
           {"routes", routes}},
          {{"name", "expired"},
           {"kind", "https"},
           {"cert", {{"ips", {"127.0.0.1"}}, {"expired", true}}},
           {"routes", routes}},
          {{"name", "plain"}, {"kind", "http"}, {"routes", routes}},
          {{"name", "proxy"}, {"kind", "socks5"}, {"user", "probe-u"}, {"password", "p@ss:w/rd"}}}}};
}

class HttpLive : public LiveServers {
protected:
    Json servers_scenario() const override { return scenario(); }

    std::string url(const std::string& server,
                    const std::string& path,
                    const std::string& host = "127.0.0.1") {
        return server_url(server == "plain" ? "http" : "https", server, path, host);
    }
    static HttpRequest get(const std::string& u) {
        HttpRequest r;
        r.url = u;
        r.time_limit = std::chrono::seconds(10);
        return r;
    }
    static std::string error_of(const HttpRequest& r) {
        auto got = http_fetch(r);
        return got ? "success " + std::to_string(got->head.status) : got.error().full();
    }
};

}  // namespace

TEST_F(HttpLive, GetWithHeadersInOrderAndTheAnswersHeaders) {
    auto r = get(url("ip", "/echo"));
    r.headers = {{"User-Agent", "kelpx/win5.0.1"},
                 {"Accept", "*/*"},
                 {"Accept-Encoding", "identity"},
                 {"Connection", "close"},
                 {"X-Device-Id", "abcd1234"}};
    auto got = http_fetch(r);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->head.status, 200);
    EXPECT_EQ(got->body, "hello");
    EXPECT_EQ(got->head.header("x-MULTI").value_or("?"), "a");
    EXPECT_EQ(got->head.header("X-Spaced").value_or("?"), "v");
    EXPECT_FALSE(got->head.header("X-None"));
    auto seen = servers_->requests_to("ip");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header_lines(seen[0]),
              (std::vector<std::string>{
                  "Host: 127.0.0.1:" + std::to_string(servers_->port("ip")), "User-Agent: kelpx/win5.0.1",
                  "Accept: */*", "Accept-Encoding: identity", "Connection: close", "X-Device-Id: abcd1234"}));
}

TEST_F(HttpLive, PostSendsTheBodyAsIs) {
    HttpRequest r = get(url("ip", "/echo"));
    r.method = HttpMethod::Post;
    r.body = std::string("\x12\x35\x01\x00\x00\x01", 6) + std::string(2000, '\0');
    r.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
    ASSERT_TRUE(http_fetch(r));
    auto seen = servers_->requests_to("ip");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["body_b64"].get<std::string>().size(), (r.body.size() + 2) / 3 * 4);
    auto lines = header_lines(seen[0]);
    EXPECT_EQ(lines[1], "Content-Type: application/dns-message");
    EXPECT_EQ(lines[2], "Accept: application/dns-message");
    for (const auto& l : lines) {
        EXPECT_FALSE(l.starts_with("User-Agent") || l.starts_with("Expect")) << l;
    }
}

TEST_F(HttpLive, StatusIsNotJudgedAndHeadHasNoBody) {
    auto missing = http_fetch(get(url("plain", "/missing")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->head.status, 404);
    EXPECT_EQ(missing->body, "gone");
    auto r = get(url("plain", "/echo"));
    r.method = HttpMethod::Head;
    auto head = http_fetch(r);
    ASSERT_TRUE(head) << head.error().full();
    EXPECT_EQ(head->head.status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(http_status_error_text(404), "HTTP status 404");
}

TEST_F(HttpLive, TrustIsTheRootStoreOnly) {
    EXPECT_EQ(error_of(get(url("rogue", "/echo"))),
              "tls: certificate verify failed: unable to get local issuer certificate (x509 error 20)");
    EXPECT_EQ(error_of(get(url("expired", "/echo"))),
              "tls: certificate verify failed: certificate has expired (x509 error 10)");
    EXPECT_EQ(error_of(get(url("named", "/echo"))), "tls: certificate does not name the server's host");
    http_trust_extra_pem_for_tests("");
    EXPECT_EQ(error_of(get(url("ip", "/echo"))),
              "tls: certificate verify failed: unable to get local issuer certificate (x509 error 20)");
}

TEST_F(HttpLive, ResolverPinsTheConnectionAndKeepsTheHost) {
    auto r = get(url("named", "/echo", "Sub.Test"));
    std::vector<std::string> asked;
    r.resolver = [&](std::string_view host_port) -> Result<SocketAddressV4> {
        asked.emplace_back(host_port);
        return SocketAddressV4{{127, 0, 0, 1}, servers_->port("named")};
    };
    auto got = http_fetch(r);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->body, "hello");
    EXPECT_EQ(asked, (std::vector<std::string>{"Sub.Test:" + std::to_string(servers_->port("named"))}));
    EXPECT_EQ(header_lines(servers_->requests_to("named")[0])[0],
              "Host: Sub.Test:" + std::to_string(servers_->port("named")));

    r.resolver = [](std::string_view) -> Result<SocketAddressV4> { return fail("invalid input: port"); };
    EXPECT_EQ(error_of(r), "invalid input: port");
    r.max_redirects = 5;
    EXPECT_EQ(error_of(r), "HTTP client: a fixed resolver cannot follow redirects");
}

TEST_F(HttpLive, RedirectsOnlyWhenAsked) {
    auto r = get(url("ip", "/r1"));
    auto first = http_fetch(r);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->head.status, 302);
    EXPECT_EQ(first->head.header("Location").value_or("?"), "/r2");
    r.max_redirects = 5;
    auto followed = http_fetch(r);
    ASSERT_TRUE(followed) << followed.error().full();
    EXPECT_EQ(followed->head.status, 200);
    EXPECT_EQ(followed->body, "hello");
    EXPECT_FALSE(followed->head.header("Location"));  // the final answer's headers only
    EXPECT_EQ(error_of(get(url("ip", "/loop"))), "success 302");
    auto loop = get(url("ip", "/loop"));
    loop.max_redirects = 5;
    EXPECT_EQ(error_of(loop), "more than 5 redirects");
}

TEST_F(HttpLive, TransportFailures) {
    auto slow = get(url("ip", "/slow"));
    slow.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(slow), "request timed out after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    const std::string refused = error_of(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
    EXPECT_TRUE(refused.starts_with("connection failed: Connection refused")) << refused;
    // The client's texts never quote the address: neither path, query nor user.
    const std::string bad =
        error_of(get("http://user:secret@127.0.0.1:" + std::to_string(closed_port()) + "/sub/TOKEN?q=QUERY"));
    for (const char* secret : {"secret", "user", "TOKEN", "QUERY"}) {
        EXPECT_EQ(bad.find(secret), std::string::npos) << bad;
    }
    EXPECT_EQ(error_of(get("gopher://127.0.0.1/")), "invalid address");

    // A peer that closes the connection during the TLS handshake is no certificate fault.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread closer([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c >= 0) {
            ::close(c);
        }
    });
    const std::string closed = error_of(get("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
    closer.join();
    ::close(listener);
    EXPECT_TRUE(closed.starts_with("tls: ")) << closed;
    EXPECT_EQ(closed.find("certificate"), std::string::npos) << closed;
    auto unlimited = get(url("ip", "/echo"));
    unlimited.time_limit = std::chrono::milliseconds(0);
    EXPECT_EQ(error_of(unlimited), "HTTP client: a request needs a time limit");
}

TEST_F(HttpLive, BodyLimitAndStreaming) {
    EXPECT_EQ(error_of(get(url("ip", "/big"))), "success 200");
    auto over = http_fetch(get(url("ip", "/big")), 1999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full(), "HTTP body larger than 1999 bytes");

    std::size_t total = 0;
    int heads = 0;
    HttpHandlers h;
    h.on_head = [&](const HttpHead& head) -> Result<> {
        ++heads;
        EXPECT_EQ(total, 0u);  // the head comes before any body
        EXPECT_EQ(head.header("Content-Length").value_or("?"), "2000");
        return {};
    };
    h.on_body = [&](std::string_view piece) -> Result<> {
        total += piece.size();
        return {};
    };
    ASSERT_TRUE(http_stream(get(url("ip", "/big")), h));
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(total, 2000u);

    h.on_head = [](const HttpHead&) -> Result<> { return fail("refused by the caller"); };
    auto refused = http_stream(get(url("ip", "/big")), h);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "refused by the caller");
}

TEST_F(HttpLive, EnvironmentProxiesAreIgnoredAndSocks5IsUsedWhenGiven) {
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        set_test_env(name, "http://127.0.0.1:" + std::to_string(closed_port()));
    }
    EXPECT_EQ(error_of(get(url("plain", "/echo"))), "success 200");
    EXPECT_EQ(error_of(get(url("ip", "/echo"))), "success 200");
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        unset_test_env(name);
    }

    auto r = get(url("ip", "/echo"));
    r.proxy = Socks5Proxy{"127.0.0.1", servers_->port("proxy"), "probe-u", "p@ss:w/rd"};
    EXPECT_EQ(error_of(r), "success 200");
    auto through = servers_->requests_to("proxy");
    ASSERT_EQ(through.size(), 1u);
    EXPECT_EQ(through[0]["path"], "127.0.0.1:" + std::to_string(servers_->port("ip")));
    r.proxy->password = "wrong";
    const std::string refused = error_of(r);
    EXPECT_TRUE(refused.starts_with("SOCKS5 proxy refused the request")) << refused;
}
