// The stack fed with hand-made packets: handshakes, data both ways with back-pressure, FIN and RST,
// UDP round trips, fragments, hostile and broken packets, many flows, limits and stop.
#include "netstack.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <map>
#include <numeric>
#include <string>

#include "packets.h"

using namespace packets;

namespace {

constexpr std::uint32_t kHost = ipv4(172, 19, 0, 1);   // the adapter's address, the programs' source
constexpr std::uint32_t kStack = ipv4(172, 19, 0, 2);  // the stack's own address
// A host outside that subnet. The stack answers TCP for it in its own name, so a SYN to kFar gets
// its SYN-ACK with kFar as the source.
constexpr std::uint32_t kFar = ipv4(93, 184, 216, 34);

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Repeatable filler: the same seed gives the same bytes, and a shorter request is a prefix of a
// longer one, so a test can rebuild what it sent. The arithmetic wraps modulo 2^32 by design, and
// each byte comes from bits 16 to 23 because the low bits of such a generator repeat quickly. Seed
// 0 starts at x = 1, steps to 0x41C67EA6 and yields 0xC6 first.
Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// Owns its payload: the udp handler receives a span, and the test looks at the bytes well after
// that call has returned.
struct Datagram {
    asio::ip::udp::endpoint source;
    asio::ip::udp::endpoint destination;
    Bytes payload;
};

// Drives a stack by hand on one thread. Handlers record what comes out, and nothing runs in the
// background: posted work moves when a test polls io_, and a test that wants lwIP's timers to fire
// calls run_timers().
class NetStackTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Replaces the running stack by one with the given options. A fatal assertion here leaves just
    // this function, so tests that call it wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    // Flows and datagrams already recorded are kept.
    void start(NetStackOptions options) {
        // The old stack has to go before the new one is created, since a second stack in the same
        // process is refused.
        stack_.reset();
        // Lets a test set one option, such as the MTU, and still get a valid address.
        if (options.address.is_unspecified()) {
            options.address = asio::ip::address_v4(kStack);
        }
        NetStack::Handlers h;
        h.output = [this](std::span<const std::uint8_t> p) { out_.emplace_back(p.begin(), p.end()); };
        h.accept = [this](std::shared_ptr<TcpFlow> flow) { accepted_.push_back(std::move(flow)); };
        h.udp = [this](const asio::ip::udp::endpoint& s, const asio::ip::udp::endpoint& d,
                       std::span<const std::uint8_t> payload) {
            datagrams_.push_back({s, d, Bytes(payload.begin(), payload.end())});
        };
        std::string error;
        stack_ = NetStack::create(io_, options, std::move(h), error);
        ASSERT_NE(stack_, nullptr) << error;
        // Drops packets recorded while the old stack was torn down or the new one came up, so the
        // first sent() shows answers to the test's own input.
        out_.clear();
    }

    // Feeds one packet and runs what it made ready, without waiting for timers. When poll() finds
    // no work left it marks the context stopped, and a stopped context runs nothing more until
    // restart(). Tests that need several packets taken in before any posted work runs call input()
    // directly.
    void send(const Bytes& p) {
        stack_->input(p.data(), p.size());
        io_.poll();
        io_.restart();
    }

    // Everything the stack sent since the last call, each packet checked and taken apart.
    std::vector<Packet> sent() {
        std::vector<Packet> r;
        for (const auto& b : out_) {
            auto p = parse(b);
            // A packet that does not parse fails the test but not fatally, and it is missing from
            // the result, so a later count may come out short as well.
            EXPECT_TRUE(p.has_value()) << "malformed packet from the stack, " << b.size() << " bytes";
            if (p) {
                r.push_back(std::move(*p));
            }
        }
        // Taking the packets empties the record: a packet is seen by one call, and a check for
        // silence covers just the time since the previous call.
        out_.clear();
        return r;
    }

    // Moves the stack's timers on by a number of ticks with no real waiting, then runs the
    // handlers this made ready. Delayed acknowledgements, the end of TIME-WAIT and the ageing of
    // fragments are reached this way.
    void run_timers(int ticks) {
        stack_->run_timers_for_test(ticks);
        io_.poll();
        io_.restart();
    }

    // Declared first and therefore destroyed last: the stack and the recorded flows are built on
    // this context and must be gone before it is.
    asio::io_context io_;
    std::vector<Bytes> out_;
    // Holding the pointer matters: a flow whose last reference is dropped in the accept handler
    // gets closed, as FlowNotKeptIsClosed shows.
    std::vector<std::shared_ptr<TcpFlow>> accepted_;
    std::vector<Datagram> datagrams_;
    std::unique_ptr<NetStack> stack_;  // last, so it stops while the handlers' targets still exist
};

// The local program's side of one TCP connection.
struct Peer {
    std::uint32_t ip = kHost;
    std::uint16_t port = 40000;
    std::uint32_t dst = kFar;
    std::uint16_t dst_port = 443;
    std::uint32_t seq = 1000;  // next byte it sends
    std::uint32_t ack = 0;     // next byte it expects
    // The raw 16-bit field. After the handshake it stands for window << scale bytes, so the
    // defaults offer 65535 << 7 = 8388480, enough to keep the peer from being the limit. Tests
    // that want an exact small window set scale to 0.
    std::uint16_t window = 65535;
    unsigned scale = 7;  // of the window it offers
    // Shift for the window field in the stack's packets, learned from its SYN-ACK by connect().
    // Zero means the field is in plain bytes.
    unsigned stack_scale = 0;

    // Builds the opening SYN with eight bytes of options: the segment size, one byte of padding
    // and the window scale, which keeps the header a multiple of four bytes. An mss of 1460 is
    // 0x05B4 and goes out as 5, 180. Calling it again yields a SYN with the next sequence number,
    // not a repeat of the first.
    Bytes syn(std::uint16_t mss = 1460) {
        Tcp t{port,
              dst_port,
              seq,
              0,
              kSyn,
              window,
              {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss), 1, 3, 3,
               static_cast<std::uint8_t>(scale)},
              {}};
        // A SYN takes up one sequence number. The packet's fields already hold the old value, so
        // the SYN carries 1000 and the next segment starts at 1001.
        ++seq;
        return make_tcp(ip, dst, t);
    }
    // Builds the next in-order segment and moves seq past it, so each call stands for new data
    // even if the packet is then not fed in. ACK is set on each one; flags of 0 with no payload
    // make a bare acknowledgement and leave seq alone. To repeat or skip bytes, a test changes seq
    // itself.
    Bytes segment(std::uint8_t flags, const Bytes& payload = {}) {
        Tcp t{port, dst_port, seq, ack, static_cast<std::uint8_t>(flags | kAck), window, {}, payload};
        // Payload bytes and a FIN take up sequence numbers, PSH does not. From 1001, "hello, "
        // moves seq to 1008, "world" to 1013, and a FIN after them to 1014.
        seq += static_cast<std::uint32_t>(payload.size()) + ((flags & kFin) != 0 ? 1 : 0);
        return make_tcp(ip, dst, t);
    }
    // Matches the stack's direction, so the addresses and ports are compared crosswise: the
    // packet's source has to be the far end this peer talks to.
    bool is_ours(const Packet& p) const {
        return p.proto == kTcp && p.src == dst && p.dst == ip && p.source_port == dst_port &&
               p.destination_port == port;
    }
};

struct ReadResult {
    // Tells a read that is still waiting from one that finished with no bytes; both have empty
    // data.
    bool done = false;
    std::error_code ec;
    Bytes data;
};

// Starts one read and returns at once; the result fills in when io_ next runs the handler. The
// handler shares ownership of both the result and the buffer, so a read left pending at the end of
// a test still writes to live memory. One read may return fewer bytes than asked for.
std::shared_ptr<ReadResult> start_read(const std::shared_ptr<TcpFlow>& flow, std::size_t size) {
    auto r = std::make_shared<ReadResult>();
    auto buf = std::make_shared<Bytes>(size);
    flow->async_read_some(asio::buffer(*buf), [r, buf](std::error_code ec, std::size_t n) {
        r->done = true;
        r->ec = ec;
        r->data.assign(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
    });
    return r;
}

// Adds the two things most TCP tests need: a completed handshake and a peer that takes data as it
// comes.
class TcpTest : public NetStackTest {
protected:
    // Handshake of `peer`; returns the flow the stack handed out.
    std::shared_ptr<TcpFlow> connect(Peer& peer, std::uint16_t mss = 1460) {
        // Expects accepted_ and out_ to be empty on entry, because it counts exactly one answer
        // and one flow. It returns null on failure, as a fatal assertion cannot be used in a
        // function that returns a value, so callers check the result.
        send(peer.syn(mss));
        auto answers = sent();
        EXPECT_EQ(answers.size(), 1u);
        if (answers.size() != 1) {
            return nullptr;
        }
        const Packet& sa = answers[0];
        EXPECT_TRUE(peer.is_ours(sa));
        EXPECT_EQ(sa.flags, kSyn | kAck);
        // syn() has already moved seq past the SYN, so this holds the stack to acknowledging 1001
        // for a SYN sent at 1000.
        EXPECT_EQ(sa.ack, peer.seq);
        // The stack's SYN takes up a sequence number too, so its first data byte is one further
        // on.
        peer.ack = sa.seq + 1;
        peer.stack_scale = sa.window_scale.value_or(0);
        EXPECT_TRUE(accepted_.empty()) << "a flow before the handshake ended";
        // The bare ACK that completes the handshake. The flow may appear from here on, not at the
        // SYN, so half-open connections never reach the accept handler.
        send(peer.segment(0));
        EXPECT_EQ(accepted_.size(), 1u);
        if (accepted_.size() != 1) {
            return nullptr;
        }
        auto flow = accepted_.back();
        // Leaves the caller with the fixture's last reference and makes the list ready for the
        // next connect().
        accepted_.clear();
        return flow;
    }

    // Collects the payload the stack sends to `peer`, acknowledging it, until `want` bytes came.
    Bytes receive(Peer& peer, std::size_t want, int rounds = 1000) {
        // Each round takes what the stack has sent and answers it with a single cumulative
        // acknowledgement, which also tells the stack the peer's current window. The round limit
        // turns a stalled stack into a short result instead of an endless loop. The result can be
        // longer than `want`, since whole rounds are collected.
        Bytes got;
        for (int i = 0; i < rounds && got.size() < want; ++i) {
            bool any = false;
            for (const Packet& p : sent()) {
                if (!peer.is_ours(p) || p.payload.empty()) {
                    continue;
                }
                // Despite the message, this also catches a repeated segment. It is not fatal: the
                // bytes are appended anyway and ack moves on by their length.
                EXPECT_EQ(p.seq, peer.ack) << "out of order";
                got.insert(got.end(), p.payload.begin(), p.payload.end());
                peer.ack += static_cast<std::uint32_t>(p.payload.size());
                any = true;
            }
            if (any) {
                send(peer.segment(0));
            } else {
                // A silent round means the stack is waiting for time to pass, so one tick is run
                // to let timer-driven sending go on.
                run_timers(1);
            }
        }
        return got;
    }
};

TEST_F(TcpTest, HandshakeHandsOutTheFlowWithBothEnds) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->source(), asio::ip::tcp::endpoint(asio::ip::address_v4(kHost), 40000));
    EXPECT_EQ(flow->destination(), asio::ip::tcp::endpoint(asio::ip::address_v4(kFar), 443));
    EXPECT_TRUE(flow->is_open());
    // The two counts are kept apart because they can differ: a connection in TIME-WAIT still
    // counts as a TCP connection after its flow has been closed.
    EXPECT_EQ(stack_->open_flows(), 1u);
    EXPECT_EQ(stack_->tcp_connections(), 1u);
}

TEST_F(TcpTest, SegmentSizeFollowsTheMtu) {
    // The advertised size is the MTU less 40 bytes of IPv4 and TCP headers: 1500 gives 1460, 9000
    // gives 8960, 576 gives 536. What is sent is the smaller of that and the peer's offer, so an
    // MTU of 9000 with a peer at 1460 sends 1460, and an MTU of 576 with the same peer sends 536.
    struct Case {
        unsigned mtu;
        std::uint16_t peer_mss;
        std::uint16_t advertised;
        std::size_t largest_sent;
    };
    for (const Case c : {Case{1500, 1460, 1460, 1460}, Case{9000, 8960, 8960, 8960},
                         Case{9000, 1460, 8960, 1460}, Case{576, 1460, 536, 536}}) {
        SCOPED_TRACE("mtu " + std::to_string(c.mtu) + ", peer mss " + std::to_string(c.peer_mss));
        NetStackOptions o;
        o.mtu = c.mtu;
        ASSERT_NO_FATAL_FAILURE(start(o));
        out_.clear();
        Peer peer;
        send(peer.syn(c.peer_mss));
        auto sa = sent();
        ASSERT_EQ(sa.size(), 1u);
        ASSERT_TRUE(sa[0].mss.has_value());
        EXPECT_EQ(*sa[0].mss, c.advertised);
        peer.ack = sa[0].seq + 1;
        peer.stack_scale = sa[0].window_scale.value_or(0);
        send(peer.segment(0));
        ASSERT_EQ(accepted_.size(), 1u);
        auto flow = accepted_.back();
        accepted_.clear();
        // Far more than the largest segment in the table, so at least one full-sized segment has
        // to appear. The write may take just part of it, which is why the test asks for more than
        // zero bytes written.
        const Bytes data = pattern(40000);
        std::size_t written = 0;
        flow->async_write_some(asio::buffer(data), [&](std::error_code ec, std::size_t n) {
            EXPECT_FALSE(ec);
            written = n;
        });
        io_.poll();
        io_.restart();
        std::size_t largest = 0;
        for (const Packet& p : sent()) {
            // l4 is the TCP header with its payload, so 20 bytes of IPv4 header are added before
            // comparing with the MTU.
            EXPECT_LE(p.l4.size() + 20, c.mtu);
            largest = std::max(largest, p.payload.size());
        }
        EXPECT_GT(written, 0u);
        EXPECT_EQ(largest, c.largest_sent);
        // Ends the connection before the next pass replaces the stack.
        flow->abort();
    }
}

TEST_F(TcpTest, DataBothWays) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);

    // Both segments arrive before anything reads. The one read then returns them joined, because
    // TCP keeps no message boundaries.
    send(peer.segment(kPsh, text("hello, ")));
    send(peer.segment(kPsh, text("world")));
    auto r = start_read(flow, 100);
    io_.poll();
    ASSERT_TRUE(r->done);
    EXPECT_FALSE(r->ec);
    EXPECT_EQ(r->data, text("hello, world"));
    // An acknowledgement may be held back for a while, so one tick is run to bring it out. It has
    // to reach 1013, the 12 bytes sent after 1001.
    run_timers(1);
    bool acked = false;
    for (const Packet& p : sent()) {
        acked = acked || (peer.is_ours(p) && p.ack == peer.seq);
    }
    EXPECT_TRUE(acked) << "the stack did not acknowledge what was read";

    // A large write through asio::async_write, the peer acknowledging as it goes.
    const Bytes data = pattern(300000);
    bool written = false;
    // async_write repeats async_write_some until all bytes are taken, so it finishes only as
    // receive() acknowledges data and polls io_. Both `data` and `written` are captured by
    // reference and outlive that.
    asio::async_write(*flow, asio::buffer(data), [&](std::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, data.size());
        written = true;
    });
    const Bytes got = receive(peer, data.size());
    EXPECT_TRUE(written);
    EXPECT_EQ(got, data);
}

TEST_F(TcpTest, CoroutinesReadAndWrite) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    std::string echoed;
    // The coroutine holds its own reference to the flow, so the flow stays open for as long as the
    // echo runs.
    asio::co_spawn(
        io_,
        [flow, &echoed]() -> asio::awaitable<void> {
            std::array<char, 64> buf{};
            const std::size_t n = co_await flow->async_read_some(asio::buffer(buf), asio::use_awaitable);
            echoed.assign(buf.data(), n);
            co_await asio::async_write(*flow, asio::buffer(buf.data(), n), asio::use_awaitable);
        },
        asio::detached);
    // Runs the coroutine up to its first co_await, so the read is already waiting when "ping"
    // arrives. The send() below then resumes it, and `echoed` can be checked right after.
    io_.poll();
    io_.restart();
    send(peer.segment(kPsh, text("ping")));
    EXPECT_EQ(echoed, "ping");
    EXPECT_EQ(receive(peer, 4), text("ping"));
}

TEST_F(TcpTest, WindowClosesWhileUnreadAndReopensOnRead) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    // Send far more than the window without the flow reading: the stack takes only its window.
    const std::uint32_t first = peer.seq;
    std::uint32_t acked = first;
    std::uint32_t last_window = 0;
    // Offers 400 * 1460 = 584000 bytes, more than twice the 256 KiB the stack may hold, so the
    // window must close well before the loop ends.
    for (int i = 0; i < 400; ++i) {
        send(peer.segment(0, pattern(1460, static_cast<unsigned>(i))));
        run_timers(1);
        for (const Packet& p : sent()) {
            if (peer.is_ours(p)) {
                acked = p.ack;
                // The field has to be scaled up before it means bytes. The last packet of a round
                // wins, as it carries the newest window.
                last_window = std::uint32_t{p.window} << peer.stack_scale;
            }
        }
        peer.seq = acked;  // what was not taken would be sent again
    }
    // Unsigned subtraction, so the count would be right even if the sequence numbers wrapped in
    // between.
    const std::size_t accepted_bytes = acked - first;
    // Between 204800 and 263604 bytes: the window must be large enough to be useful, and it may be
    // overrun by at most one segment.
    EXPECT_GE(accepted_bytes, 200u * 1024);
    EXPECT_LE(accepted_bytes, 256u * 1024 + 1460);
    EXPECT_LT(last_window, 1460u);

    // Reading opens the window again, announced without being asked.
    std::size_t read = 0;
    // Each read has to complete at once, since all these bytes are already held by the stack. A
    // read that waits here would mean that acknowledged data was lost.
    while (read < accepted_bytes) {
        auto r = start_read(flow, 65536);
        io_.poll();
        io_.restart();
        ASSERT_TRUE(r->done);
        ASSERT_FALSE(r->ec);
        read += r->data.size();
    }
    EXPECT_EQ(read, accepted_bytes);
    // The program has sent nothing since the reads began, so a packet found here is the stack's
    // own window update. Without it a sender facing a closed window would have to probe.
    std::uint32_t window = 0;
    for (const Packet& p : sent()) {
        if (peer.is_ours(p)) {
            window = std::uint32_t{p.window} << peer.stack_scale;
        }
    }
    EXPECT_GE(window, 200u * 1024);
}

TEST_F(TcpTest, WriteWaitsForThePeersWindow) {
    Peer peer;
    // With a scale of 0 the field is the exact number of bytes, so the limit checked below is 4096
    // and not a multiple of it.
    peer.window = 4096;
    peer.scale = 0;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    // More than the send buffer, so the write cannot complete before the peer takes some.
    const Bytes data = pattern(3000000);
    bool written = false;
    asio::async_write(*flow, asio::buffer(data), [&](std::error_code ec, std::size_t) {
        EXPECT_FALSE(ec);
        written = true;
    });
    io_.poll();
    io_.restart();
    // Nothing has been acknowledged since the write began, so the sum of all payloads sent is what
    // is in flight.
    std::size_t in_flight = 0;
    for (const Packet& p : sent()) {
        in_flight += peer.is_ours(p) ? p.payload.size() : 0;
    }
    EXPECT_GT(in_flight, 0u);
    EXPECT_LE(in_flight, 4096u) << "more than the peer's window in flight";
    EXPECT_FALSE(written);
    // At most 4096 bytes fit in a window, so 3000000 bytes need at least 733 rounds, and silent
    // rounds come on top. The default of 1000 would leave little room.
    const Bytes got = receive(peer, data.size(), 20000);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(written);
}

// Segments taken in together (the adapter's batch) get one acknowledgement, once the batch is in;
// a duplicate goes out at once, after the one held back, so the program still sees the hole.
TEST_F(TcpTest, SegmentsTakenInTogetherAreAcknowledgedOnce) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    // Bypasses send(), which would poll after each packet and so end the batch. Acknowledgements
    // held for the end of a batch go out when io_ runs.
    auto input = [&](const Bytes& p) { stack_->input(p.data(), p.size()); };
    // Drains the record and also checks that these are pure acknowledgements, since the flow
    // writes nothing in this test.
    auto ours = [&] {
        std::vector<Packet> r;
        for (Packet& p : sent()) {
            if (peer.is_ours(p)) {
                EXPECT_TRUE(p.payload.empty());
                r.push_back(std::move(p));
            }
        }
        return r;
    };
    for (unsigned i = 0; i < 6; ++i) {
        input(peer.segment(0, pattern(1460, i)));
    }
    EXPECT_TRUE(ours().empty()) << "acknowledged before the batch was in";
    io_.poll();
    io_.restart();
    auto acks = ours();
    ASSERT_EQ(acks.size(), 1u);
    // One acknowledgement covers all six segments: 1001 + 6 * 1460 = 9761.
    EXPECT_EQ(acks[0].ack, peer.seq);

    input(peer.segment(0, pattern(1460, 6)));
    input(peer.segment(0, pattern(1460, 7)));
    // 9761 + 2 * 1460 = 12681. The segment after the gap starts at 14141, and the stack cannot
    // acknowledge beyond 12681 until the gap is filled.
    const std::uint32_t before_hole = peer.seq;
    peer.seq += 1460;  // lost on the way
    input(peer.segment(0, pattern(1460, 9)));
    acks = ours();
    // The first is the acknowledgement held for the two good segments, pushed out early; the
    // second is the duplicate that reports the gap. Both carry 12681. If they were merged into
    // one, the sender would see no duplicate at all.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].ack, before_hole);
    EXPECT_EQ(acks[1].ack, before_hole);
    io_.poll();
    io_.restart();
    // The held acknowledgement has already gone, so the end of the batch must not send it again.
    EXPECT_TRUE(ours().empty());
}

TEST_F(TcpTest, FinFromTheProgramEndsReadsAfterTheData) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    send(peer.segment(kPsh, text("last words")));
    send(peer.segment(kFin));
    // The FIN has already arrived by now, yet this read still succeeds with the data. The end of
    // the stream is reported by the next read, once the bytes are used up.
    auto r1 = start_read(flow, 100);
    io_.poll();
    io_.restart();
    ASSERT_TRUE(r1->done);
    EXPECT_EQ(r1->data, text("last words"));
    auto r2 = start_read(flow, 100);
    io_.poll();
    io_.restart();
    ASSERT_TRUE(r2->done);
    EXPECT_EQ(r2->ec, asio::error::eof);
    // Half-closed: writing still works, then our FIN; once acknowledged, the connection is gone.
    bool written = false;
    flow->async_write_some(asio::buffer(text("bye")),
                           [&](std::error_code ec, std::size_t n) { written = !ec && n == 3; });
    io_.poll();
    io_.restart();
    EXPECT_TRUE(written);
    EXPECT_EQ(receive(peer, 3), text("bye"));
    // The FIN goes out during this call; the loop below finds it without polling io_.
    flow->shutdown_send();
    bool fin = false;
    for (const Packet& p : sent()) {
        if (peer.is_ours(p) && (p.flags & kFin) != 0) {
            fin = true;
            peer.ack = p.seq + 1;
        }
    }
    ASSERT_TRUE(fin);
    // Acknowledges the stack's FIN. The program closed first here, so the stack's side passes no
    // TIME-WAIT and the connection is gone at once, with no ticks run.
    send(peer.segment(0));
    EXPECT_EQ(stack_->tcp_connections(), 0u);
    EXPECT_FALSE(flow->is_open());
    EXPECT_EQ(stack_->open_flows(), 0u);
}

TEST_F(TcpTest, ShutdownThenFinFromTheProgramThroughTimeWait) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    // Here the stack's side closes first, so it is the one that has to sit out TIME-WAIT after the
    // program's FIN. Receiving still works in between, which the "reply" segment checks.
    flow->shutdown_send();
    bool fin = false;
    for (const Packet& p : sent()) {
        if (peer.is_ours(p) && (p.flags & kFin) != 0) {
            fin = true;
            peer.ack = p.seq + 1;
        }
    }
    ASSERT_TRUE(fin);
    send(peer.segment(kPsh, text("reply")));
    send(peer.segment(kFin));
    auto r1 = start_read(flow, 100);
    io_.poll();
    io_.restart();
    ASSERT_TRUE(r1->done);
    EXPECT_EQ(r1->data, text("reply"));
    // TIME-WAIT ends and lwIP frees the pcb without calling back; the flow must not touch it.
    run_timers(2 * 2000 / 250 + 4);
    EXPECT_EQ(stack_->tcp_connections(), 0u);
    // Starts after the connection itself has been freed. The flow has to remember that the stream
    // ended in order and report eof, not a reset or a read that waits for good.
    auto r2 = start_read(flow, 100);
    io_.poll();
    io_.restart();
    ASSERT_TRUE(r2->done);
    EXPECT_EQ(r2->ec, asio::error::eof);
    flow->close();
    flow.reset();
    EXPECT_EQ(stack_->open_flows(), 0u);
}

TEST_F(TcpTest, FarOffSequenceNumbersAreDropped) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    out_.clear();
    // Half the sequence space away, with FIN and without: lwIP's window test would take them.
    for (std::uint32_t delta : {0x80000000u, 0x7fffffffu, 0x80000001u, 0x40000001u}) {
        for (std::uint8_t flags : {std::uint8_t{kAck | kFin}, std::uint8_t{kAck | kPsh}}) {
            // The subtraction wraps modulo 2^32: with peer.seq at 1001, a delta of 0x80000000
            // gives 0x800003E9. The segment is built by hand so that the peer's own seq stays
            // where it was.
            Tcp t{peer.port, peer.dst_port, peer.seq - delta, peer.ack, flags, 65535, {}, text("x")};
            send(make_tcp(peer.ip, peer.dst, t));
        }
    }
    // Eight segments, no answer to any of them, not even a duplicate acknowledgement.
    EXPECT_TRUE(out_.empty());
    EXPECT_TRUE(flow->is_open());
    auto r = start_read(flow, 10);
    io_.poll();
    EXPECT_FALSE(r->done) << "bytes or an end taken from a far-off segment";
    // An ordinary segment at the expected number is still taken, which shows that the stray ones
    // did not move the stack's receive position.
    send(peer.segment(kPsh, text("ok")));
    ASSERT_TRUE(r->done);
    EXPECT_EQ(r->data, text("ok"));
}

TEST_F(TcpTest, MssOptionAfterTheHandshakeIsIgnored) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    // A bare ACK carrying a segment size option of 64. It has no payload, so it takes up no
    // sequence numbers and the peer's counters stay right.
    Tcp late{peer.port, peer.dst_port, peer.seq, peer.ack, kAck, 65535, {2, 4, 0, 64}, {}};
    send(make_tcp(peer.ip, peer.dst, late));
    out_.clear();
    const Bytes data = pattern(6000);
    asio::async_write(*flow, asio::buffer(data), [](std::error_code, std::size_t) {});
    const Bytes got = receive(peer, data.size());
    EXPECT_EQ(got, data);
    std::size_t largest = 0;
    // receive() consumed the packets; send more and look at their sizes.
    asio::async_write(*flow, asio::buffer(data), [](std::error_code, std::size_t) {});
    io_.poll();
    io_.restart();
    for (const Packet& p : sent()) {
        largest = std::max(largest, p.payload.size());
    }
    // 6000 bytes are four segments of 1460 and one of 160. Had the late option been taken, nothing
    // above 64 bytes would appear.
    EXPECT_EQ(largest, 1460u);
}

TEST_F(TcpTest, TinyFirstWindowThenALargerOne) {
    // A SYN offering a one-byte window, then a window of 8: lwIP's segment sizing trips over the
    // segments it queued meanwhile; the stack must go on and deliver every byte.
    Peer peer;
    peer.window = 1;
    peer.scale = 0;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    const Bytes first = pattern(92, 3);
    flow->async_write_some(asio::buffer(first), [](std::error_code, std::size_t) {});
    io_.poll();
    io_.restart();
    peer.window = 8;
    // A bare acknowledgement that just raises the window; ack has not moved, as the peer has not
    // yet looked at what was sent. Those packets stay recorded for receive() to collect.
    send(peer.segment(0));
    const Bytes second = pattern(40, 4);
    bool written = false;
    asio::async_write(*flow, asio::buffer(second), [&](std::error_code ec, std::size_t) { written = !ec; });
    // Takes effect with the next segment the peer sends, which is the first acknowledgement inside
    // receive(). Until then the stack still sees the window of 8.
    peer.window = 65535;
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(receive(peer, expected.size(), 2000), expected);
    EXPECT_TRUE(written);
}

TEST_F(TcpTest, CloseSendsWrittenBytesThenFinAndTimeWaitEnds) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    const Bytes data = pattern(5000);
    flow->async_write_some(asio::buffer(data), [](std::error_code, std::size_t) {});
    io_.poll();
    io_.restart();
    flow->close();
    // The flow counts as closed at once, although the connection lives on to deliver the 5000
    // bytes and the FIN.
    EXPECT_FALSE(flow->is_open());
    Bytes got;
    bool fin = false;
    for (int round = 0; round < 100 && !fin; ++round) {
        for (const Packet& p : sent()) {
            ASSERT_TRUE(peer.is_ours(p));
            EXPECT_EQ(p.flags & kRst, 0);
            // Skips anything but the next expected segment, so a repeat does not put bytes into
            // `got` twice.
            if (p.seq != peer.ack) {
                continue;
            }
            got.insert(got.end(), p.payload.begin(), p.payload.end());
            peer.ack += static_cast<std::uint32_t>(p.payload.size());
            // The FIN may ride on the last data segment, so the payload is counted first and the
            // FIN's own sequence number after it.
            if ((p.flags & kFin) != 0) {
                fin = true;
                peer.ack += 1;
            }
        }
        // Once the FIN is seen no bare acknowledgement is sent. The peer's own FIN below carries
        // it.
        if (!fin) {
            send(peer.segment(0));
        }
    }
    EXPECT_EQ(got, data);
    ASSERT_TRUE(fin);
    send(peer.segment(kFin));
    EXPECT_EQ(stack_->tcp_connections(), 1u);  // TIME-WAIT
    // 2 * 2000 / 250 is 16 ticks, and 4 more give some slack, 20 in all. The connection is still
    // counted before them and gone after.
    run_timers(2 * 2000 / 250 + 4);
    EXPECT_EQ(stack_->tcp_connections(), 0u);
}

TEST_F(TcpTest, UnreadBytesDoNotTurnCloseIntoReset) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    send(peer.segment(kPsh, pattern(3000)));
    out_.clear();
    // lwIP's own close answers with a reset when received data has not been read. A reset could
    // make the program lose bytes it has yet to read, so the flow has to end with a FIN here all
    // the same.
    flow->close();
    bool fin = false;
    for (const Packet& p : sent()) {
        EXPECT_EQ(p.flags & kRst, 0);
        fin = fin || (p.flags & kFin) != 0;
    }
    EXPECT_TRUE(fin);
}

TEST_F(TcpTest, ResetFromTheProgramFailsPendingOperations) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    auto r = start_read(flow, 10);
    io_.poll();
    io_.restart();
    EXPECT_FALSE(r->done);
    // The reset carries exactly the next expected sequence number, so it is one the stack has to
    // accept. ACK is not set, hence the acknowledgement number of 0.
    Tcp rst{peer.port, peer.dst_port, peer.seq, 0, kRst, 0, {}, {}};
    send(make_tcp(peer.ip, peer.dst, rst));
    ASSERT_TRUE(r->done);
    EXPECT_EQ(r->ec, asio::error::connection_reset);
    EXPECT_FALSE(flow->is_open());
    // An operation started after the reset fails with the same error as the one that was pending,
    // so a caller learns the cause whichever comes first.
    std::error_code wec;
    flow->async_write_some(asio::buffer(text("x")), [&](std::error_code ec, std::size_t) { wec = ec; });
    io_.poll();
    EXPECT_EQ(wec, asio::error::connection_reset);
    EXPECT_EQ(stack_->tcp_connections(), 0u);
    // A reset is not answered, and the failed write must not put anything on the wire either.
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpTest, AbortSendsReset) {
    Peer peer;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    auto r = start_read(flow, 10);
    flow->abort();
    io_.poll();
    ASSERT_TRUE(r->done);
    // An end made on this side reads as operation_aborted, while a reset from the program reads as
    // connection_reset. Callers can tell the two apart.
    EXPECT_EQ(r->ec, asio::error::operation_aborted);
    auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(peer.is_ours(packets[0]));
    EXPECT_NE(packets[0].flags & kRst, 0);
    // The reset has to sit at the next byte the program expects, or the program's TCP could ignore
    // it and keep the connection.
    EXPECT_EQ(packets[0].seq, peer.ack);
    EXPECT_EQ(stack_->tcp_connections(), 0u);
}

// A read waiting on a program that speaks second, and a write waiting for room, are cancelled
// without touching the connection: nothing goes to the program, and no byte is lost or repeated.
TEST_F(TcpTest, CancelEndsWaitingOperationsAndKeepsTheFlowAndItsBytes) {
    Peer peer;
    peer.window = 4096;
    peer.scale = 0;
    auto flow = connect(peer);
    ASSERT_NE(flow, nullptr);
    auto waiting = start_read(flow, 100);
    io_.poll();
    io_.restart();
    ASSERT_FALSE(waiting->done);
    flow->cancel();
    io_.poll();
    io_.restart();
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->ec, asio::error::operation_aborted);
    EXPECT_TRUE(waiting->data.empty());
    EXPECT_TRUE(flow->is_open());
    // A few ticks give a side effect that depends on a timer the chance to show up before the
    // check for silence.
    run_timers(4);
    for (const Packet& p : sent()) {
        EXPECT_EQ(p.flags & (kRst | kFin), 0) << "the cancel reached the program";
    }
    // Bytes that come later, and bytes held while nothing waits across another cancel, all reach
    // the next reads in order.
    send(peer.segment(kPsh, text("late ")));
    // No read is waiting here, so the cancel has nothing to end. It must not discard the "late "
    // already held, nor leave a mark that would fail the next read.
    flow->cancel();
    send(peer.segment(kPsh, text("hello")));
    auto later = start_read(flow, 100);
    io_.poll();
    io_.restart();
    ASSERT_TRUE(later->done);
    EXPECT_FALSE(later->ec);
    EXPECT_EQ(later->data, text("late hello"));

    // The first write fills the send buffer; the second waits for room until cancelled.
    const Bytes data = pattern(3000000);
    std::size_t first = 0;
    // Completes with as many bytes as there is room for. That count, `first`, is the offset from
    // which the later writes go on.
    flow->async_write_some(asio::buffer(data), [&](std::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        first = n;
    });
    io_.poll();
    io_.restart();
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, data.size());
    bool cancelled = false;
    flow->async_write_some(asio::buffer(data.data() + first, data.size() - first),
                           [&](std::error_code ec, std::size_t n) {
                               EXPECT_EQ(ec, asio::error::operation_aborted);
                               // Zero bytes means none of this write was queued. That is what lets
                               // the caller start again from the same offset without sending
                               // anything twice.
                               EXPECT_EQ(n, 0u);
                               cancelled = true;
                           });
    io_.poll();
    io_.restart();
    ASSERT_FALSE(cancelled);
    flow->cancel();
    io_.poll();
    io_.restart();
    ASSERT_TRUE(cancelled);
    bool rest = false;
    // Repeats the cancelled write from the same offset. Comparing the whole stream with `data`
    // would show a byte that the cancelled write had queued after all, or one that was skipped.
    asio::async_write(*flow, asio::buffer(data.data() + first, data.size() - first),
                      [&](std::error_code ec, std::size_t) {
                          EXPECT_FALSE(ec);
                          rest = true;
                      });
    EXPECT_EQ(receive(peer, data.size(), 20000), data);
    EXPECT_TRUE(rest);
    EXPECT_TRUE(flow->is_open());
}

TEST_F(TcpTest, FlowNotKeptIsClosed) {
    accepted_.clear();
    NetStack::Handlers h;
    // A handler that drops every flow.
    stack_.reset();
    h.output = [this](std::span<const std::uint8_t> p) { out_.emplace_back(p.begin(), p.end()); };
    // The handler's parameter is the last reference to the flow, so it is destroyed on return. The
    // connection must not be left open with nobody to serve it: the program gets a FIN.
    h.accept = [](std::shared_ptr<TcpFlow>) {};
    std::string error;
    NetStackOptions o;
    o.address = asio::ip::address_v4(kStack);
    stack_ = NetStack::create(io_, o, std::move(h), error);
    ASSERT_NE(stack_, nullptr) << error;
    Peer peer;
    send(peer.syn());
    auto sa = sent();
    ASSERT_EQ(sa.size(), 1u);
    peer.ack = sa[0].seq + 1;
    send(peer.segment(0));
    bool fin = false;
    for (const Packet& p : sent()) {
        fin = fin || (peer.is_ours(p) && (p.flags & kFin) != 0);
    }
    EXPECT_TRUE(fin);
}

TEST_F(TcpTest, StrayAckGetsResetAndOpensNothing) {
    Tcp t{40000, 80, 5000, 777, kAck, 65535, {}, text("data")};
    send(make_tcp(kHost, kFar, t));
    auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_NE(packets[0].flags & kRst, 0);
    // A reset for a segment that belongs to no connection takes its sequence number from that
    // segment's acknowledgement number, so that the sender accepts it.
    EXPECT_EQ(packets[0].seq, 777u);
    EXPECT_TRUE(accepted_.empty());
    EXPECT_EQ(stack_->tcp_connections(), 0u);
}

TEST_F(TcpTest, ManyFlowsEchoAndClose) {
    constexpr int kFlows = 300;
    std::vector<Peer> peers(kFlows);
    std::vector<std::shared_ptr<TcpFlow>> flows;
    for (int i = 0; i < kFlows; ++i) {
        peers[i].port = static_cast<std::uint16_t>(20000 + i);
        peers[i].ip = kHost;
        peers[i].dst = ipv4(10, 1, static_cast<unsigned>(i / 250), static_cast<unsigned>(1 + i % 250));
        peers[i].dst_port = static_cast<std::uint16_t>(1 + i);
        auto flow = connect(peers[i]);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->destination().port(), 1 + i);
        flows.push_back(flow);
    }
    EXPECT_EQ(stack_->open_flows(), static_cast<std::size_t>(kFlows));
    // Every flow echoes what it reads, interleaved across flows.
    std::map<std::uint16_t, Bytes> echoed;
    for (int i = 0; i < kFlows; ++i) {
        send(peers[i].segment(kPsh, text("flow " + std::to_string(i))));
    }
    for (int i = 0; i < kFlows; ++i) {
        auto r = start_read(flows[i], 64);
        io_.poll();
        io_.restart();
        ASSERT_TRUE(r->done);
        ASSERT_EQ(r->data, text("flow " + std::to_string(i)));
        // The write may finish after this pass of the loop, so the handler owns the buffer and
        // keeps it alive until then.
        auto copy = std::make_shared<Bytes>(r->data);
        asio::async_write(*flows[i], asio::buffer(*copy),
                          [copy](std::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
    }
    io_.poll();
    io_.restart();
    for (const Packet& p : sent()) {
        if (!p.payload.empty()) {
            echoed[p.destination_port].insert(echoed[p.destination_port].end(), p.payload.begin(),
                                              p.payload.end());
        }
    }
    for (int i = 0; i < kFlows; ++i) {
        EXPECT_EQ(echoed[peers[i].port], text("flow " + std::to_string(i)));
    }
    // An abort frees the connection at once with no TIME-WAIT, so both counts fall to zero without
    // running timers.
    for (int i = 0; i < kFlows; ++i) {
        flows[i]->abort();
    }
    EXPECT_EQ(stack_->tcp_connections(), 0u);
    EXPECT_EQ(stack_->open_flows(), 0u);
}

TEST_F(TcpTest, ConnectionLimitLeavesSynsUnanswered) {
    NetStackOptions o;
    o.max_tcp_connections = 8;
    ASSERT_NO_FATAL_FAILURE(start(o));
    std::vector<Peer> peers(10);
    for (int i = 0; i < 10; ++i) {
        peers[i].port = static_cast<std::uint16_t>(30000 + i);
        send(peers[i].syn());
    }
    std::size_t answered = 0;
    for (const Packet& p : sent()) {
        // A connection counts towards the limit from its SYN on. The last two of the ten get no
        // answer, not even a reset.
        answered += p.flags == (kSyn | kAck) ? 1 : 0;
    }
    EXPECT_EQ(answered, 8u);
    EXPECT_EQ(stack_->tcp_connections(), 8u);
    // A connection in TIME-WAIT makes room for a new one.
    ASSERT_NO_FATAL_FAILURE(start(o));
    Peer first;
    auto flow = connect(first);
    ASSERT_NE(flow, nullptr);
    flow->close();
    for (const Packet& p : sent()) {
        if ((p.flags & kFin) != 0) {
            first.ack = p.seq + 1;
        }
    }
    // Acknowledges the stack's FIN and sends the peer's own, which puts this connection into
    // TIME-WAIT.
    send(first.segment(kFin));
    for (int i = 0; i < 7; ++i) {
        peers[i].port = static_cast<std::uint16_t>(31000 + i);
        send(peers[i].syn());
    }
    // One connection in TIME-WAIT and seven in their handshake fill the limit of 8.
    EXPECT_EQ(stack_->tcp_connections(), 8u);
    out_.clear();
    peers[8].port = 32000;
    send(peers[8].syn());
    auto answers = sent();
    // The stack is full, yet this SYN is answered, because the connection in TIME-WAIT gives way
    // to it.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].flags, kSyn | kAck);
}

TEST_F(TcpTest, StopResetsEveryFlowAndFreesEverything) {
    std::vector<Peer> peers(3);
    std::vector<std::shared_ptr<TcpFlow>> flows;
    for (int i = 0; i < 3; ++i) {
        peers[i].port = static_cast<std::uint16_t>(41000 + i);
        flows.push_back(connect(peers[i]));
        ASSERT_NE(flows.back(), nullptr);
    }
    // Flow 0 holds bytes unread, flow 1 waits in a read, flow 2 is closing with bytes unacknowledged;
    // one more connection is in its handshake, and a fragment waits for the rest of its datagram.
    send(peers[0].segment(kPsh, pattern(2000)));
    auto read = start_read(flows[1], 10);
    // The peer acknowledges none of this, so the close of flow 2 cannot finish and the connection
    // is still alive when stop() is called.
    const Bytes unsent = pattern(20000);
    flows[2]->async_write_some(asio::buffer(unsent), [](std::error_code, std::size_t) {});
    io_.poll();
    io_.restart();
    flows[2]->close();
    Peer half;
    half.port = 42000;
    send(half.syn());
    // The more-fragments flag promises a rest that does not come, so the stack is holding a
    // partial datagram at the stop.
    const Bytes frag = make_ipv4(kUdp, kHost, kFar, pattern(64), kMoreFragments, 99);
    send(frag);
    out_.clear();

    stack_->stop();
    io_.poll();
    std::size_t resets = 0;
    for (const Packet& p : sent()) {
        resets += (p.flags & kRst) != 0 ? 1 : 0;
    }
    EXPECT_EQ(resets, 4u);  // two open flows, the closing one, the one in handshake
    ASSERT_TRUE(read->done);
    EXPECT_EQ(read->ec, asio::error::operation_aborted);
    EXPECT_FALSE(flows[0]->is_open());
    EXPECT_FALSE(flows[1]->is_open());
    EXPECT_EQ(stack_->open_flows(), 0u);
    EXPECT_EQ(stack_->tcp_connections(), 0u);
    // Calls after stop fail plainly and touch nothing.
    send(peers[0].segment(kPsh, text("late")));
    // Not even a reset goes out, although a segment for an unknown connection would get one from a
    // running stack.
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(stack_->send_udp(asio::ip::udp::endpoint(asio::ip::address_v4(kFar), 53),
                               asio::ip::udp::endpoint(asio::ip::address_v4(kHost), 5353), text("x")),
              asio::error::shut_down);
    std::error_code wec;
    flows[0]->async_write_some(asio::buffer(text("x")), [&](std::error_code ec, std::size_t) { wec = ec; });
    io_.poll();
    io_.restart();
    // The test asks that the write fails, not with which error.
    EXPECT_TRUE(wec);
    // A new stack can start once this one has stopped, and works.
    ASSERT_NO_FATAL_FAILURE(start({}));
    Peer again;
    EXPECT_NE(connect(again), nullptr);
}

TEST_F(NetStackTest, OneStackPerProcessAndOptionsChecked) {
    std::string error;
    NetStackOptions o;
    o.address = asio::ip::address_v4(kStack);
    // The fixture's own stack is still running, so even good options are refused.
    EXPECT_EQ(NetStack::create(io_, o, {}, error), nullptr);
    EXPECT_NE(error.find("another"), std::string::npos) << error;
    // With the running stack gone, the failures below must come from the options and not from the
    // limit of one.
    stack_.reset();
    struct Case {
        unsigned mtu;
        unsigned prefix;
        std::uint32_t address;
    };
    // Each case breaks one option and leaves the others valid: an MTU one below 576 or one above
    // 65535, a prefix longer than 32 bits, then a loopback, an unspecified and a multicast
    // address.
    for (const Case c :
         {Case{575, 30, kStack}, Case{65536, 30, kStack}, Case{1500, 33, kStack},
          Case{1500, 30, ipv4(127, 0, 0, 1)}, Case{1500, 30, 0}, Case{1500, 30, ipv4(224, 0, 0, 9)}}) {
        error.clear();
        o.mtu = c.mtu;
        o.prefix_length = c.prefix;
        o.address = asio::ip::address_v4(c.address);
        EXPECT_EQ(NetStack::create(io_, o, {}, error), nullptr) << c.mtu << " " << c.prefix;
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(NetStackTest, StartsWhateverLwipsRandomFirstPortIs) {
    // lwIP draws its first local port from rand() when it starts; 65535 used to make the next port
    // wrap to 0 and the stack fail to start. Seed rand() so that lwIP draws exactly that.
    stack_.reset();
    unsigned seed = 0;
    for (;; ++seed) {
        std::srand(seed);
        // lwIP keeps the low 14 bits of the draw and adds them to 0xC000, so 0x3FFF gives 49152 +
        // 16383 = 65535, the last port there is.
        if ((std::rand() & 0x3fff) == 0x3fff) {
            break;
        }
    }
    // The search used up the draw it was looking for, so the generator is seeded again to make it
    // the next one. No other rand() call may come between here and the start.
    std::srand(seed);
    ASSERT_NO_FATAL_FAILURE(start({}));
    Peer peer;
    send(peer.syn());
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].flags, kSyn | kAck);
}

// --- UDP ----------------------------------------------------------------------------------------

TEST_F(NetStackTest, UdpRoundTrip) {
    send(make_udp(kHost, 5353, ipv4(172, 19, 0, 2), 53, text("query")));
    // The last argument leaves the checksum out. UDP over IPv4 allows that, with a zero in the
    // field, so the datagram has to be delivered.
    send(make_udp(kHost, 6000, kFar, 443, text("no checksum"), false));
    ASSERT_EQ(datagrams_.size(), 2u);
    EXPECT_EQ(datagrams_[0].source, asio::ip::udp::endpoint(asio::ip::address_v4(kHost), 5353));
    EXPECT_EQ(datagrams_[0].destination, asio::ip::udp::endpoint(asio::ip::address_v4(kStack), 53));
    EXPECT_EQ(datagrams_[0].payload, text("query"));
    EXPECT_EQ(datagrams_[1].payload, text("no checksum"));
    EXPECT_TRUE(sent().empty()) << "UDP is not answered on its own";

    // The answer swaps the two ends: what the program addressed becomes the source, so the program
    // sees the reply come from where it asked. A false error code means success.
    ASSERT_FALSE(stack_->send_udp(datagrams_[0].destination, datagrams_[0].source, text("answer")));
    auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].proto, kUdp);
    EXPECT_EQ(packets[0].src, kStack);
    EXPECT_EQ(packets[0].dst, kHost);
    EXPECT_EQ(packets[0].source_port, 53);
    EXPECT_EQ(packets[0].destination_port, 5353);
    // Bytes 6 and 7 of the UDP header hold the checksum, and zero there would mean that none was
    // computed.
    EXPECT_NE(get16(packets[0].l4, 6), 0) << "checksum left out";
    EXPECT_EQ(packets[0].payload, text("answer"));
    // An empty datagram both ways.
    ASSERT_FALSE(stack_->send_udp(datagrams_[1].destination, datagrams_[1].source, {}));
    packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].payload.empty());
}

TEST_F(NetStackTest, UdpFragmentsBothWays) {
    // In: three fragments, out of order, put back together into one datagram.
    const Bytes payload = pattern(3000);
    const Bytes segment = make_udp_segment(kHost, 7000, kFar, 9999, payload);
    // The segment is 3008 bytes with its UDP header, cut into pieces of 1480, 1480 and 48.
    // Fragment offsets count units of 8 bytes, so each cut has to be a multiple of 8: the offsets
    // become 0, 185 and 370.
    const std::array<std::size_t, 4> cuts{0, 1480, 2960, segment.size()};
    std::vector<Bytes> fragments;
    for (int i = 0; i < 3; ++i) {
        std::span<const std::uint8_t> piece(segment.data() + cuts[i], cuts[i + 1] - cuts[i]);
        const auto offset = static_cast<std::uint16_t>(cuts[i] / 8);
        fragments.push_back(make_ipv4(kUdp, kHost, kFar, piece,
                                      static_cast<std::uint16_t>(offset | (i < 2 ? kMoreFragments : 0)), 77));
    }
    // The last piece comes first, so the stack learns the full length before it has the start.
    // Nothing may be delivered until the middle piece closes the gap.
    send(fragments[2]);
    send(fragments[0]);
    EXPECT_TRUE(datagrams_.empty());
    send(fragments[1]);
    ASSERT_EQ(datagrams_.size(), 1u);
    EXPECT_EQ(datagrams_[0].payload, payload);
    EXPECT_EQ(datagrams_[0].destination.port(), 9999);

    // Out: an answer longer than the MTU leaves in fragments that fit it.
    const Bytes answer = pattern(4000, 7);
    ASSERT_FALSE(stack_->send_udp(datagrams_[0].destination, datagrams_[0].source, answer));
    auto packets = sent();
    // 4000 bytes and the 8-byte header make 4008, sent as 1480, 1480 and 1048.
    ASSERT_EQ(packets.size(), 3u);
    Bytes joined;
    for (const Packet& p : packets) {
        EXPECT_LE(p.l4.size() + 20, 1500u);
        // The low 13 bits of the field are the offset in units of 8 bytes. Matching it against the
        // bytes joined so far shows that the pieces come in order, without gap or overlap.
        EXPECT_EQ(static_cast<std::size_t>(p.fragment & 0x1fff) * 8, joined.size());
        joined.insert(joined.end(), p.l4.begin(), p.l4.end());
    }
    EXPECT_NE(packets[0].fragment & kMoreFragments, 0);
    EXPECT_EQ(packets[2].fragment & kMoreFragments, 0);
    ASSERT_EQ(joined.size(), answer.size() + 8);
    // The checksum covers the whole datagram, so it is checked on the joined bytes. Summed with
    // its own field included, a correct one comes out as 0.
    EXPECT_EQ(transport_checksum(kUdp, kFar, kHost, joined), 0);
    EXPECT_EQ(Bytes(joined.begin() + 8, joined.end()), answer);
}

TEST_F(NetStackTest, LargestDatagramBothWays) {
    // 65507 bytes, the most a UDP datagram over IPv4 holds, in fragments both ways.
    const Bytes payload = pattern(65507, 9);
    const Bytes segment = make_udp_segment(kHost, 7001, kFar, 9998, payload);
    for (std::size_t at = 0; at < segment.size(); at += 1480) {
        const std::size_t n = std::min<std::size_t>(1480, segment.size() - at);
        const bool more = at + n < segment.size();
        send(make_ipv4(kUdp, kHost, kFar, std::span(segment).subspan(at, n),
                       static_cast<std::uint16_t>(at / 8 | (more ? kMoreFragments : 0)), 78));
    }
    ASSERT_EQ(datagrams_.size(), 1u);
    EXPECT_EQ(datagrams_[0].payload, payload);
    ASSERT_FALSE(stack_->send_udp(datagrams_[0].destination, datagrams_[0].source, payload));
    Bytes joined;
    for (const Packet& p : sent()) {
        EXPECT_EQ(static_cast<std::size_t>(p.fragment & 0x1fff) * 8, joined.size());
        joined.insert(joined.end(), p.l4.begin(), p.l4.end());
    }
    ASSERT_EQ(joined.size(), payload.size() + 8);
    EXPECT_EQ(Bytes(joined.begin() + 8, joined.end()), payload);
    // And unfragmented, as one 65535-byte packet.
    send(make_udp(kHost, 7002, kFar, 9997, payload));
    ASSERT_EQ(datagrams_.size(), 2u);
    EXPECT_EQ(datagrams_[1].payload, payload);
}

TEST_F(NetStackTest, SendUdpRefusesWhatCannotBeSent) {
    const asio::ip::udp::endpoint remote(asio::ip::address_v4(kFar), 53);
    const asio::ip::udp::endpoint program(asio::ip::address_v4(kHost), 5000);
    // Three refusals in turn: a destination port of 0, an IPv6 destination, and a payload one byte
    // over the 65507 that fit. Each returns an error and sends nothing.
    EXPECT_EQ(stack_->send_udp(remote, asio::ip::udp::endpoint(asio::ip::address_v4(kHost), 0), text("x")),
              asio::error::invalid_argument);
    EXPECT_EQ(
        stack_->send_udp(remote, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 5000), text("x")),
        asio::error::invalid_argument);
    EXPECT_EQ(stack_->send_udp(remote, program, pattern(65508)), asio::error::message_size);
    EXPECT_TRUE(sent().empty());
}

// --- ICMP and hostile packets -----------------------------------------------------------------

TEST_F(NetStackTest, PingsOnlyItsOwnAddress) {
    // An ICMP echo request: type 8, code 0, a zero checksum, an identifier, a sequence number and
    // four bytes of data. The checksum field must be zero while the sum is taken, and the result
    // is then stored at offset 2.
    Bytes echo{8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    put16(echo, 2, fold(sum16(echo)));
    send(make_ipv4(kIcmp, kHost, kStack, echo));
    auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].proto, kIcmp);
    EXPECT_EQ(packets[0].src, kStack);
    EXPECT_EQ(packets[0].l4[0], 0);  // echo reply
    // TCP to kFar is answered as if the stack were that host, but a ping is not.
    send(make_ipv4(kIcmp, kHost, kFar, echo));
    EXPECT_TRUE(sent().empty());
}

TEST_F(NetStackTest, BrokenAndHostilePacketsAreDroppedWithoutHarm) {
    const Bytes syn = make_tcp(kHost, kFar, Tcp{40000, 80, 1, 0, kSyn, 65535, {}, {}});
    const Bytes udp = make_udp(kHost, 5000, kFar, 53, text("dns"));
    // Changes one byte in a copy and leaves the checksums as they were. The checksum cases depend
    // on that; cases aimed at another header field go through reheader as well.
    auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
        p[at] = v;
        return p;
    };
    // Without this a packet with an edited header would be dropped for its checksum, and the check
    // the case is meant for would not be reached. It sums the first 20 bytes, so the packet must
    // be at least that long.
    auto reheader = [](Bytes p) {  // recomputes the IP header checksum after an edit
        put16(p, 10, 0);
        put16(p, 10, fold(sum16(std::span<const std::uint8_t>(p).first(20))));
        return p;
    };
    auto resize = [](Bytes p, std::size_t n) {
        p.resize(n);
        return p;
    };
    // Offset 2 is the IPv4 total length. One copy claims 19 bytes, less than the header itself,
    // and the other claims one byte more than is there.
    Bytes total_short = syn;
    put16(total_short, 2, 19);
    Bytes total_long = syn;
    put16(total_long, 2, static_cast<std::uint16_t>(syn.size() + 1));
    // Offset 24 is the UDP length: 20 bytes of IPv4 header and 4 into the UDP header. 200 runs
    // past the packet, and 4 is less than the 8-byte header.
    Bytes udp_long = udp;
    put16(udp_long, 24, 200);
    Bytes udp_tiny = udp;
    put16(udp_tiny, 24, 4);
    Bytes tcp_offset = syn;
    tcp_offset[32] = 0xf0;  // data offset 60 bytes, beyond the segment
    // Each entry is a packet that must vanish without an answer. First bytes 0x44 and 0x4f claim
    // headers of 4 and 15 words, 16 and 60 bytes, where 20 is the least allowed and the packet has
    // 40. The lone tail has an offset field of 100, so it starts 800 bytes into a datagram whose
    // beginning does not come.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"19 bytes", resize(syn, 19)},
        {"IPv6", with(syn, 0, 0x60)},
        {"header length 16", reheader(with(syn, 0, 0x44))},
        {"header length beyond the packet", reheader(with(resize(syn, 40), 0, 0x4f))},
        {"total length below the header", reheader(total_short)},
        {"total length beyond the data", reheader(total_long)},
        {"truncated TCP header", reheader([&] {
             Bytes p = resize(syn, 30);
             // The total length is set to match the cut, so the packet passes as 20 bytes of IPv4
             // header and 10 of TCP, and the TCP length check is the one that has to catch it.
             put16(p, 2, 30);
             return p;
         }())},
        {"IP checksum", with(syn, 10, static_cast<std::uint8_t>(syn[10] ^ 1))},
        {"TCP checksum", with(syn, 36, static_cast<std::uint8_t>(syn[36] ^ 1))},
        {"TCP data offset beyond the segment", tcp_offset},
        {"UDP checksum", with(udp, 26, static_cast<std::uint8_t>(udp[26] ^ 1))},
        {"UDP length beyond the packet", udp_long},
        {"UDP length below its header", udp_tiny},
        {"TCP to port 0", make_tcp(kHost, kFar, Tcp{40000, 0, 1, 0, kSyn, 65535, {}, {}})},
        {"TCP from port 0", make_tcp(kHost, kFar, Tcp{0, 80, 1, 0, kSyn, 65535, {}, {}})},
        {"UDP to port 0", make_udp(kHost, 5000, kFar, 0, text("x"))},
        {"source loopback", make_tcp(ipv4(127, 0, 0, 1), kFar, Tcp{40000, 80, 1, 0, kSyn, 65535, {}, {}})},
        {"source 0.0.0.0", make_udp(0, 68, kFar, 67, text("x"))},
        {"source multicast", make_udp(ipv4(224, 0, 0, 251), 5353, kFar, 5353, text("x"))},
        {"source broadcast", make_udp(ipv4(255, 255, 255, 255), 5000, kFar, 53, text("x"))},
        {"to multicast", make_udp(kHost, 5353, ipv4(224, 0, 0, 251), 5353, text("x"))},
        {"to broadcast", make_udp(kHost, 68, ipv4(255, 255, 255, 255), 67, text("x"))},
        {"to the subnet broadcast", make_udp(kHost, 137, ipv4(172, 19, 0, 3), 137, text("x"))},
        {"to loopback", make_tcp(kHost, ipv4(127, 0, 0, 1), Tcp{40000, 80, 1, 0, kSyn, 65535, {}, {}})},
        {"source equals destination", make_tcp(kFar, kFar, Tcp{80, 80, 1, 0, kSyn, 65535, {}, {}})},
        {"unknown protocol", make_ipv4(47, kHost, kFar, pattern(40))},
        {"TCP in fragments", make_ipv4(kTcp, kHost, kFar, std::span(syn).subspan(20), kMoreFragments)},
        {"SYN with RST", make_tcp(kHost, kFar, Tcp{40000, 80, 1, 0, kSyn | kRst, 65535, {}, {}})},
        {"RST alone", make_tcp(kHost, kFar, Tcp{40000, 80, 1, 0, kRst, 65535, {}, {}})},
        {"lone fragment tail", make_ipv4(kUdp, kHost, kFar, pattern(100), 100, 5)},
    };
    for (const auto& [name, packet] : cases) {
        SCOPED_TRACE(name);
        stack_->input(packet.data(), packet.size());
        io_.poll();
        io_.restart();
        EXPECT_TRUE(out_.empty());
        // Keeps one failing case from failing those after it.
        out_.clear();
        EXPECT_TRUE(accepted_.empty());
        EXPECT_TRUE(datagrams_.empty());
        EXPECT_EQ(stack_->tcp_connections(), 0u);
    }
    // Every prefix of a valid SYN and datagram, and random bytes, fed as well.
    for (unsigned seed = 0; seed < 500; ++seed) {
        // SYNs whose options are garbage: lwIP reads past none of them and takes the default MSS.
        Bytes options = pattern(4 * (1 + seed % 10), seed);
        // The garbage runs from 4 to 40 bytes, 40 being the most a TCP header can hold. Each seed
        // has its own source port, so the SYNs are separate connections.
        const Bytes p = make_tcp(
            kHost, kFar, Tcp{static_cast<std::uint16_t>(1000 + seed), 80, 1, 0, kSyn, 65535, options, {}});
        stack_->input(p.data(), p.size());
    }
    // Gets rid of the connections those SYNs opened, so the checks below begin from an empty
    // stack.
    stack_->stop();
    ASSERT_NO_FATAL_FAILURE(start({}));
    for (const Bytes* p : {&syn, &udp}) {
        // Stops one byte short of the full length, so the valid packet itself is not fed and
        // nothing may be accepted or delivered.
        for (std::size_t n = 0; n < p->size(); ++n) {
            stack_->input(p->data(), n);
        }
    }
    for (unsigned seed = 0; seed < 2000; ++seed) {
        Bytes junk = pattern(20 + seed % 200, seed);
        // Marks the junk as IPv4 with a 20-byte header, so it is not turned away at the first byte
        // and gets to the later checks.
        junk[0] = 0x45;
        stack_->input(junk.data(), junk.size());
    }
    io_.poll();
    io_.restart();
    EXPECT_TRUE(accepted_.empty());
    EXPECT_TRUE(datagrams_.empty());
    out_.clear();
    // The stack still works.
    Peer peer;
    send(peer.syn());
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].flags, kSyn | kAck);
}

TEST_F(NetStackTest, SegmentEndingInAnOptionKindIsReadWithinBounds) {
    // lwIP reads the length byte of the last option before it checks the bounds; under ASan a read
    // past the packet would fail this test. 48 bytes in all, so no alignment padding hides it.
    for (std::uint8_t kind : {2, 3, 4, 8, 30}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Seven bytes of padding are followed by an option kind in the very last byte, with no
        // length after it. 20 + 20 + 8 bytes make the 48.
        const Bytes syn = make_tcp(kHost, kFar,
                                   Tcp{static_cast<std::uint16_t>(50000 + kind),
                                       80,
                                       1,
                                       0,
                                       kSyn,
                                       65535,
                                       {1, 1, 1, 1, 1, 1, 1, kind},
                                       {}});
        send(syn);
        auto answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].flags, kSyn | kAck);
        // The same options again on the ACK, so the established connection's segments are parsed
        // with them too. The SYN at 1 took one number, so this one is at 2. The flow still has to
        // be handed out.
        const Bytes ack = make_tcp(kHost, kFar,
                                   Tcp{static_cast<std::uint16_t>(50000 + kind),
                                       80,
                                       2,
                                       answers[0].seq + 1,
                                       kAck,
                                       65535,
                                       {1, 1, 1, 1, 1, 1, 1, kind},
                                       {}});
        send(ack);
        ASSERT_EQ(accepted_.size(), 1u);
        accepted_.back()->abort();
        accepted_.clear();
        out_.clear();
    }
}

TEST_F(NetStackTest, SynFloodStaysWithinTheLimitAndStopFreesIt) {
    NetStackOptions o;
    o.max_tcp_connections = 64;
    ASSERT_NO_FATAL_FAILURE(start(o));
    for (unsigned i = 0; i < 5000; ++i) {
        const Bytes syn = make_tcp(ipv4(10, 0, i / 250, 1 + i % 250), kFar,
                                   Tcp{static_cast<std::uint16_t>(1024 + i), 443, i, 0, kSyn, 65535, {}, {}});
        stack_->input(syn.data(), syn.size());
    }
    // Only the first 64 can be held, though none completes its handshake, and stop() has to free
    // those half-open ones as well.
    EXPECT_EQ(stack_->tcp_connections(), 64u);
    out_.clear();
    stack_->stop();
    EXPECT_EQ(stack_->tcp_connections(), 0u);
}

TEST_F(NetStackTest, FragmentFloodIsBounded) {
    // Fragments of thousands of datagrams that never complete: memory stays bounded and they age out.
    for (unsigned i = 0; i < 20000; ++i) {
        // The identifiers run from 0 to 19999, so each fragment starts a datagram of its own,
        // about 20 MB of payload in all. 1000 bytes is a multiple of 8, as a fragment with more to
        // follow must be.
        const Bytes f =
            make_ipv4(kUdp, kHost, kFar, pattern(1000, i), kMoreFragments, static_cast<std::uint16_t>(i));
        stack_->input(f.data(), f.size());
    }
    // 24 ticks, enough for what is left of the partial datagrams to age out.
    run_timers(4 * 6);
    // A complete datagram still gets through.
    send(make_udp(kHost, 5000, kFar, 53, text("after")));
    // Exactly one: none of the partial datagrams was delivered, and they leave the stack able to
    // take in new traffic.
    ASSERT_EQ(datagrams_.size(), 1u);
    EXPECT_EQ(datagrams_[0].payload, text("after"));
}

}  // namespace
