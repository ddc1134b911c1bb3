// The running core over real loopback sockets: the request channel, the SOCKS5 inbound, routing,
// DNS, stop, and the test-hook fault controls.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "core_support.h"
#include "dns.h"
#include "reclaim.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

using namespace ktest;

namespace {

// Sets a variable of this process, or removes it when `value` is empty. The variable outlives the
// test that set it, so the tests that point KELPA_CORE_FAULTS at a file clear it at their end;
// otherwise a later test would run under the same faults.
void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    ::SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
    if (value.empty()) {
        ::unsetenv(name);
    } else {
        ::setenv(name, value.c_str(), 1);
    }
#endif
}

// Only the boolean true counts. The text "true", which FaultControls makes the core answer with,
// does not compare equal to it. The is_object test has to come first, because value() throws on a
// reply that is not an object.
bool succeeded(const Json& reply) {
    return reply.is_object() && reply.value("success", Json(false)) == Json(true);
}

// Falls back to the whole reply as text when it holds no error text, so a failed check still shows
// what came back.
std::string error_of(const Json& reply) {
    return reply.is_object() && reply.contains("error") && reply["error"].is_string()
               ? reply["error"].get<std::string>()
               : reply.dump();
}

// Runs the core inside the test process against servers of the fixture's own. core_run and
// core_stop take no handle, so there is one core for the whole process, and one left over from an
// earlier test would make the next start fail with "already exists". SetUp therefore stops
// whatever runs. TearDown stops again and expects success, which holds even if the test has
// stopped the core itself, since a stop with nothing running succeeds.
class RunningCore : public ::testing::Test {
protected:
    void SetUp() override {
        (void)core_stop();
        // The rules of the client's document need geo files at start. document() names the same
        // folder, though its own rules match on users only.
        write_client_geo(geo_.path());
        port_ = free_port();
    }
    void TearDown() override { EXPECT_TRUE(succeeded(core_stop())); }

    // A small document: a SOCKS inbound with three accounts, freedom and blackhole outbounds, and a
    // DNS section whose servers name the test's host names.
    Json document() const {
        // The login chooses the path. u1 matches no rule and takes the first outbound, `direct`;
        // u2 is blocked; u3 goes to `resolving`, whose UseIP has the core look names up through
        // the DNS section. A test that inserts an outbound at the front thereby moves u1 to it.
        // Both DNS entries lead to the same fake server, asked over UDP for echo.test and over TCP
        // for tcp.test and the names below it.
        Json doc = {
            {"env", {{"xray.location.asset", path_to_utf8(geo_.path())}}},
            {"inbounds",
             {{{"tag", "in"},
               {"protocol", "socks"},
               {"listen", "127.0.0.1"},
               {"port", port_},
               {"settings",
                {{"auth", "password"},
                 {"udp", false},
                 {"accounts",
                  {{{"user", "u1"}, {"pass", "p1"}},
                   {{"user", "u2"}, {"pass", "p2"}},
                   {{"user", "u3"}, {"pass", "p3"}}}}}}}}},
            {"outbounds",
             {{{"tag", "direct"}, {"protocol", "freedom"}},
              {{"tag", "block"}, {"protocol", "blackhole"}},
              {{"tag", "resolving"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}}}},
            {"dns",
             {{"tag", "dns-client"},
              {"queryStrategy", "UseIPv4"},
              {"servers",
               {{{"address", "127.0.0.1"}, {"port", dns_.port()}, {"domains", {"full:echo.test"}}},
                {{"address", "tcp://127.0.0.1:" + std::to_string(dns_.port())},
                 {"domains", {"domain:tcp.test"}}}}}}},
            {"routing",
             {{"domainStrategy", "AsIs"},
              {"rules",
               {{{"user", {"u2"}}, {"outboundTag", "block"}},
                {{"user", {"u3"}}, {"outboundTag", "resolving"}}}}}}};
        return doc;
    }

    TempFolder geo_;
    EchoServer echo_;
    // Other names are unknown to this server; the lookup of missing.tcp.test depends on that.
    FakeDns dns_{{{"echo.test", "127.0.0.1"}, {"a.tcp.test", "127.0.0.1"}}};
    std::uint16_t port_ = 0;
};

}  // namespace

// Needs no fixture, because each request is refused before a core starts. The cases follow the
// order of the checks: a JSON object, then the version, the method, and the payload. A request
// that lacks apiVersion is thus refused for its version even though its method exists.
TEST(CoreApi, Requests) {
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {"", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"method":"stopXray"})", "unsupported apiVersion"},
        {R"({"apiVersion":2,"method":"stopXray"})", "unsupported apiVersion"},
        {R"({"apiVersion":3})", "missing method"},
        {R"({"apiVersion":3,"method":"fly"})", "unknown method \"fly\""},
        {R"({"apiVersion":3,"method":"runXray"})", "missing payload"},
        {R"({"apiVersion":3,"method":"runXray","payload":{"xrayJson":{}}})",
         "payload.xrayJson is not a text"},
        {R"({"apiVersion":3,"method":"countGeoData","payload":{"datDir":"x","name":"geoip"}})",
         "payload.geoType is not a text"},
        {R"({"apiVersion":3,"method":"runXray","payload":{"xrayJson":"{"}})", "the document is not JSON"},
    };
    for (const auto& c : cases) {
        const Json r = core_call(c.request);
        EXPECT_FALSE(succeeded(r)) << c.request;
        EXPECT_NE(error_of(r).find(c.error), std::string::npos) << c.request << " -> " << r.dump();
    }
    // Stopping when nothing runs is fine.
    EXPECT_EQ(core_stop().dump(), R"({"success":true})");
}

// The refused start must leave nothing behind that needs a stop of its own: one stop is enough for
// the third start to get the same port.
TEST_F(RunningCore, SecondStartWhileRunningAndRestart) {
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
    const Json again = core_run(dump_json(document()));
    EXPECT_FALSE(succeeded(again));
    EXPECT_NE(error_of(again).find("already exists"), std::string::npos) << again.dump();
    ASSERT_TRUE(succeeded(core_stop()));
    ASSERT_TRUE(succeeded(core_run(dump_json(document())))) << "the port must be free again after a stop";
}

TEST_F(RunningCore, ClientsDocumentStartsAndAPortInUseRefusesIt) {
    const Json doc = client_document(geo_.path(), port_);
#ifdef _WIN32
    // The unit-test tree has no wintun.dll beside the core: the adapter cannot be made, and the
    // start fails whole. The end-to-end tests make real adapters; here the core is told to skip it.
    const Json no_wintun = core_run(dump_json(doc));
    EXPECT_NE(error_of(no_wintun).find("inbound \"tun-in\": tun: load wintun.dll"), std::string::npos)
        << no_wintun.dump();
    // With this fault in force the start goes ahead without the adapter, so the checks below are
    // the same on each system. The file and the variable must both be in place before the next
    // core_run.
    write_file(geo_.path() / "faults.json", R"({"faults":[{"method":"runXray","action":"adapter_never"}]})");
    set_env("KELPA_CORE_FAULTS", (geo_.path() / "faults.json").string());
#endif
    const Json r = core_run(dump_json(doc));
    ASSERT_TRUE(succeeded(r)) << r.dump();
    // A login status of 1 is a refusal. It shows that the SOCKS inbound is up and checks passwords
    // against the document's accounts.
    SocksClient wrong(port_);
    EXPECT_EQ(wrong.connect("probe0", "wrong", 1, ipv4_bytes("127.0.0.1"), echo_.port()).auth_status,
              std::optional<std::uint8_t>(1));
    ASSERT_TRUE(succeeded(core_stop()));

    asio::io_context io;
    // Takes the port the core has just released and holds it to the end of the test, so the next
    // start finds it in use. The stop has to come first: this constructor throws if it cannot
    // bind.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const Json refused = core_run(dump_json(doc));
    EXPECT_FALSE(succeeded(refused));
    EXPECT_NE(error_of(refused).find("inbound \"probe-in\": listen 127.0.0.1:" + std::to_string(port_)),
              std::string::npos)
        << refused.dump();
    // Leaves no fault file in force for the tests that follow.
    set_env("KELPA_CORE_FAULTS", "");
}

TEST_F(RunningCore, SocksConnectCarriesBytes) {
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
    // Far more than one TCP segment can carry, so the relay has to pass the data on in many
    // pieces, and a lost, repeated or swapped piece shows in the comparison.
    const std::string data = random_bytes(300000, 1);
    {
        SocksClient c(port_);
        auto r = c.connect("u1", "p1", 1, ipv4_bytes("127.0.0.1"), echo_.port());
        // Method 2 is the login with user name and password, the one this inbound asks for.
        EXPECT_EQ(r.method, 2);
        ASSERT_EQ(r.reply, std::optional<std::uint8_t>(0));
        EXPECT_EQ(echo_round_trip(c, data), data);
    }
    {
        SocksClient c(port_);
        ASSERT_EQ(c.connect("u1", "p1", 3, "localhost", echo_.port()).reply, std::optional<std::uint8_t>(0));
        EXPECT_EQ(echo_round_trip(c, "by name"), "by name");
    }
    {
        // IPv6 is parsed and tried; nothing listens there.
        SocksClient c(port_);
        auto loop6 = asio::ip::make_address_v6("::1").to_bytes();
        // Reply 5 means connection refused, so the address was understood and a connection tried.
        // An address type the core did not know would give 8, as in SocksRefusals.
        EXPECT_EQ(c.connect("u1", "p1", 4, std::string(loop6.begin(), loop6.end()), echo_.port()).reply,
                  std::optional<std::uint8_t>(5));
    }
}

// Walks through the points at which the handshake can end. A refusal must come at the right step
// with the right code, and the connection must then close.
TEST_F(RunningCore, SocksRefusals) {
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
    struct Case {
        const char* why;
        std::string user, pass;
        std::uint8_t atyp;
        std::string addr;
        std::uint8_t command;
        // The raw method bytes the client offers. The case that offers only "no login" gives its
        // length explicitly, because a zero byte would otherwise end the text and leave it empty.
        std::string methods;
        // Method, login status and reply, in the order they arrive. An empty value stands for a
        // step that must not be reached: a wrong password ends with status 1 and no reply. Among
        // the replies, 7 is a command that is not supported, 8 an address type that is not
        // supported, and 2 a connection the rules do not allow.
        SocksResult want;
    } cases[] = {
        {"wrong password", "u1", "p2", 1, ipv4_bytes("127.0.0.1"), 1, "\x02", {2, 1, std::nullopt}},
        {"unknown user", "nobody", "p1", 1, ipv4_bytes("127.0.0.1"), 1, "\x02", {2, 1, std::nullopt}},
        {"no password offered",
         "",
         "",
         1,
         ipv4_bytes("127.0.0.1"),
         1,
         std::string("\x00", 1),
         {0xFF, {}, {}}},
        {"UDP ASSOCIATE", "u1", "p1", 1, ipv4_bytes("127.0.0.1"), 3, "\x02", {2, 0, 7}},
        {"BIND", "u1", "p1", 1, ipv4_bytes("127.0.0.1"), 2, "\x02", {2, 0, 7}},
        {"unknown address type", "u1", "p1", 9, "", 1, "\x02", {2, 0, 8}},
        {"blocked user", "u2", "p2", 1, ipv4_bytes("127.0.0.1"), 1, "\x02", {2, 0, 2}},
    };
    for (const auto& c : cases) {
        SocksClient client(port_);
        const SocksResult got =
            client.connect(c.user, c.pass, c.atyp, c.addr, echo_.port(), c.command, c.methods);
        EXPECT_EQ(got.method, c.want.method) << c.why;
        EXPECT_EQ(got.auth_status, c.want.auth_status) << c.why;
        EXPECT_EQ(got.reply, c.want.reply) << c.why;
        asio::error_code ec;
        client.read_all(ec);
        EXPECT_TRUE(ec) << c.why << ": the server closes after refusing";
    }
    EXPECT_EQ(echo_.accepted(), 0) << "no refused request may reach the destination";
}

TEST_F(RunningCore, NamesGoThroughTheServersThatNameThem) {
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
    {
        SocksClient c(port_);
        // u3's outbound looks the name up before it connects, so reply 0 means that both the
        // lookup and the connection worked.
        ASSERT_EQ(c.connect("u3", "p3", 3, "echo.test", echo_.port()).reply, std::optional<std::uint8_t>(0));
        EXPECT_EQ(echo_round_trip(c, "udp dns"), "udp dns");
    }
    // Remembers the count after the UDP lookup. The higher count checked further down then shows
    // that the second name caused queries of its own over TCP.
    const int after_udp = dns_.queries();
    EXPECT_GE(after_udp, 1);
    {
        SocksClient c(port_);
        ASSERT_EQ(c.connect("u3", "p3", 3, "a.tcp.test", echo_.port()).reply, std::optional<std::uint8_t>(0));
        EXPECT_EQ(echo_round_trip(c, "tcp dns"), "tcp dns");
    }
    EXPECT_GT(dns_.queries(), after_udp);
    {
        // A name the servers do not know ends the request with "host unreachable".
        SocksClient c(port_);
        EXPECT_EQ(c.connect("u3", "p3", 3, "missing.tcp.test", echo_.port()).reply,
                  std::optional<std::uint8_t>(4));
    }
}

TEST_F(RunningCore, StopClosesListenersAndConnections) {
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
    SocksClient c(port_);
    ASSERT_EQ(c.connect("u1", "p1", 1, ipv4_bytes("127.0.0.1"), echo_.port()).reply,
              std::optional<std::uint8_t>(0));
    // One round trip before the stop makes sure that the relay is carrying data, so the stop meets
    // a live connection and not one still being set up.
    asio::write(c.socket(), asio::buffer(std::string("ping")));
    char buf[4];
    asio::read(c.socket(), asio::buffer(buf));
    // The clock covers both the stop and the close the client sees, so a stop that waited for the
    // client to leave would fail the limit.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(succeeded(core_stop()));
    asio::error_code ec;
    c.read_all(ec);
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    EXPECT_TRUE(ec) << "the listener is gone";
    // The same port must be free for a new start at once. This core is left running for TearDown
    // to stop.
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
}

// Each listener accepts onto every worker in turn, so a stop with several listeners has accepts
// pending on one worker that carry sockets of another; none of that may outlive its worker. Some
// clients have a relayed connection, some are still in the handshake, some only connected.
TEST_F(RunningCore, StopIsSoundForAnyNumberOfListeners) {
    for (const std::size_t listeners : {1, 2, 19}) {
        for (const bool live : {false, true}) {
            SCOPED_TRACE(std::to_string(listeners) + (live ? " listeners, live connections" : " listeners"));
#if defined(__linux__)
            // Counted before the core starts, so the sockets of the fixture are part of the
            // figure, and the check at the end of the round concerns only what this round opened.
            const std::size_t fds_before = open_descriptors();
#endif
            std::vector<std::uint16_t> ports;
            // A port found free may be taken by another test's connection before the core binds it
            // (ctest runs suites side by side): such a start is tried again with other ports.
            Json reply;
            for (int attempt = 0; attempt < 5; ++attempt) {
                Json doc = document();
                ports.clear();
                Json inbounds = Json::array();
                for (std::size_t i = 0; i < listeners; ++i) {
                    ports.push_back(i == 0 ? port_ : free_port());
                    // A copy of the document's SOCKS inbound with its own tag and port. The tag
                    // has to differ too, since the configuration refuses duplicate tags.
                    Json in = doc["inbounds"][0];
                    in["tag"] = "in" + std::to_string(i);
                    in["port"] = ports.back();
                    inbounds.push_back(std::move(in));
                }
                doc["inbounds"] = inbounds;
                // `reply` is declared outside the loop so that the assertion after it can print
                // the error of the last attempt when all five fail.
                reply = core_run(dump_json(doc));
                if (succeeded(reply)) {
                    break;
                }
            }
            ASSERT_TRUE(succeeded(reply)) << error_of(reply);
            std::vector<std::unique_ptr<SocksClient>> relayed;
            std::vector<std::unique_ptr<SocksClient>> waiting;
            if (live) {
                for (const std::uint16_t port : ports) {
                    auto c = std::make_unique<SocksClient>(port);
                    ASSERT_EQ(c->connect("u1", "p1", 1, ipv4_bytes("127.0.0.1"), echo_.port()).reply,
                              std::optional<std::uint8_t>(0));
                    asio::write(c->socket(), asio::buffer(std::string("ping")));
                    char buf[4];
                    asio::read(c->socket(), asio::buffer(buf));
                    relayed.push_back(std::move(c));
                    // One greets and stops there; one says nothing at all.
                    auto greeting = std::make_unique<SocksClient>(port);
                    // Version 5, one method, login with a password: a whole greeting. The server
                    // picks the method and then waits for a login that does not come, so the stop
                    // finds this connection in the middle of its handshake.
                    asio::write(greeting->socket(), asio::buffer(std::string("\x05\x01\x02", 3)));
                    waiting.push_back(std::move(greeting));
                    waiting.push_back(std::make_unique<SocksClient>(port));
                }
            }
            ASSERT_TRUE(succeeded(core_stop()));
            for (auto& c : relayed) {
                asio::error_code ec;
                c->read_all(ec);
                EXPECT_TRUE(ec) << "a relayed connection outlived the stop";
            }
            for (auto& c : waiting) {
                asio::error_code ec;
                c->read_all(ec);
                EXPECT_TRUE(ec) << "a connection in its handshake outlived the stop";
            }
            for (const std::uint16_t port : ports) {
                asio::io_context io;
                tcp::socket s(io);
                asio::error_code ec;
                s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
                EXPECT_TRUE(ec) << "listener on port " << port << " is still there";
            }
            // The clients belong to this process as well, so their sockets have to close before
            // the descriptors are counted.
            relayed.clear();
            waiting.clear();
#if defined(__linux__)
            // The echo server's side of each relayed connection closes on its own thread.
            EXPECT_TRUE(wait_until([&] { return open_descriptors() <= fds_before; }, std::chrono::seconds(5)))
                << "a stop left descriptors open: " << open_descriptors() << " against " << fds_before;
#endif
        }
    }
    // After six rounds, three listener counts each without and with clients, the core must still
    // be able to start.
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
}

// A burst of connections leaves its memory with the allocator; once it has ended the core hands that
// back (the figures come from tests/bench/socks_flood.py on an optimised build), but not while the
// connections are still open, which would only make them fault it in again.
TEST_F(RunningCore, MemoryGoesBackAfterABurstEnds) {
    ASSERT_TRUE(succeeded(core_run(dump_json(document()))));
    // The gauge belongs to the process and other tests may already have raised its count, so the
    // checks below compare with this value and not with zero.
    const std::size_t before = kcore::connection_gauge().returns();
    std::vector<std::unique_ptr<SocksClient>> burst;
    // The size comes from the gauge's own constant, so the burst stays above kDrained if that
    // number changes.
    for (std::size_t i = 0; i < kcore::ConnectionGauge::kDrained + 16; ++i) {
        auto c = std::make_unique<SocksClient>(port_);
        ASSERT_EQ(c->connect("u1", "p1", 1, ipv4_bytes("127.0.0.1"), echo_.port()).reply,
                  std::optional<std::uint8_t>(0));
        // A round trip on each connection makes sure that it is being relayed and not merely
        // accepted.
        asio::write(c->socket(), asio::buffer(std::string("ping")));
        char buf[4];
        asio::read(c->socket(), asio::buffer(buf));
        burst.push_back(std::move(c));
    }
    // Longer than the core waits between looks.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(kcore::connection_gauge().returns(), before) << "memory handed back while the burst is open";
    burst.clear();
    // Polls, since memory goes back at one of the core's later looks and not at the moment the
    // clients close. The 15 seconds are a limit, not the expected time.
    EXPECT_TRUE(
        wait_until([&] { return kcore::connection_gauge().returns() > before; }, std::chrono::seconds(15)))
        << "nothing handed back after the burst ended";
}

#ifdef KELPA_TEST_HOOKS
// Drives the core's faults from a file named by an environment variable. The variable stays the
// same while the test rewrites the file between calls, so each call is expected to go by what the
// file says at that moment.
TEST_F(RunningCore, FaultControls) {
    const auto file = geo_.path() / "faults.json";
    set_env("KELPA_CORE_FAULTS", file.string());
    write_file(
        file,
        R"({"faults":[{"method":"runXray","action":"fail","error":"Cannot create a file when that file already exists","count":2}]})");
    const std::string doc = dump_json(document());
    // The fault has a count of 2: the first and second start return its error text unchanged, and
    // the third goes through.
    for (int i = 0; i < 2; ++i) {
        const Json r = core_run(doc);
        EXPECT_EQ(error_of(r), "Cannot create a file when that file already exists") << i;
    }
    EXPECT_TRUE(succeeded(core_run(doc))) << "only the first two fail";
    EXPECT_TRUE(succeeded(core_stop()));

    struct Case {
        const char* faults;
        // The dump of what core_stop returns, so a reply that is a text appears in quotes. In the
        // last case the object has the right member, but its value is the text "true" and not the
        // boolean.
        const char* want;
    } cases[] = {
        {R"({"faults":[{"method":"stopXray","action":"reply_null"}]})", "\"null reply\""},
        {R"({"faults":[{"method":"*","action":"reply_not_json"}]})", "\"this is not JSON\""},
        {R"({"faults":[{"method":"stopXray","action":"reply_success_text"}]})", R"({"success":"true"})"},
    };
    for (const auto& c : cases) {
        write_file(file, c.faults);
        EXPECT_EQ(core_stop().dump(), c.want) << c.faults;
    }
    // A stall delays the call and then lets it succeed. Only the lower bound of 300 ms is checked,
    // since a busy machine may take longer.
    write_file(file, R"({"faults":[{"method":"stopXray","action":"stall","ms":300,"count":1}]})");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(succeeded(core_stop()));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    // document() has no tun inbound, so a fault that concerns the adapter must leave this start as
    // it is.
    write_file(file, R"({"faults":[{"method":"runXray","action":"adapter_never"}]})");
    EXPECT_TRUE(succeeded(core_run(doc)));
    set_env("KELPA_CORE_FAULTS", "");
}
#endif

// Our VLESS outbound against a node written here: the request header byte by byte, and a response
// header that arrives in pieces, with add-ons, before the payload.
TEST_F(RunningCore, VlessHeadersAgainstAHandWrittenNode) {
    asio::io_context io;
    // Port 0 lets the system choose, and the chosen port is read back for the document. The node
    // listens before the core starts, so the first connection already finds it.
    tcp::acceptor node(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t node_port = node.local_endpoint().port();
    Json doc = document();
    // Put in front because u1 matches no rule and so takes the first outbound. The SOCKS requests
    // below thus reach the node without a rule of their own.
    doc["outbounds"].insert(doc["outbounds"].begin(),
                            Json{{"tag", "node"},
                                 {"protocol", "vless"},
                                 {"settings",
                                  {{"vnext",
                                    {{{"address", "127.0.0.1"},
                                      {"port", node_port},
                                      {"users", {{{"id", "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162"}}}}}}}}}});
    ASSERT_TRUE(succeeded(core_run(dump_json(doc))));
    struct Case {
        std::uint8_t atyp;
        std::string addr;
        // VLESS numbers its address types differently from SOCKS5: a name is type 3 in the
        // client's request but 2 towards the node, followed by its length, 0x0C for the 12
        // characters of dest.example. IPv4 is 1 in both.
        std::string wire;  // the address as the node must see it
    } cases[] = {
        {3, "dest.example", cat(std::string("\x02\x0c", 2), "dest.example")},
        {1, ipv4_bytes("10.1.2.3"), cat("\x01", ipv4_bytes("10.1.2.3"))},
    };
    for (const auto& c : cases) {
        std::string seen;
        // The node needs a thread of its own because its calls block, as do those of the client
        // below: it waits for the core to connect, which happens only once the client asks for a
        // destination.
        std::thread fake([&] {
            tcp::socket s(io);
            node.accept(s);
            // version, id, no add-ons, TCP, port 0x1F90, then the address
            std::string want(1, '\0');
            const unsigned char id[16] = {0x6c, 0x5e, 0x4b, 0x1a, 0x2f, 0x3d, 0x4c, 0x8e,
                                          0x9a, 0x7b, 0x1d, 0x2e, 0x3f, 0x40, 0x51, 0x62};
            want.append(reinterpret_cast<const char*>(id), 16);
            // The port stands before the address here, while a SOCKS5 request has it after. 0x1F90
            // is 31 * 256 + 144 = 8080, the port the client asks for. The length is given because
            // the text begins with a zero byte.
            want.append("\x00\x01\x1f\x90", 4);
            want += c.wire;
            want += "ping";
            seen.resize(want.size());
            // Returns once exactly as many bytes as expected are in, so the comparison covers the
            // header and the first payload together; a byte too many in the header would push
            // "ping" out of place.
            asio::read(s, asio::buffer(seen));
            EXPECT_EQ(seen, want);
            // The cuts fall inside the response header: the version, the add-on length of 3, two
            // add-on bytes, then the third one, "c", in the same piece as the payload. The client
            // must see "pong" and nothing before it.
            for (const std::string& piece :
                 {std::string("\x00", 1), std::string("\x03"), std::string("ab"), std::string("cpong")}) {
                asio::write(s, asio::buffer(piece));
                // The pause makes it likely that the core receives the pieces apart; sent back to
                // back they could arrive as one.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        SocksClient client(port_);
        // The SOCKS reply must not wait for the node's answer: the node sends nothing until it has
        // read "ping", and the client sends that only after this reply.
        ASSERT_EQ(client.connect("u1", "p1", c.atyp, c.addr, 8080).reply, std::optional<std::uint8_t>(0));
        asio::write(client.socket(), asio::buffer(std::string("ping")));
        char got[4];
        asio::read(client.socket(), asio::buffer(got));
        EXPECT_EQ(std::string(got, 4), "pong");
        // The thread uses `seen`, `c` and the acceptor by reference, so it has to finish before
        // they go out of scope.
        fake.join();
    }
}

// A connection the rules send to the dns outbound gets its A queries answered by the core's DNS.
TEST_F(RunningCore, DnsOutboundAnswersQueries) {
    Json doc = document();
    doc["outbounds"].push_back({{"tag", "dns-out"}, {"protocol", "dns"}});
    // Placed in front of the user rules because the first matching rule wins; port 53 then goes to
    // dns-out whoever has logged in.
    doc["routing"]["rules"].insert(doc["routing"]["rules"].begin(),
                                   Json{{"port", "53"}, {"outboundTag", "dns-out"}});
    ASSERT_TRUE(succeeded(core_run(dump_json(doc))));
    SocksClient c(port_);
    // An address reserved for documentation, where no server answers. Reply 0 therefore means that
    // the core took the connection itself and did not connect to the destination.
    ASSERT_EQ(c.connect("u1", "p1", 1, ipv4_bytes("192.0.2.1"), 53).reply, std::optional<std::uint8_t>(0));
    // The A query gives rcode 0 and one address. Type 16, TXT, gives rcode 4, "not implemented",
    // and no address. Both go over one connection, which must stay open after the first answer.
    for (const auto& [name, type, rcode, count] :
         {std::tuple{"echo.test", kcore::kTypeA, 0, 1}, std::tuple{"echo.test", std::uint16_t{16}, 4, 0}}) {
        const std::string q = kcore::build_dns_query(0x4242, name, type);
        std::string framed;
        // DNS over TCP puts the length in front, high byte first: a query of 27 bytes is preceded
        // by 00 1B. The reply is read the same way, first its two length bytes and then exactly
        // that many more.
        framed += static_cast<char>(q.size() >> 8);
        framed += static_cast<char>(q.size() & 0xFF);
        framed += q;
        asio::write(c.socket(), asio::buffer(framed));
        unsigned char len[2];
        asio::read(c.socket(), asio::buffer(len));
        std::string reply((len[0] << 8) | len[1], '\0');
        asio::read(c.socket(), asio::buffer(reply));
        auto a = kcore::parse_dns_response(reply, 0x4242, type);
        ASSERT_TRUE(a) << a.error().full();
        EXPECT_EQ(a->rcode, rcode) << name;
        ASSERT_EQ(a->addresses.size(), static_cast<std::size_t>(count));
        if (count == 1) {
            EXPECT_EQ(a->addresses[0].to_string(), "127.0.0.1");
        }
    }
}

// The policy's idle time ends a relayed connection that carries nothing.
TEST_F(RunningCore, IdleConnectionsAreClosed) {
    Json doc = document();
    // One second for level 0, so that the test need not wait long.
    doc["policy"] = {{"levels", {{"0", {{"connIdle", 1}}}}}};
    ASSERT_TRUE(succeeded(core_run(dump_json(doc))));
    SocksClient c(port_);
    ASSERT_EQ(c.connect("u1", "p1", 1, ipv4_bytes("127.0.0.1"), echo_.port()).reply,
              std::optional<std::uint8_t>(0));
    const auto t0 = std::chrono::steady_clock::now();
    asio::error_code ec;
    // The client sends nothing after the handshake, so this read ends only when the core closes
    // the connection.
    c.read_all(ec);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(ec);
    // Slightly less than the full second, because the core may start to count before the client
    // has read the reply and taken t0. The upper limit leaves room for a timer that looks only now
    // and then.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(4));
}

// A server that names the host but never answers is given up after its time-out, and the next one
// asked; a final server ends the list.
TEST_F(RunningCore, SilentDnsServerIsPassedOver) {
    asio::io_context io;
    // Bound but not read: queries arrive and stay unanswered. A closed port could be reported back
    // as unreachable, and the lookup would then end by that error and not by the time-out under
    // test.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t silent_port = silent.local_endpoint().port();
    Json doc = document();
    // Two pairs, each a silent server followed by one that answers. For echo.test the core may
    // move on to the second. For a.tcp.test the silent one has finalQuery, so the lookup must fail
    // although the next server knows the name.
    doc["dns"]["servers"] = {
        {{"address", "127.0.0.1"},
         {"port", silent_port},
         {"domains", {"full:echo.test"}},
         {"timeoutMs", 300}},
        {{"address", "127.0.0.1"}, {"port", dns_.port()}, {"domains", {"full:echo.test"}}},
        {{"address", "127.0.0.1"},
         {"port", silent_port},
         {"domains", {"full:a.tcp.test"}},
         {"timeoutMs", 300},
         {"finalQuery", true}},
        {{"address", "127.0.0.1"}, {"port", dns_.port()}, {"domains", {"full:a.tcp.test"}}},
    };
    ASSERT_TRUE(succeeded(core_run(dump_json(doc))));
    {
        const auto t0 = std::chrono::steady_clock::now();
        SocksClient c(port_);
        ASSERT_EQ(c.connect("u3", "p3", 3, "echo.test", echo_.port()).reply, std::optional<std::uint8_t>(0));
        // Shows that the silent server was asked first and waited for. The bound lies 50 ms below
        // its time-out of 300 ms to allow for the precision of timers.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
        EXPECT_EQ(echo_round_trip(c, "second server"), "second server");
    }
    SocksClient c(port_);
    EXPECT_EQ(c.connect("u3", "p3", 3, "a.tcp.test", echo_.port()).reply, std::optional<std::uint8_t>(4))
        << "the final server's silence is the answer";
}

// A name that no server's domains name goes to the general servers (those without domains), not
// to the system's resolver: on a machine whose own DNS leads into the tunnel, that would loop.
TEST_F(RunningCore, NameNoServerNamesGoesToTheGeneralServers) {
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Json doc = document();
    // The first server names another host, and skipFallback keeps it from serving as a general
    // one. The second has no domains, which makes it the general server for echo.test.
    doc["dns"]["servers"] = {
        {{"address", "127.0.0.1"},
         {"port", silent.local_endpoint().port()},
         {"domains", {"full:other.test"}},
         {"skipFallback", true},
         {"timeoutMs", 300}},
        {{"address", "127.0.0.1"}, {"port", dns_.port()}},
    };
    ASSERT_TRUE(succeeded(core_run(dump_json(doc))));
    SocksClient c(port_);
    // Names under .test are reserved and not found in public DNS, so a connection here means that
    // the fake server gave the address.
    ASSERT_EQ(c.connect("u3", "p3", 3, "echo.test", echo_.port()).reply, std::optional<std::uint8_t>(0));
    EXPECT_EQ(echo_round_trip(c, "general server"), "general server");
}
