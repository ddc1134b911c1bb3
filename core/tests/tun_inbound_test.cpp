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
#include "sniff_fixture.h"

namespace {

using namespace std::chrono_literals;
using packets::Bytes;
using tcp = asio::ip::tcp;

// The adapter's side of the session: what the test sends in, and every packet the core sent out.
struct SessionWire {
    // Guards the queue, the callback and session_gone, which the test and the core reach from
    // different threads.
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Bytes> sent;
    // Empty until the core calls start_reading and again after stop_reading; inject drops its
    // packet while it is empty.
    kcore::PacketSession::Receive receive;
    bool session_gone = false;
    int sent_after_gone = 0;

    void inject(const Bytes& packet) {
        // The callback runs with the lock held, so stop_reading cannot return in the middle of a
        // delivery. The mutex is not recursive: a callback that called send or stop_reading on
        // this same thread would deadlock.
        std::lock_guard g(lock);
        if (receive) {
            receive(packet);
            receive({});  // one packet at a time, like an adapter read dry after each
        }
    }
    // The next packet the core sent that parses, within `limit`.
    std::optional<packets::Packet> next(std::chrono::milliseconds limit = 5s) {
        std::unique_lock g(lock);
        // The deadline is fixed once, so neither spurious wake-ups nor malformed packets lengthen
        // the wait.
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
            // A packet may be queued just as the time runs out; the second condition sends the
            // loop round once more to take it instead of reporting nothing.
            if (arrived.wait_until(g, until) == std::cv_status::timeout && sent.empty()) {
                return std::nullopt;
            }
        }
    }
};

// The core owns the session and destroys it, while the test keeps its own share of the wire. What
// was sent, and the fact that the session is gone, can therefore still be read after the core has
// stopped.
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
        // Waits for an inject in progress, so no packet is delivered once this has returned.
        std::lock_guard g(w_->lock);
        w_->receive = nullptr;
    }
    void send(std::span<const std::uint8_t> packet) override {
        std::lock_guard g(w_->lock);
        // Copies the bytes, so the queue does not depend on the caller's buffer after the call.
        w_->sent.emplace_back(packet.begin(), packet.end());
        w_->arrived.notify_all();
    }

private:
    std::shared_ptr<SessionWire> w_;
};

// The same address as the default gateway in tun_document: the program's packets carry the
// adapter's own address as their source.
constexpr std::uint32_t kProgram = packets::ipv4(172, 19, 0, 1);
// Nothing has to listen here. The VLESS nodes below record the destination they are asked for and
// echo the data themselves, without connecting any further.
constexpr std::uint32_t kFar = packets::ipv4(198, 51, 100, 20);
// tun_document sends this port to the blackhole and the next one to a VLESS outbound whose server
// port has no listener.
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
        // Byte 0 is the version, 1 to 16 the id, 17 the add-ons length, 18 the command, 19 and 20
        // the port with the high byte first, 21 the address type and 22 to 25 the address. Port
        // 8080 comes as 1F 90, and (0x1F << 8) | 0x90 gives 8080 again.
        asio::error_code e;
        // Reads exactly the header's 26 bytes; payload sent right behind it stays in the socket
        // for the echo.
        asio::read(s, asio::buffer(head), e);
        // Any other form of request ends the connection without an answer, a recorded destination
        // or a count in ended_. The id is not compared.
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
        // The response header is a version of 0 and an add-ons length of 0. The size is given
        // explicitly, since the literal's own terminator would add a third byte.
        asio::write(s, asio::buffer("\0\0", 2), e);
        if (!e) {
            ktest::echo_until_end(s);
        }
        // Counted after the echo has seen the client's end, or at once when the header could not
        // be written.
        ++ended_;
    }

    std::mutex lock_;
    std::vector<std::string> destinations_;
    std::atomic<int> ended_{0};
    // Last, so its clients are joined before the records they write go away.
    ktest::LoopbackTcpServer server_{[this](tcp::socket& s) { serve(s); }};
};

// The tag is what the routing rules refer to. Server and user are nested in arrays because the
// format allows several of each; here there is one.
Json vless_to(const char* tag, std::uint16_t port) {
    return Json{{"tag", tag},
                {"protocol", "vless"},
                {"settings",
                 {{"vnext", {{{"address", "127.0.0.1"}, {"port", port}, {"users", {{{"id", kUserId}}}}}}}}}};
}

std::string tun_document(std::uint16_t node_port,
                         unsigned mtu,
                         const std::string& gateway = "172.19.0.1/30") {
    // The order of the outbounds matters: a flow that matches no rule takes the first one, so
    // everything except the two special ports goes to "node".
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
    // The next number to send; `ack` below is the next number expected from the stack.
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
        // SYN and FIN take up one sequence number each, as if they were a byte of data. After the
        // SYN the sequence stands at 1001, and 5000 bytes of data then move it to 6001. A bare ACK
        // leaves it where it is.
        seq += static_cast<std::uint32_t>(data.size()) + ((flags & (packets::kSyn | packets::kFin)) ? 1 : 0);
    }
    // The next segment of this connection.
    std::optional<packets::Packet> next(std::chrono::milliseconds limit = 5s) {
        // Packets of other connections are taken off the shared queue and dropped, so two programs
        // on one wire cannot be read in turns. The limit starts afresh for each packet.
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
        // send() has already moved `seq` past the SYN, so a correct SYN-ACK acknowledges 1001, not
        // 1000.
        if (!p || p->flags != (packets::kSyn | packets::kAck) || p->ack != seq) {
            return false;
        }
        // The stack's SYN takes up a number too, so its first data byte is one past the number in
        // the SYN-ACK.
        ack = p->seq + 1;
        send(packets::kAck);
        return true;
    }
    // Reads segments, acknowledging them, until `want` bytes came or a RST or FIN ended it.
    std::string receive(std::size_t want, std::uint8_t* last_flags = nullptr) {
        std::string got;
        // Segments are appended whole, so the result can be longer than `want`; it is shorter
        // after a timeout, a RST or a FIN.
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
            // Only a segment that starts exactly where the last one ended is taken. A repeat adds
            // nothing, and the ACK below then tells the stack again which byte is expected.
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
        // Data and plain ACKs ahead of the RST are passed over; false means that no segment came
        // within one limit.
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
    // Declared before the core, so the core is destroyed first, while the wire it sends its last
    // packets to is still held here.
    std::shared_ptr<SessionWire> wire = std::make_shared<SessionWire>();
    std::unique_ptr<kcore::Instance> core;

    RunningTun(std::uint16_t node_port, unsigned mtu) {
        kcore::StartOptions opts;
        // The core gets a FakeSession where it would otherwise open an adapter. The lambda holds
        // its own share of the wire.
        opts.test_session = [w = wire] { return std::make_unique<FakeSession>(w); };
        auto started = kcore::Instance::start(tun_document(node_port, mtu), opts);
        // error() is read only when the start failed. A failed start leaves `core` null, so the
        // tests assert it before going on.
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
    // Exactly one entry: the whole flow went over a single VLESS connection, with the program's
    // destination and port unchanged.
    EXPECT_EQ(node.destinations(), std::vector<std::string>{"198.51.100.20:8080"});
    // The program's FIN reaches the node, whose FIN comes back.
    prog.send(packets::kFin | packets::kAck);
    std::uint8_t flags = 0;
    // No more data is due, so asking for one byte returns only on a FIN, a RST or a timeout. The
    // flags of the last segment seen tell which it was.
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
        // The stack completes the handshake itself, even for a flow that no outbound can carry, so
        // the failure shows only afterwards, as a RST.
        ASSERT_TRUE(prog.connect());
        EXPECT_TRUE(prog.reset());
    }
    // Neither flow may fall back to the first outbound, which would have worked.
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
    // Destroys the whole instance on this thread. The RST looked for next was queued on the wire
    // before the session went away, so one second is ample.
    tun.core.reset();
    EXPECT_TRUE(prog.reset(1s));
    // Taken only after prog.reset() has returned, because that call locks the same mutex.
    std::lock_guard g(tun.wire->lock);
    EXPECT_TRUE(tun.wire->session_gone);
    EXPECT_FALSE(tun.wire->receive) << "the reader still delivers after stop";
}

// A program's DNS query to the adapter's DNS address goes by the rules to the dns outbound, which
// answers it through the document's DNS server, and the answer comes back from that address.
TEST(TunInbound, DnsDatagramsAreAnsweredThroughTheDnsOutbound) {
    ktest::FakeDns server(std::map<std::string, std::string>{{"echo.test", "192.0.2.44"}});
    // Port 1 merely fills the node's place: the rules added below send both the program's query
    // and the core's own to other outbounds.
    auto doc = parse_json(tun_document(1, 1500));
    ASSERT_TRUE(doc);
    (*doc)["outbounds"].push_back({{"tag", "direct"}, {"protocol", "freedom"}});
    (*doc)["outbounds"].push_back({{"tag", "dns-out"}, {"protocol", "dns"}});
    (*doc)["dns"] = {
        {"tag", "dns-client"},
        {"servers", {{{"address", "127.0.0.1"}, {"port", server.port()}, {"domains", {"full:echo.test"}}}}}};
    auto& rules = (*doc)["routing"]["rules"];
    // Covers the query that the core's DNS client makes itself. Without this rule it would match
    // nothing, fall to the first outbound and never reach the fake server.
    rules.insert(rules.begin(), Json{{"inboundTag", {"dns-client"}}, {"outboundTag", "direct"}});
    // Inserted at the front after the other one, so it is the first rule tried.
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
    // Skips whatever else the stack sends on its own account; the loop ends with an empty `p` when
    // nothing arrives in time.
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
    // Only the fake server knows this address, and it was asked once, so the answer came through
    // it without a repeated query.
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
    // An empty string is a valid result, the answer to an empty datagram; only nullopt means that
    // nothing came. Packets for other sockets are dropped on the way.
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
    // Null after a failed start, which is already recorded as a test failure; callers assert the
    // result before they use it.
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
    // A short datagram, an empty one and one near the limit: 1400 bytes with 8 of UDP header and
    // 20 of IPv4 header make 1428, which fits the MTU of 1500 without fragments.
    for (const std::string& d : {std::string("first"), std::string(), ktest::random_bytes(1400, 3)}) {
        prog.send(d);
        const auto got = prog.next();
        ASSERT_TRUE(got) << "no answer to " << d.size() << " bytes";
        // Compared inside EXPECT_TRUE so that a failure prints the sizes and not 1400 random
        // bytes.
        EXPECT_TRUE(*got == d) << got->size() << " bytes came back for " << d.size();
    }
    // Three datagrams but one entry, so they all shared one connection to the node.
    EXPECT_EQ(node.destinations(), std::vector<std::string>{"udp 198.51.100.20:7"});
}

TEST(TunInbound, StopWithDatagramSessionsOpenLeavesNothingOpen) {
    VlessEchoNode node;
#if defined(__linux__)
    // Counted once the node is listening, so its own listening socket is part of the baseline.
    const std::size_t before = ktest::open_descriptors();
#endif
    auto wire = std::make_shared<SessionWire>();
    auto core = start_with(tun_document(node.port(), 1500), wire);
    ASSERT_TRUE(core);
    // Each source port makes a session of its own, hence the three ended connections expected
    // below. Waiting for the echo makes sure the session is open before the core stops.
    for (std::uint16_t port : {5001, 5002, 5003}) {
        UdpProgram p{*wire, kFar, port, 7};
        p.send("hello");
        ASSERT_EQ(p.next(), "hello");
    }
    core.reset();
    // The node notices the end of a connection on its own threads, so the count is polled, not
    // read once.
    EXPECT_TRUE(ktest::wait_until([&] { return node.ended() == 3; }, 5s))
        << node.ended() << " of the node's connections ended";
#if defined(__linux__)
    EXPECT_TRUE(ktest::wait_until([&] { return ktest::open_descriptors() == before; }, 5s))
        << ktest::open_descriptors() << " descriptors open, " << before << " before";
#endif
}

// A /32 holds the program's address and no other, whereas the default /30 has a second one for the
// stack. The start must fail with an error that mentions the gateway, not run with a stack that
// has no address.
TEST(TunInbound, AGatewayWithoutRoomForTheStackFailsTheStart) {
    kcore::StartOptions opts;
    auto wire = std::make_shared<SessionWire>();
    opts.test_session = [wire] { return std::make_unique<FakeSession>(wire); };
    auto started = kcore::Instance::start(tun_document(1, 1500, "172.19.0.1/32"), opts);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().full().find("gateway"), std::string::npos) << started.error().full();
}

// --- Sniffing --------------------------------------------------------------------------------

// A VLESS node that records each request's destination (an IPv4 address or a name, with the port),
// answers with the response header and `greeting`, then echoes until the client's end.
class RecordingNode {
public:
    explicit RecordingNode(std::string greeting = {}) : greeting_(std::move(greeting)) {}
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }
    [[nodiscard]] std::vector<std::string> destinations() {
        std::lock_guard g(lock_);
        return destinations_;
    }

private:
    void serve(tcp::socket& s) {
        // version, id, add-ons length 0, command, port, address type
        std::array<std::uint8_t, 22> head{};
        asio::error_code e;
        asio::read(s, asio::buffer(head), e);
        if (e || head[0] != 0 || head[17] != 0 || head[18] != 1) {
            return;
        }
        std::string where;
        if (head[21] == 1) {
            std::array<std::uint8_t, 4> a{};
            asio::read(s, asio::buffer(a), e);
            where = asio::ip::address_v4(a).to_string();
        } else if (head[21] == 2) {
            std::uint8_t size = 0;
            asio::read(s, asio::buffer(&size, 1), e);
            where.resize(size);
            asio::read(s, asio::buffer(where), e);
        }
        // The name is checked as well as the error: a failed read of the length leaves it 0, and
        // the read into an empty buffer that follows resets `e`. An address type other than 1 or 2
        // ends here too.
        if (e || where.empty()) {
            return;
        }
        {
            std::lock_guard g(lock_);
            destinations_.push_back(ktest::cat(where, ":", std::to_string((head[19] << 8) | head[20])));
        }
        // Two zero bytes, the response header, go out in one write with the greeting, so the
        // greeting precedes anything echoed.
        std::string answer(2, '\0');
        answer += greeting_;
        asio::write(s, asio::buffer(answer), e);
        if (!e) {
            ktest::echo_until_end(s);
        }
    }

    // The members above server_ are what its handler uses, so they are constructed before it and
    // destroyed after it.
    std::string greeting_;
    std::mutex lock_;
    std::vector<std::string> destinations_;
    ktest::LoopbackTcpServer server_{[this](tcp::socket& s) { serve(s); }};
};

// A name rule before an address rule; a flow that meets neither is refused by the first outbound.
std::string sniffing_document(std::uint16_t by_address, std::uint16_t by_name, const Json& sniffing) {
    Json tun{{"protocol", "tun"}, {"tag", "tun-in"}, {"settings", {{"name", "Kelpa"}, {"mtu", 1500}}}};
    if (!sniffing.is_null()) {
        tun["sniffing"] = sniffing;
    }
    Json doc{{"inbounds", {tun}},
             {"outbounds",
              {Json{{"tag", "block"}, {"protocol", "blackhole"}}, vless_to("by-address", by_address),
               vless_to("by-name", by_name)}},
             {"routing",
              {{"rules",
                {{{"domain", {"domain:sniffed.example"}}, {"outboundTag", "by-name"}},
                 {{"ip", {"198.51.100.0/24"}}, {"outboundTag", "by-address"}}}}}}};
    return dump_json(doc);
}

// Differs from the other start_with in the order of its arguments, which is what selects the
// overload.
std::unique_ptr<kcore::Instance> start_with(const std::shared_ptr<SessionWire>& wire,
                                            const std::string& doc) {
    kcore::StartOptions opts;
    opts.test_session = [wire] { return std::make_unique<FakeSession>(wire); };
    auto started = kcore::Instance::start(doc, opts);
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    return started ? std::move(*started) : nullptr;
}

TEST(TunInbound, SniffedHostNamesOfHttpAndTlsFlowsMeetTheDomainRules) {
    // With routeOnly the sniffed name serves the rules alone, and the node is still asked for the
    // original address.
    const Json route_only{{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", true}};
    // The capitals must not keep the name from matching the lower-case rule, and the case that
    // makes the name the destination expects it in lower case.
    const std::string hello = ktest::openssl_client_hello("www.Sniffed.Example");
    const std::string other_hello = ktest::openssl_client_hello("other.example");
    // The Host header says 8080 while the flow goes to port 80. The rule has to match the name
    // without its port, and the node must still be asked for port 80.
    const std::string request = "GET /x HTTP/1.1\r\nUser-Agent: t\r\nHost: Sniffed.Example:8080\r\n\r\n";
    struct Case {
        const char* what;
        Json sniffing;
        std::string first;
        std::uint16_t port;
        bool by_name;
        const char* destination;
    };
    for (const Case& c : std::vector<Case>{
             {"tls, name for the rules only", route_only, hello, 443, true, "198.51.100.20:443"},
             {"http, name for the rules only", route_only, request, 80, true, "198.51.100.20:80"},
             {"a name no rule names", route_only, other_hello, 443, false, "198.51.100.20:443"},
             {"the name becomes the destination",
              {{"enabled", true}, {"destOverride", {"tls"}}},
              hello,
              443,
              true,
              "www.sniffed.example:443"},
             {"sniffing disabled",
              {{"enabled", false}, {"destOverride", {"http", "tls"}}, {"routeOnly", true}},
              hello,
              443,
              false,
              "198.51.100.20:443"},
             {"tls not sniffed",
              {{"enabled", true}, {"destOverride", {"http"}}},
              hello,
              443,
              false,
              "198.51.100.20:443"},
         }) {
        SCOPED_TRACE(c.what);
        RecordingNode by_address;
        RecordingNode by_name;
        auto wire = std::make_shared<SessionWire>();
        auto core = start_with(wire, sniffing_document(by_address.port(), by_name.port(), c.sniffing));
        ASSERT_TRUE(core);
        Program prog{*wire, kFar, 43000, c.port};
        ASSERT_TRUE(prog.connect());
        // The first bytes in two segments apart, then more behind them: all arrive, in order.
        const std::size_t half = c.first.size() / 2;
        prog.send(packets::kAck | packets::kPsh, c.first.substr(0, half));
        // Gives the stack time to take in the first half by itself, so that sniffing starts on
        // incomplete data.
        std::this_thread::sleep_for(30ms);
        prog.send(packets::kAck | packets::kPsh, c.first.substr(half));
        const std::string more = ktest::random_bytes(3000, 11);
        prog.send(packets::kAck | packets::kPsh, more);
        const std::string sent = ktest::cat(c.first, more);
        const std::string echoed = prog.receive(sent.size());
        EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " bytes of " << sent.size();
        // One node must hold exactly this destination and the other none, so a flow sent to the
        // wrong node, or to both, fails.
        const std::vector<std::string> want{c.destination};
        EXPECT_EQ(by_name.destinations(), c.by_name ? want : std::vector<std::string>{});
        EXPECT_EQ(by_address.destinations(), c.by_name ? std::vector<std::string>{} : want);
    }
}

// Flows whose program waits for the server, or never completes what it began, are carried by
// their address once the wait is over, with nothing of what was sent lost.
TEST(TunInbound, FlowsThatSendNoHostAreCarriedAfterTheWait) {
    const std::string greeting = "220 mail.example ESMTP\r\n";
    const std::string hello = ktest::openssl_client_hello("www.sniffed.example");
    struct Case {
        const char* what;
        std::string first;
    };
    // Neither case yields a host: the first sends nothing at all, and the second stops after 60
    // bytes, before its ClientHello is complete.
    for (const Case& c : {Case{"server speaks first", ""}, Case{"half a ClientHello", hello.substr(0, 60)}}) {
        SCOPED_TRACE(c.what);
        RecordingNode by_address(greeting);
        RecordingNode by_name(greeting);
        auto wire = std::make_shared<SessionWire>();
        auto core = start_with(
            wire,
            sniffing_document(by_address.port(), by_name.port(),
                              {{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", true}}));
        ASSERT_TRUE(core);
        Program prog{*wire, kFar, 44000, 25};
        ASSERT_TRUE(prog.connect());
        const auto started = std::chrono::steady_clock::now();
        if (!c.first.empty()) {
            prog.send(packets::kAck | packets::kPsh, c.first);
        }
        // The node sends its greeting on connecting and only then echoes, so the greeting comes
        // first and the held-back bytes follow it complete.
        EXPECT_EQ(prog.receive(greeting.size() + c.first.size()), ktest::cat(greeting, c.first));
        // The greeting cannot arrive before the core has connected to the node, so the time it
        // took shows how long the flow was held.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "no wait for a host";
        // The flow must go on as a normal one in both directions after the wait.
        prog.send(packets::kAck | packets::kPsh, "QUIT\r\n");
        EXPECT_EQ(prog.receive(6), "QUIT\r\n");
        EXPECT_EQ(by_address.destinations(), std::vector<std::string>{"198.51.100.20:25"});
        EXPECT_TRUE(by_name.destinations().empty());
    }
}

// A flow the rules give an outbound that answers itself still gets the bytes read while sniffing:
// a DNS query over TCP, whose first bytes are neither HTTP nor TLS.
TEST(TunInbound, ADnsQueryOverTcpIsAnsweredWithSniffingOn) {
    ktest::FakeDns server(std::map<std::string, std::string>{{"echo.test", "192.0.2.45"}});
    // "direct" is the first outbound here, so the core's own query to the fake server gets there
    // without a rule of its own.
    Json doc{
        {"inbounds",
         {{{"protocol", "tun"},
           {"tag", "tun-in"},
           {"settings", {{"name", "Kelpa"}}},
           {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", true}}}}}},
        {"outbounds",
         {{{"tag", "direct"}, {"protocol", "freedom"}}, {{"tag", "dns-out"}, {"protocol", "dns"}}}},
        {"dns",
         {{"tag", "dns-client"},
          {"servers",
           {{{"address", "127.0.0.1"}, {"port", server.port()}, {"domains", {"full:echo.test"}}}}}}},
        {"routing",
         {{"rules",
           {{{"inboundTag", {"tun-in"}}, {"network", "tcp"}, {"port", "53"}, {"outboundTag", "dns-out"}}}}}}};
    auto wire = std::make_shared<SessionWire>();
    auto core = start_with(wire, dump_json(doc));
    ASSERT_TRUE(core);
    Program prog{*wire, packets::ipv4(172, 19, 0, 2), 45000, 53};
    ASSERT_TRUE(prog.connect());
    const std::string query = kcore::build_dns_query(0x5252, "echo.test", kcore::kTypeA);
    // Over TCP a DNS message follows its length in two bytes, high byte first: a message of 27
    // bytes is preceded by 00 1B.
    std::string framed(1, static_cast<char>(query.size() >> 8));
    framed += static_cast<char>(query.size() & 0xFF);
    framed += query;
    prog.send(packets::kAck | packets::kPsh, framed);
    std::string got = prog.receive(2);
    ASSERT_GE(got.size(), 2u) << "no answer";
    // The casts come before the shift because char may be signed: a byte such as 0x81 would
    // otherwise widen to a negative number.
    const std::size_t size = (static_cast<std::uint8_t>(got[0]) << 8) | static_cast<std::uint8_t>(got[1]);
    // The first receive may already have returned the whole answer, as it appends full segments.
    // Only the missing part is asked for, and the check keeps the unsigned subtraction from
    // wrapping.
    if (got.size() < 2 + size) {
        got += prog.receive(2 + size - got.size());
    }
    auto answer = kcore::parse_dns_response(std::string_view(got).substr(2), 0x5252, kcore::kTypeA);
    ASSERT_TRUE(answer) << answer.error().full();
    ASSERT_EQ(answer->addresses.size(), 1u);
    EXPECT_EQ(answer->addresses[0].to_string(), "192.0.2.45");
}

}  // namespace
