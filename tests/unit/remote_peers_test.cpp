/*
 * Checks how remote desktop peers are found, remembered and given host routes around the default
 * path. The pure rules (image names, address classes, table retries, gateway choice, packet
 * parsing, route arguments) are tested on literal input. The steps that need the system run
 * against two fakes, one for the route command and one for the process and connection tables,
 * which return prepared results and record how they were called. Tests of those steps also compare
 * the complete log, so the order of the lines and the absence of others are part of what they fix.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/folders.h"
#include "base/process.h"
#include "engine/remote_peers.h"
#include "support.h"

namespace {

// A malformed literal is reported as a test failure, but the caller carries on with a default
// address. EXPECT is used because the ASSERT macros cannot be used in a function that returns a
// value.
Ipv4 ip(const char* text) {
    auto a = parse_ipv4_strict(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(Ipv4{});
}

// Keeps order and duplicates as written, so an expected list also states the order of the result.
std::vector<Ipv4> ips(std::initializer_list<const char*> texts) {
    std::vector<Ipv4> out;
    for (const char* t : texts) {
        out.push_back(ip(t));
    }
    return out;
}

// googletest builds a new fixture for each test, so each one starts with its own program data. pd_
// is constructed before SetUp runs, so the log folder is created inside it. A failed ASSERT in
// SetUp keeps the test body from running.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(create_dir_all(log_dir())); }
    ScopedProgramData pd_;
};

}  // namespace

// Letter case is ignored, and a known name may have more text before ".exe". Text or a space in
// front of the name or after ".exe" rules it out, as does another extension.
TEST(Remote, RemoteDesktopImageNames) {
    for (const char* name :
         {"todesk.exe", "AweSun.exe", "ANYDESK.EXE", "awesun_guard.exe", "ToDesk_Service.exe",
          "todesk_session.exe", "SunloginClient.exe", "SunloginClient_x64.exe", "UltraViewer_Desktop.exe",
          "ultraviewer_service.exe"}) {
        EXPECT_TRUE(is_remote_desktop_image(name)) << name;
    }
    for (const char* name : {"anydesk.exe.old", "anydesk", "myanydesk.exe", " anydesk.exe", "anydesk.exe ",
                             "anydesk.com", "", "chrome.exe"}) {
        EXPECT_FALSE(is_remote_desktop_image(name)) << name;
    }
}

// Three rules look at the same address and do not agree everywhere. TCP reports private addresses
// as a class of their own so they can be counted, while UDP simply refuses them. Broadcast is kept
// for TCP but not for UDP, and multicast is refused as a peer yet not skipped for routes. A change
// to one rule must leave the other columns as they are.
TEST(Remote, AddressClassesPerColumn) {
    using V = TcpPeerVerdict;
    struct Case {
        const char* address;
        V tcp;
        bool udp_kept;
        bool route_skipped;
    } cases[] = {
        {"0.0.0.0", V::Dropped, false, true},
        {"127.0.0.1", V::Dropped, false, true},
        {"127.255.1.2", V::Dropped, false, true},
        {"224.0.0.251", V::Dropped, false, false},
        {"239.255.255.250", V::Dropped, false, false},
        {"255.255.255.255", V::Kept, false, false},
        {"10.0.0.1", V::Private, false, true},
        {"172.16.0.1", V::Private, false, true},
        {"172.31.255.255", V::Private, false, true},
        {"192.168.1.4", V::Private, false, true},
        // Just outside the ranges: ordinary peers.
        {"172.15.0.1", V::Kept, true, false},
        {"172.32.0.1", V::Kept, true, false},
        {"192.169.0.1", V::Kept, true, false},
        {"11.0.0.1", V::Kept, true, false},
        {"126.0.0.1", V::Kept, true, false},
        {"223.255.255.255", V::Kept, true, false},
        {"240.0.0.1", V::Kept, true, false},
        {"255.255.255.254", V::Kept, true, false},
        {"8.8.8.8", V::Kept, true, false},
    };
    for (const auto& c : cases) {
        const Ipv4 a = ip(c.address);
        EXPECT_EQ(tcp_peer_verdict(a), c.tcp) << c.address;
        EXPECT_EQ(udp_peer_kept(a), c.udp_kept) << c.address;
        EXPECT_EQ(host_route_skipped(a), c.route_skipped) << c.address;
    }
}

TEST(Remote, TableValuesAreNetworkOrderInMemory) {
    const std::uint8_t addr_bytes[4] = {9, 0, 0, 1};
    std::uint32_t stored = 0;
    std::memcpy(&stored, addr_bytes, 4);
    EXPECT_EQ(ipv4_from_table(stored), ip("9.0.0.1"));
    EXPECT_EQ(ipv4_to_table(ip("9.0.0.1")), stored);
    // Port 3389 (0x0D3D) with the high byte first, in the low half of the table's 32-bit field.
    const std::uint8_t port_bytes[4] = {0x0D, 0x3D, 0, 0};
    std::memcpy(&stored, port_bytes, 4);
    // 0x0D x 256 + 0x3D = 3328 + 61 = 3389.
    EXPECT_EQ(port_from_table(stored), 3389);
}

// The first call passes no buffer and only asks for the size. Code 122 leads to another try with
// the size just reported, up to four calls with a buffer. Any other non-zero code ends the query
// at once and appears in the error.
TEST(Remote, TableQueryRetriesWhileTheTableGrows) {
    struct Answer {
        std::uint32_t code;
        std::uint32_t size;  // the size the system reports back
    };
    struct Case {
        const char* why;
        std::vector<Answer> answers;
        std::vector<std::uint32_t> given;  // buffer sizes handed over; 0 is the size query
        const char* error;                 // nullptr: success
    } cases[] = {
        {"size query, then the table", {{122, 100}, {0, 100}}, {0, 100}, nullptr},
        {"grows three times, the fourth buffered call works",
         {{122, 100}, {122, 150}, {122, 200}, {122, 260}, {0, 260}},
         {0, 100, 150, 200, 260},
         nullptr},
        {"still too small after four buffered calls",
         {{122, 100}, {122, 150}, {122, 200}, {122, 260}, {122, 300}},
         {0, 100, 150, 200, 260},
         "table query retry exhausted"},
        {"another code with a buffer", {{122, 100}, {87, 100}}, {0, 100}, "table query failed: 87"},
        {"another code for the size query", {{50, 0}}, {0}, "table query failed: 50"},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        std::vector<std::uint32_t> given;
        // Stands in for the system call: it notes the buffer size it was given, then replies with
        // the next prepared answer.
        auto r = query_table([&](void* buffer, std::uint32_t* size) -> std::uint32_t {
            given.push_back(buffer == nullptr ? 0 : *size);
            // Without this check a surplus call would read past the end of the answers. The code 1
            // returned here is neither success nor 122, so the query stops.
            if (next == c.answers.size()) {
                ADD_FAILURE() << c.why << ": called once too often";
                return 1;
            }
            const Answer a = c.answers[next++];
            *size = a.size;
            return a.code;
        });
        EXPECT_EQ(given, c.given) << c.why;
        // Each prepared answer must have been used, which also catches a query that gives up too
        // early.
        EXPECT_EQ(next, c.answers.size()) << c.why;
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << c.why << ": " << r.error().full();
            // The result has the size of the last buffer handed over, for example 260 after the
            // table grew from 100 by way of 150 and 200.
            EXPECT_EQ(r->size(), c.given.back()) << c.why;
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().full(), c.error) << c.why;
        }
    }
}

// Each route lists destination, mask, next hop and metric. A default route has both destination
// and mask zero, and it needs a next hop that is not zero to count as a gateway. A metric of 50
// therefore wins over routes with metric 1 that fail one of these conditions.
TEST(Remote, DefaultGatewayChoice) {
    const Ipv4 any = ip("0.0.0.0");
    const Ipv4 host = ip("255.255.255.255");
    // The lowest metric wins, whatever the order of the routes.
    EXPECT_EQ(choose_default_gateway({{any, any, ip("192.0.2.1"), 25}, {any, any, ip("198.51.100.1"), 10}}),
              ip("198.51.100.1"));
    // On equal metrics the route listed first is taken.
    EXPECT_EQ(choose_default_gateway({{any, any, ip("192.0.2.1"), 10}, {any, any, ip("198.51.100.1"), 10}}),
              ip("192.0.2.1"));
    // Not default routes: a host route, a route with a mask, an on-link default without next hop.
    EXPECT_EQ(choose_default_gateway({{ip("8.8.8.8"), host, ip("192.0.2.9"), 1},
                                      {any, ip("128.0.0.0"), ip("192.0.2.8"), 1},
                                      {any, any, any, 1},
                                      {any, any, ip("192.0.2.1"), 50}}),
              ip("192.0.2.1"));
    EXPECT_EQ(choose_default_gateway({{ip("192.0.2.0"), ip("255.255.255.0"), any, 1}}), std::nullopt);
    EXPECT_EQ(choose_default_gateway({}), std::nullopt);
}

// Takes the first address in list order that is neither zero nor loopback. Private addresses are
// welcome here, since this is the machine's own address and not a peer.
TEST(Remote, LocalAddressForTheObservation) {
    EXPECT_EQ(first_usable_ipv4(ips({"0.0.0.0", "127.0.0.1", "192.168.1.5", "10.0.0.2"})), ip("192.168.1.5"));
    EXPECT_EQ(first_usable_ipv4(ips({"0.0.0.0", "127.0.0.1"})), std::nullopt);
    EXPECT_EQ(first_usable_ipv4({}), std::nullopt);
}

namespace {

// An IPv4 packet carrying a UDP header; `header_words` 5 is the plain 20-byte header.
std::vector<std::uint8_t> udp_packet(const char* from,
                                     std::uint16_t from_port,
                                     const char* to,
                                     std::uint16_t to_port,
                                     std::size_t payload = 4,
                                     int header_words = 5) {
    // The header length field counts 32-bit words, so 5 means 20 bytes and 6 means 24.
    const std::size_t header = static_cast<std::size_t>(header_words) * 4;
    // Eight bytes are for the UDP header. Lengths and checksums stay zero, so the packets accepted
    // below also show that the filter does not depend on them.
    std::vector<std::uint8_t> p(header + 8 + payload, 0);
    // Version 4 goes in the high half and the word count in the low half: 5 words give 0x45.
    p[0] = static_cast<std::uint8_t>(0x40 | header_words);
    p[8] = 64;
    // Protocol number 17 is UDP.
    p[9] = 17;
    const Ipv4 s = ip(from);
    const Ipv4 d = ip(to);
    // Source and destination sit at offsets 12 and 16 whatever the header length, because options
    // come after them.
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    // Ports are sent high byte first: 50001 is 0xC351, stored as C3 51. They start right after the
    // IP header, so options move them.
    p[header] = static_cast<std::uint8_t>(from_port >> 8);
    p[header + 1] = static_cast<std::uint8_t>(from_port);
    p[header + 2] = static_cast<std::uint8_t>(to_port >> 8);
    p[header + 3] = static_cast<std::uint8_t>(to_port);
    return p;
}

}  // namespace

// The peer is the far end of a packet whose near end is the local address with one of the watched
// ports. Address and port must match on the same side, in either direction.
TEST(Remote, PacketFilterAndCaptureRule) {
    const Ipv4 local = ip("192.168.1.5");
    const std::set<std::uint16_t> ports = {50001};
    auto seen = [&](const std::vector<std::uint8_t>& p) { return captured_udp_peer(p, local, ports); };

    EXPECT_EQ(seen(udp_packet("192.168.1.5", 50001, "203.0.113.7", 3478)), ip("203.0.113.7"));
    EXPECT_EQ(seen(udp_packet("203.0.113.8", 3478, "192.168.1.5", 50001)), ip("203.0.113.8"));
    // A port of another program, or traffic that does not involve the local address.
    EXPECT_EQ(seen(udp_packet("192.168.1.5", 50002, "203.0.113.7", 3478)), std::nullopt);
    // The watched port number is here on the remote side and the local port is 3478, so the packet
    // does not belong to a watched program.
    EXPECT_EQ(seen(udp_packet("203.0.113.8", 50001, "192.168.1.5", 3478)), std::nullopt);
    // Both ports match, but neither address is the local one.
    EXPECT_EQ(seen(udp_packet("192.168.1.6", 50001, "203.0.113.7", 50001)), std::nullopt);

    auto p = udp_packet("192.168.1.5", 50001, "203.0.113.7", 3478);
    p[6] = 0x40;  // don't fragment
    EXPECT_EQ(seen(p), ip("203.0.113.7"));
    p[6] = 0x20;  // more fragments, offset 0: the first fragment carries the UDP header
    EXPECT_EQ(seen(p), ip("203.0.113.7"));
    p[6] = 0x00;
    // Later fragments carry no UDP header, so the bytes where ports would be are payload and must
    // not be read as ports.
    p[7] = 0x01;  // fragment offset 1
    EXPECT_EQ(seen(p), std::nullopt);
    // The offset is 13 bits wide, and its upper five bits share byte 6 with the flags. Looking at
    // byte 7 alone would take this packet for a first fragment.
    p[6] = 0x40 | 0x10;  // offset bits in the flag byte
    p[7] = 0x00;
    EXPECT_EQ(seen(p), std::nullopt);

    auto tcp = udp_packet("192.168.1.5", 50001, "203.0.113.7", 3478);
    // Protocol 6 is TCP. The port fields lie at the same place, so only the protocol byte tells
    // the two apart.
    tcp[9] = 6;
    EXPECT_EQ(seen(tcp), std::nullopt);
    auto v6 = udp_packet("192.168.1.5", 50001, "203.0.113.7", 3478);
    // Version 6 with the length field still at 5, so the version alone must cause the refusal.
    v6[0] = 0x65;
    EXPECT_EQ(seen(v6), std::nullopt);

    // Short packets: 27 bytes, and a 24-byte header whose UDP header does not fit.
    auto short_one = udp_packet("192.168.1.5", 50001, "203.0.113.7", 3478, 0);
    // A 20-byte header and 8 bytes of UDP header make 28, the shortest packet that can be
    // accepted.
    short_one.pop_back();
    EXPECT_EQ(seen(short_one), std::nullopt);
    auto with_options = udp_packet("192.168.1.5", 50001, "203.0.113.7", 3478, 0, 6);
    EXPECT_EQ(seen(with_options), ip("203.0.113.7"));  // 32 bytes: header of 24 plus 8
    // The 31 bytes left pass a plain minimum of 28, but this header needs 24 + 8 = 32. The check
    // has to use the header length stated in the packet.
    with_options.pop_back();
    EXPECT_EQ(seen(with_options), std::nullopt);
    auto tiny_header = udp_packet("192.168.1.5", 50001, "203.0.113.7", 3478);
    // The packet is long enough at 32 bytes, but a header of 16 bytes is below the IPv4 minimum of
    // 20 and would place the ports inside the address fields.
    tiny_header[0] = 0x44;  // header length 16
    EXPECT_EQ(seen(tiny_header), std::nullopt);
    // An empty packet must be refused before its first byte is read.
    EXPECT_EQ(seen({}), std::nullopt);
}

TEST(Remote, RouteArguments) {
    EXPECT_EQ(route_add_args(ip("203.0.113.7"), ip("192.0.2.1")),
              (std::vector<std::string>{"add", "203.0.113.7", "mask", "255.255.255.255", "192.0.2.1",
                                        "metric", "1"}));
    EXPECT_EQ(route_delete_args(ip("203.0.113.7")),
              (std::vector<std::string>{"delete", "203.0.113.7", "mask", "255.255.255.255"}));
    EXPECT_EQ(windows_command_line("C:\\Windows\\system32\\route.exe", route_delete_args(ip("1.2.3.4"))),
              "\"C:\\Windows\\system32\\route.exe\" delete 1.2.3.4 mask 255.255.255.255");
}

namespace {

// Plays the route command and the gateway lookup. With nothing set, the gateway is found and each
// command exits with 0. A test can make a command exit with another code or fail to start, which
// the calling code treats as two different failures.
class FakeRoutes final : public RouteSystem {
public:
    Result<Ipv4> gateway = Ipv4{192, 0, 2, 1};
    // Exit codes by peer address; an address listed in `unstartable` cannot be started.
    std::map<std::string, std::uint32_t> exit_codes;
    std::set<std::string> unstartable;
    // One entry per command in the order given, with the arguments joined by single spaces.
    std::vector<std::string> calls;
    // Lets a test show that the gateway was not looked up at all.
    int gateway_calls = 0;

    Result<Ipv4> default_gateway() override {
        ++gateway_calls;
        return gateway;
    }
    Result<std::uint32_t> run_route(const std::vector<std::string>& args) override {
        std::string line;
        for (const auto& a : args) {
            line += (line.empty() ? "" : " ") + a;
        }
        // Recorded before the outcome is decided, so a command that could not be started is listed
        // as well.
        calls.push_back(line);
        // The peer address is the second argument, after the verb, for both add and delete.
        if (unstartable.contains(args.at(1))) {
            return fail("The system cannot find the file specified. (os error 2)");
        }
        auto it = exit_codes.find(args.at(1));
        return it == exit_codes.end() ? 0u : it->second;
    }
};

}  // namespace

// Three of the six addresses are local or private and get no command. A command that runs but
// exits with 1 costs only its own route: it is logged as an error, the next address is still
// tried, and the call as a whole succeeds.
TEST_F(LogTest, AddRoutesSkipsLocalRangesAndLogsEachResult) {
    FakeRoutes routes;
    routes.exit_codes["198.51.100.9"] = 1;
    ASSERT_TRUE(add_exclusion_routes_with(routes, ips({"10.1.2.3", "203.0.113.7", "198.51.100.9", "127.0.0.1",
                                                       "192.168.0.4", "255.255.255.255"})));
    EXPECT_EQ(routes.calls, (std::vector<std::string>{
                                "add 203.0.113.7 mask 255.255.255.255 192.0.2.1 metric 1",
                                "add 198.51.100.9 mask 255.255.255.255 192.0.2.1 metric 1",
                                "add 255.255.255.255 mask 255.255.255.255 192.0.2.1 metric 1",
                            }));
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "INFO remote exclude /32 203.0.113.7 via 192.0.2.1",
                            "ERROR remote exclude failed for 198.51.100.9",
                            "INFO remote exclude /32 255.255.255.255 via 192.0.2.1",
                        }));

    // Without peers the call succeeds before looking for a gateway, so a machine that has none
    // does not fail here.
    FakeRoutes none;
    ASSERT_TRUE(add_exclusion_routes_with(none, {}));
    EXPECT_EQ(none.gateway_calls, 0);
    EXPECT_TRUE(none.calls.empty());
}

TEST_F(LogTest, AddRoutesFailures) {
    FakeRoutes no_gateway;
    // Used both as the cause and as the message wrapped around it, which is why the text appears
    // twice in the full error below.
    no_gateway.gateway = fail("找不到物理网关，无法加远程例外");
    auto r = add_exclusion_routes_with(no_gateway, ips({"203.0.113.7"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "找不到物理网关，无法加远程例外: 找不到物理网关，无法加远程例外");
    // The gateway is looked up first, so a failure there leaves the routing table untouched.
    EXPECT_TRUE(no_gateway.calls.empty());

    // The third route cannot be started: the routes this call added are taken back, the one whose
    // add failed is not touched, and the rest is not tried.
    FakeRoutes broken;
    broken.exit_codes["198.51.100.9"] = 1;
    broken.unstartable = {"198.51.100.20"};
    r = add_exclusion_routes_with(broken,
                                  ips({"203.0.113.7", "198.51.100.9", "198.51.100.20", "198.51.100.30"}));
    // Unlike a non-zero exit code, a command that cannot be started fails the whole call, and the
    // error names the address it stopped at.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              "无法添加远程例外 198.51.100.20: The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(broken.calls, (std::vector<std::string>{
                                "add 203.0.113.7 mask 255.255.255.255 192.0.2.1 metric 1",
                                "add 198.51.100.9 mask 255.255.255.255 192.0.2.1 metric 1",
                                "add 198.51.100.20 mask 255.255.255.255 192.0.2.1 metric 1",
                                "delete 203.0.113.7 mask 255.255.255.255",
                            }));
}

// Removal is best effort: neither an exit code of 1 nor a command that cannot be started ends the
// loop or reaches the log. Loopback and private addresses are skipped just as when adding.
TEST_F(LogTest, DeleteRoutesQuietlyForEachRoutableAddress) {
    FakeRoutes routes;
    routes.exit_codes["203.0.113.7"] = 1;
    routes.unstartable = {"198.51.100.9"};
    delete_exclusion_routes_with(routes,
                                 ips({"203.0.113.7", "198.51.100.9", "127.0.0.1", "10.0.0.1", "8.8.8.8"}));
    EXPECT_EQ(routes.calls, (std::vector<std::string>{
                                "delete 203.0.113.7 mask 255.255.255.255",
                                "delete 198.51.100.9 mask 255.255.255.255",
                                "delete 8.8.8.8 mask 255.255.255.255",
                            }));
    EXPECT_EQ(routes.gateway_calls, 0);
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

namespace {

// Plays the process list, the four connection tables and the UDP observation. Each result starts
// as an empty success, so a test sets only what it needs, and any of them can be replaced by a
// failure.
class FakePeers final : public PeerSource {
public:
    Result<std::vector<ProcessImage>> procs = std::vector<ProcessImage>{};
    Result<std::vector<TcpOwnerRow>> tcp4 = std::vector<TcpOwnerRow>{};
    Result<std::vector<UdpOwnerRow>> udp4 = std::vector<UdpOwnerRow>{};
    Result<std::vector<Tcp6OwnerRow>> tcp6 = std::vector<Tcp6OwnerRow>{};
    Result<std::vector<UdpOwnerRow>> udp6 = std::vector<UdpOwnerRow>{};
    Result<std::set<Ipv4>> captured = std::set<Ipv4>{};
    // Holds the port set of each observation, so an empty vector means that none was started.
    std::vector<std::set<std::uint16_t>> observed;
    // Shared by the four table functions; listing processes and observing UDP do not count.
    int table_calls = 0;

    Result<std::vector<ProcessImage>> processes() override { return procs; }
    // The comma operator counts the call and then gives the prepared table as the return value.
    Result<std::vector<TcpOwnerRow>> tcp4_table() override { return ++table_calls, tcp4; }
    Result<std::vector<UdpOwnerRow>> udp4_table() override { return ++table_calls, udp4; }
    Result<std::vector<Tcp6OwnerRow>> tcp6_table() override { return ++table_calls, tcp6; }
    Result<std::vector<UdpOwnerRow>> udp6_table() override { return ++table_calls, udp6; }
    Result<std::set<Ipv4>> observe_udp(const std::set<std::uint16_t>& ports) override {
        observed.push_back(ports);
        return captured;
    }
};

// A TCP state other than established, whose rows must be passed over.
constexpr std::uint32_t kListen = 2;

}  // namespace

// Peers are joined by process id: only rows owned by process 10 or 20 count, since 30 is not a
// remote desktop program. TCP peers come straight from the table, while UDP rows give only local
// ports, so their peers come from observing those ports. Both sets are then merged, without
// duplicates, in address order.
TEST_F(LogTest, CollectMergesTcpAndUdpPeersInAddressOrder) {
    FakePeers src;
    src.procs = std::vector<ProcessImage>{{10, "AnyDesk.exe"}, {20, "todesk.exe"}, {30, "chrome.exe"}};
    // Listed in an order where comparing the tables' raw 32-bit values would sort them wrongly.
    src.tcp4 = std::vector<TcpOwnerRow>{
        {kTcpEstablished, ip("200.1.1.1"), 10},
        {kTcpEstablished, ip("9.0.0.1"), 10},
        {kTcpEstablished, ip("8.0.0.2"), 20},
        {kTcpEstablished, ip("200.1.1.1"), 20},    // once
        {kTcpEstablished, ip("192.168.1.4"), 10},  // private
        {kTcpEstablished, ip("127.0.0.1"), 10},
        {kTcpEstablished, ip("255.255.255.255"), 10},
        {kListen, ip("7.7.7.7"), 10},          // not established
        {kTcpEstablished, ip("1.1.1.1"), 30},  // another program
    };
    // Port 50001 is listed under two matching processes but is watched once, and 6000 belongs to
    // the other program. This leaves 50001 and 50002.
    src.udp4 = std::vector<UdpOwnerRow>{{50001, 10}, {50002, 20}, {6000, 30}, {50001, 20}};
    // Four addresses are captured, but broadcast and the private one are refused, so the log says
    // captured=4 and udp=2. The refused private address is not added to the private count, which
    // covers TCP alone.
    src.captured = std::set<Ipv4>{ip("8.0.0.2"), ip("5.5.5.5"), ip("255.255.255.255"), ip("10.0.0.1")};
    // IPv6 rows are only counted, never returned as peers. One of these is established, marked
    // true and owned by a matching process.
    src.tcp6 = std::vector<Tcp6OwnerRow>{{kTcpEstablished, true, 10},
                                         {kTcpEstablished, false, 10},
                                         {kListen, true, 20},
                                         {kTcpEstablished, true, 30}};
    src.udp6 = std::vector<UdpOwnerRow>{{1, 20}, {2, 30}, {3, 10}};

    auto r = collect_remote_peers_from(src);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, ips({"5.5.5.5", "8.0.0.2", "9.0.0.1", "200.1.1.1", "255.255.255.255"}));
    EXPECT_EQ(src.observed, (std::vector<std::set<std::uint16_t>>{{50001, 50002}}));
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "INFO remote udp sniff: captured=4",
                  "INFO remote collect: procs=2 tcp=4 udp_ports=2 udp=2 ipv6_tcp=1 ipv6_udp=2 private=1",
                  "INFO remote peers: 5.5.5.5,8.0.0.2,9.0.0.1,200.1.1.1,255.255.255.255",
              }));
}

// A private peer is counted in the log but not returned, so the call succeeds with an empty list.
// The second log line repeats the counts to show why nothing was found.
TEST_F(LogTest, CollectWithOnlyPrivatePeersIsEmpty) {
    FakePeers src;
    src.procs = std::vector<ProcessImage>{{10, "anydesk.exe"}};
    src.tcp4 = std::vector<TcpOwnerRow>{{kTcpEstablished, ip("192.168.3.9"), 10}};
    auto r = collect_remote_peers_from(src);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(src.observed.empty());  // no UDP port: no observation
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "INFO remote collect: procs=1 tcp=0 udp_ports=0 udp=0 ipv6_tcp=0 ipv6_udp=0 private=1",
                  "INFO remote peers empty: procs=1 tcp=0 udp_ports=0 udp=0 ipv6_tcp=0 ipv6_udp=0 private=1",
              }));
}

// With no matching process there is nothing to join the tables to, so the call succeeds without
// reading any of them.
TEST_F(LogTest, CollectWithoutRemoteDesktopProcess) {
    FakePeers src;
    src.procs = std::vector<ProcessImage>{{10, "anydesk.exe.old"}, {11, "explorer.exe"}};
    auto r = collect_remote_peers_from(src);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(src.table_calls, 0);
    EXPECT_EQ(logged(), std::vector<std::string>{"INFO remote peers empty: no matching process"});
}

TEST_F(LogTest, CollectFailuresOfTheSystem) {
    FakePeers no_snapshot;
    // The cause of a failed process list goes to the log only; the returned error carries just the
    // general message.
    no_snapshot.procs = fail("Access is denied. (os error 5)");
    auto r = collect_remote_peers_from(no_snapshot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "无法读取远程连接");

    FakePeers no_tcp;
    no_tcp.procs = std::vector<ProcessImage>{{10, "anydesk.exe"}};
    // Here it is the other way round: the cause travels in the returned error, and the log gets no
    // line for it.
    no_tcp.tcp4 = fail("table query failed: 5");
    r = collect_remote_peers_from(no_tcp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "无法读取远程连接: table query failed: 5");

    // UDP failures only cost the UDP peers.
    FakePeers no_udp;
    no_udp.procs = std::vector<ProcessImage>{{10, "anydesk.exe"}};
    no_udp.tcp4 = std::vector<TcpOwnerRow>{{kTcpEstablished, ip("203.0.113.7"), 10}};
    // Without the UDP table no ports are known, so the observation is not started and the TCP peer
    // is still returned.
    no_udp.udp4 = fail("table query retry exhausted");
    r = collect_remote_peers_from(no_udp);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, ips({"203.0.113.7"}));
    EXPECT_TRUE(no_udp.observed.empty());

    FakePeers no_sniff;
    no_sniff.procs = std::vector<ProcessImage>{{10, "anydesk.exe"}};
    no_sniff.tcp4 = std::vector<TcpOwnerRow>{{kTcpEstablished, ip("203.0.113.7"), 10}};
    no_sniff.udp4 = std::vector<UdpOwnerRow>{{50001, 10}};
    // The ports are known this time but observing them fails, so the log shows udp_ports=1 with
    // udp=0.
    no_sniff.captured =
        fail(Error("GetBestInterface failed: 1168").context("找不到物理网卡地址，无法读取远程 UDP"));
    r = collect_remote_peers_from(no_sniff);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, ips({"203.0.113.7"}));

    // Covers all four runs in order, as they share one log. The second run, with the failed TCP
    // table, has no line here.
    EXPECT_EQ(
        logged(),
        (std::vector<std::string>{
            "ERROR CreateToolhelp32Snapshot failed: Access is denied. (os error 5)",
            "ERROR remote udp table: 无法读取远程 UDP: table query retry exhausted",
            "INFO remote collect: procs=1 tcp=1 udp_ports=0 udp=0 ipv6_tcp=0 ipv6_udp=0 private=0",
            "INFO remote peers: 203.0.113.7",
            "ERROR remote udp sniff: 找不到物理网卡地址，无法读取远程 UDP: GetBestInterface failed: 1168",
            "INFO remote collect: procs=1 tcp=1 udp_ports=1 udp=0 ipv6_tcp=0 ipv6_udp=0 private=0",
            "INFO remote peers: 203.0.113.7",
        }));
}

// The remembered list is held outside the test and lasts between calls. Setting it replaces the
// old list instead of adding to it, and clearing it at the end leaves nothing behind for other
// tests in the same process.
TEST(Remote, RememberedPeersAreReplacedWhole) {
    set_remote_peers(ips({"203.0.113.7", "198.51.100.9"}));
    set_remote_peers(ips({"8.8.8.8"}));
    EXPECT_EQ(remembered_peers(), ips({"8.8.8.8"}));
    clear_remote_peers();
    EXPECT_TRUE(remembered_peers().empty());
}
