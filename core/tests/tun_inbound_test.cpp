// The tun inbound's packet path through a fake session: TCP packets crafted here go in as the
// adapter's, and the stack's answers come out as what the adapter would carry to the program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core_support.h"
#include "dns.h"
#include "instance.h"
#include "packets.h"

namespace {

using namespace std::chrono_literals;
using packets::Bytes;
using tcp = asio::ip::tcp;

// The adapter's side of the session: what the test sends in, and every packet the core sent out.
struct SessionWire {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Bytes> sent;
    kcore::PacketSession::Receive receive;
    bool session_gone = false;
    int sent_after_gone = 0;

    void inject(const Bytes& packet) {
        std::lock_guard g(lock);
        if (receive) {
            receive(packet);
        }
    }
    // The next packet the core sent that parses, within `limit`.
    std::optional<packets::Packet> next(std::chrono::milliseconds limit = 5s) {
        std::unique_lock g(lock);
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!sent.empty()) {
                Bytes b = std::move(sent.front());
                sent.pop_front();
                if (auto p = packets::parse(b)) {
                    return p;
                }
                ADD_FAILURE() << "the core sent a malformed packet";
            }
            if (arrived.wait_until(g, until) == std::cv_status::timeout && sent.empty()) {
                return std::nullopt;
            }
        }
    }
};

class FakeSession final : public kcore::PacketSession {
public:
    explicit FakeSession(std::shared_ptr<SessionWire> w) : w_(std::move(w)) {}
    ~FakeSession() override {
        std::lock_guard g(w_->lock);
        w_->session_gone = true;
    }
    void start_reading(Receive receive) override {
        std::lock_guard g(w_->lock);
        w_->receive = std::move(receive);
    }
    void stop_reading() override {
        std::lock_guard g(w_->lock);
        w_->receive = nullptr;
    }
    void send(std::span<const std::uint8_t> packet) override {
        std::lock_guard g(w_->lock);
        w_->sent.emplace_back(packet.begin(), packet.end());
        w_->arrived.notify_all();
    }

private:
    std::shared_ptr<SessionWire> w_;
};

constexpr std::uint32_t kProgram = packets::ipv4(172, 19, 0, 1);
constexpr std::uint32_t kFar = packets::ipv4(198, 51, 100, 20);
constexpr std::uint16_t kBlockedPort = 9;
constexpr std::uint16_t kDeadNodePort = 10;
constexpr const char* kUserId = "6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162";

// A VLESS node that echoes: it records the destination each request names (IPv4 only; "udp "
// before those of the UDP command), answers with the response header and sends back whatever
// comes, ending its side after the client's end. Echoed UDP frames are the same frames.
class VlessEchoNode {
public:
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }
    [[nodiscard]] std::vector<std::string> destinations() {
        std::lock_guard g(lock_);
        return destinations_;
    }
    // Connections whose client has ended them.
    [[nodiscard]] int ended() const { return ended_.load(); }

private:
    void serve(tcp::socket& s) {
        // version, id, add-ons length 0, command, port, address type 1, IPv4 address
        std::array<std::uint8_t, 26> head{};
        asio::error_code e;
        asio::read(s, asio::buffer(head), e);
        if (e || head[0] != 0 || head[17] != 0 || (head[18] != 1 && head[18] != 2) || head[21] != 1) {
            return;
        }
        {
            std::lock_guard g(lock_);
            destinations_.push_back(
                std::string(head[18] == 2 ? "udp " : "") +
                asio::ip::address_v4({head[22], head[23], head[24], head[25]}).to_string() + ":" +
                std::to_string((head[19] << 8) | head[20]));
        }
        asio::write(s, asio::buffer("\0\0", 2), e);
        if (!e) {
            ktest::echo_until_end(s);
        }
        ++ended_;
    }

    std::mutex lock_;
    std::vector<std::string> destinations_;
    std::atomic<int> ended_{0};
    // Last, so its clients are joined before the records they write go away.
    ktest::LoopbackTcpServer server_{[this](tcp::socket& s) { serve(s); }};
};

Json vless_to(const char* tag, std::uint16_t port) {
    return Json{{"tag", tag},
                {"protocol", "vless"},
                {"settings",
                 {{"vnext", {{{"address", "127.0.0.1"}, {"port", port}, {"users", {{{"id", kUserId}}}}}}}}}};
}

std::string tun_document(std::uint16_t node_port,
                         unsigned mtu,
                         const std::string& gateway = "172.19.0.1/30") {
    Json doc{{"inbounds",
              {{{"protocol", "tun"},
                {"tag", "tun-in"},
                {"settings", {{"name", "Kelpa"}, {"gateway", {gateway}}, {"mtu", mtu}}}}}},
             {"outbounds",
              {vless_to("node", node_port), Json{{"tag", "block"}, {"protocol", "blackhole"}},
               vless_to("dead", ktest::free_port())}},
             {"routing",
              {{"rules",
                {{{"port", std::to_string(kBlockedPort)}, {"outboundTag", "block"}},
                 {{"port", std::to_string(kDeadNodePort)}, {"outboundTag", "dead"}}}}}}};
    return dump_json(doc);
}

// A program's TCP connection, spoken packet by packet.
struct Program {
    SessionWire& wire;
    std::uint32_t dst;
    std::uint16_t sport;
    std::uint16_t dport;
    std::uint32_t seq = 1000;
    std::uint32_t ack = 0;

    void send(std::uint8_t flags, const std::string& data = {}) {
        packets::Tcp t;
        t.source_port = sport;
        t.destination_port = dport;
        t.seq = seq;
        t.ack = ack;
        t.flags = flags;
        t.payload.assign(data.begin(), data.end());
        wire.inject(packets::make_tcp(kProgram, dst, t));
        seq += static_cast<std::uint32_t>(data.size()) + ((flags & (packets::kSyn | packets::kFin)) ? 1 : 0);
    }
    // The next segment of this connection.
    std::optional<packets::Packet> next(std::chrono::milliseconds limit = 5s) {
        for (;;) {
            auto p = wire.next(limit);
            if (!p) {
                return p;
            }
            if (p->proto == packets::kTcp && p->src == dst && p->dst == kProgram && p->source_port == dport &&
                p->destination_port == sport) {
                return p;
            }
        }
    }
    // SYN, SYN-ACK, ACK; false when the stack did not answer.
    bool connect() {
        send(packets::kSyn);
        auto p = next();
        if (!p || p->flags != (packets::kSyn | packets::kAck) || p->ack != seq) {
            return false;
        }
        ack = p->seq + 1;
        send(packets::kAck);
        return true;
    }
    // Reads segments, acknowledging them, until `want` bytes came or a RST or FIN ended it.
    std::string receive(std::size_t want, std::uint8_t* last_flags = nullptr) {
        std::string got;
        while (got.size() < want) {
            auto p = next();
            if (!p) {
                break;
            }
            if (last_flags != nullptr) {
                *last_flags = p->flags;
            }
            if ((p->flags & packets::kRst) != 0) {
                break;
            }
            if (p->seq == ack) {
                got.append(p->payload.begin(), p->payload.end());
                ack += static_cast<std::uint32_t>(p->payload.size()) + ((p->flags & packets::kFin) ? 1 : 0);
            }
            send(packets::kAck);
            if ((p->flags & packets::kFin) != 0) {
                break;
            }
        }
        return got;
    }
    // Waits for a RST of this connection.
    bool reset(std::chrono::milliseconds limit = 5s) {
        for (;;) {
            auto p = next(limit);
            if (!p) {
                return false;
            }
            if ((p->flags & packets::kRst) != 0) {
                return true;
            }
        }
    }
};

struct RunningTun {
    std::shared_ptr<SessionWire> wire = std::make_shared<SessionWire>();
    std::unique_ptr<kcore::Instance> core;

    RunningTun(std::uint16_t node_port, unsigned mtu) {
        kcore::StartOptions opts;
        opts.test_session = [w = wire] { return std::make_unique<FakeSession>(w); };
        auto started = kcore::Instance::start(tun_document(node_port, mtu), opts);
        EXPECT_TRUE(started) << (started ? "" : started.error().full());
        if (started) {
            core = std::move(*started);
        }
    }
};

TEST(TunInbound, ProgramReachesTheNodeThroughTheStackAndBothHalvesClose) {
    VlessEchoNode node;
    RunningTun tun(node.port(), 1280);
    ASSERT_TRUE(tun.core);
    Program prog{*tun.wire, kFar, 40000, 8080};
    ASSERT_TRUE(prog.connect());
    // More than one segment each way at this MTU.
    const std::string data = ktest::random_bytes(5000, 7);
    prog.send(packets::kAck | packets::kPsh, data);
    EXPECT_EQ(prog.receive(data.size()), data);
    EXPECT_EQ(node.destinations(), std::vector<std::string>{"198.51.100.20:8080"});
    // The program's FIN reaches the node, whose FIN comes back.
    prog.send(packets::kFin | packets::kAck);
    std::uint8_t flags = 0;
    EXPECT_EQ(prog.receive(1, &flags), "");
    EXPECT_NE(flags & packets::kFin, 0);
}

TEST(TunInbound, FlowsTheOutboundsCannotCarryAreReset) {
    VlessEchoNode node;
    RunningTun tun(node.port(), 1500);
    ASSERT_TRUE(tun.core);
    struct Case {
        const char* what;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"node unreachable", kDeadNodePort}, Case{"blackhole", kBlockedPort}}) {
        SCOPED_TRACE(c.what);
        Program prog{*tun.wire, kFar, static_cast<std::uint16_t>(41000 + c.port), c.port};
        ASSERT_TRUE(prog.connect());
        EXPECT_TRUE(prog.reset());
    }
    EXPECT_TRUE(node.destinations().empty());
}

TEST(TunInbound, StopResetsOpenFlowsThroughTheSessionBeforeClosingIt) {
    VlessEchoNode node;
    RunningTun tun(node.port(), 1500);
    ASSERT_TRUE(tun.core);
    Program prog{*tun.wire, kFar, 42000, 443};
    ASSERT_TRUE(prog.connect());
    prog.send(packets::kAck | packets::kPsh, "ping");
    ASSERT_EQ(prog.receive(4), "ping");
    tun.core.reset();
    EXPECT_TRUE(prog.reset(1s));
    std::lock_guard g(tun.wire->lock);
    EXPECT_TRUE(tun.wire->session_gone);
    EXPECT_FALSE(tun.wire->receive) << "the reader still delivers after stop";
}

// A program's DNS query to the adapter's DNS address goes by the rules to the dns outbound, which
// answers it through the document's DNS server, and the answer comes back from that address.
TEST(TunInbound, DnsDatagramsAreAnsweredThroughTheDnsOutbound) {
    ktest::FakeDns server(std::map<std::string, std::string>{{"echo.test", "192.0.2.44"}});
    auto doc = parse_json(tun_document(1, 1500));
    ASSERT_TRUE(doc);
    (*doc)["outbounds"].push_back({{"tag", "direct"}, {"protocol", "freedom"}});
    (*doc)["outbounds"].push_back({{"tag", "dns-out"}, {"protocol", "dns"}});
    (*doc)["dns"] = {
        {"tag", "dns-client"},
        {"servers", {{{"address", "127.0.0.1"}, {"port", server.port()}, {"domains", {"full:echo.test"}}}}}};
    auto& rules = (*doc)["routing"]["rules"];
    rules.insert(rules.begin(), Json{{"inboundTag", {"dns-client"}}, {"outboundTag", "direct"}});
    rules.insert(
        rules.begin(),
        Json{{"inboundTag", {"tun-in"}}, {"network", "udp"}, {"port", "53"}, {"outboundTag", "dns-out"}});
    auto wire = std::make_shared<SessionWire>();
    kcore::StartOptions opts;
    opts.test_session = [wire] { return std::make_unique<FakeSession>(wire); };
    auto core = kcore::Instance::start(dump_json(*doc), opts);
    ASSERT_TRUE(core) << core.error().full();

    constexpr std::uint32_t kDns = packets::ipv4(172, 19, 0, 2);
    const std::string query = kcore::build_dns_query(0x5151, "echo.test", kcore::kTypeA);
    wire->inject(
        packets::make_udp(kProgram, 5353, kDns, 53,
                          std::span(reinterpret_cast<const std::uint8_t*>(query.data()), query.size())));
    std::optional<packets::Packet> p;
    do {
        p = wire->next();
    } while (p && p->proto != packets::kUdp);
    ASSERT_TRUE(p) << "no answer";
    EXPECT_EQ(p->src, kDns);
    EXPECT_EQ(p->source_port, 53);
    EXPECT_EQ(p->dst, kProgram);
    EXPECT_EQ(p->destination_port, 5353);
    auto answer = kcore::parse_dns_response(
        std::string_view(reinterpret_cast<const char*>(p->payload.data()), p->payload.size()), 0x5151,
        kcore::kTypeA);
    ASSERT_TRUE(answer) << answer.error().full();
    ASSERT_EQ(answer->addresses.size(), 1u)
        << "rcode " << answer->rcode << ", server asked " << server.queries();
    EXPECT_EQ(answer->addresses[0].to_string(), "192.0.2.44");
    EXPECT_EQ(server.queries(), 1);
}

// A program's UDP socket behind the adapter: its datagrams to one destination, and the answers
// from there.
struct UdpProgram {
    SessionWire& wire;
    std::uint32_t dst;
    std::uint16_t sport;
    std::uint16_t dport;

    void send(const std::string& d) {
        wire.inject(packets::make_udp(kProgram, sport, dst, dport,
                                      std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())));
    }
    std::optional<std::string> next() {
        for (;;) {
            auto p = wire.next();
            if (!p) {
                return std::nullopt;
            }
            if (p->proto == packets::kUdp && p->src == dst && p->source_port == dport && p->dst == kProgram &&
                p->destination_port == sport) {
                return std::string(p->payload.begin(), p->payload.end());
            }
        }
    }
};

std::unique_ptr<kcore::Instance> start_with(const std::string& document,
                                            const std::shared_ptr<SessionWire>& wire) {
    kcore::StartOptions opts;
    opts.test_session = [wire] { return std::make_unique<FakeSession>(wire); };
    auto started = kcore::Instance::start(document, opts);
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    return started ? std::move(*started) : nullptr;
}

// The stack takes no datagram to a loopback address, so the direct path to a local server is
// tested on the sessions themselves (udp_test.cpp); here the datagrams go through the node.
TEST(TunInbound, DatagramsMakeTheRoundTripThroughTheNodeInOneSession) {
    VlessEchoNode node;
    auto wire = std::make_shared<SessionWire>();
    auto core = start_with(tun_document(node.port(), 1500), wire);
    ASSERT_TRUE(core);
    UdpProgram prog{*wire, kFar, 5001, 7};
    for (const std::string& d : {std::string("first"), std::string(), ktest::random_bytes(1400, 3)}) {
        prog.send(d);
        const auto got = prog.next();
        ASSERT_TRUE(got) << "no answer to " << d.size() << " bytes";
        EXPECT_TRUE(*got == d) << got->size() << " bytes came back for " << d.size();
    }
    EXPECT_EQ(node.destinations(), std::vector<std::string>{"udp 198.51.100.20:7"});
}

#if defined(__linux__)
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}
#endif

TEST(TunInbound, StopWithDatagramSessionsOpenLeavesNothingOpen) {
    VlessEchoNode node;
#if defined(__linux__)
    const std::size_t before = open_descriptors();
#endif
    auto wire = std::make_shared<SessionWire>();
    auto core = start_with(tun_document(node.port(), 1500), wire);
    ASSERT_TRUE(core);
    for (std::uint16_t port : {5001, 5002, 5003}) {
        UdpProgram p{*wire, kFar, port, 7};
        p.send("hello");
        ASSERT_EQ(p.next(), "hello");
    }
    core.reset();
    EXPECT_TRUE(ktest::wait_until([&] { return node.ended() == 3; }, 5s))
        << node.ended() << " of the node's connections ended";
#if defined(__linux__)
    EXPECT_TRUE(ktest::wait_until([&] { return open_descriptors() == before; }, 5s))
        << open_descriptors() << " descriptors open, " << before << " before";
#endif
}

TEST(TunInbound, AGatewayWithoutRoomForTheStackFailsTheStart) {
    kcore::StartOptions opts;
    auto wire = std::make_shared<SessionWire>();
    opts.test_session = [wire] { return std::make_unique<FakeSession>(wire); };
    auto started = kcore::Instance::start(tun_document(1, 1500, "172.19.0.1/32"), opts);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().full().find("gateway"), std::string::npos) << started.error().full();
}

}  // namespace
