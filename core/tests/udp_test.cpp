// The datagram sessions of the tun inbound, driven directly on a test io_context with outbounds
// that the test opens, answers and fails at will.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "core_support.h"
#include "udp.h"

namespace {

using namespace std::chrono_literals;
using kcore::awaitable;
using kcore::nothrow_awaitable;
using udp = asio::ip::udp;

// Coroutines wait here until the test opens it.
struct Gate {
    // The timer never expires by itself. It serves as a signal: waiters sleep on it and a cancel
    // wakes them.
    explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    awaitable<void> wait() {
        // The flag decides, not the timer: a cancel reaches only waits already pending, so a
        // coroutine that arrives after the release must find the gate open without sleeping. A
        // test may set the flag back to false to hold later arrivals.
        while (!open) {
            (void)co_await timer.async_wait(nothrow_awaitable);
        }
    }
    void release() {
        // Set before the cancel, so that woken waiters see the open gate and do not go back to
        // sleep.
        open = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool open = false;
};

// What one opened datagram path saw, and what the test makes it deliver.
struct Link {
    explicit Link(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
    // Queues the datagram first and then wakes the receiver, which looks at the queue again. With
    // no receive pending, the datagram waits in the queue for the next one.
    void deliver(std::string datagram) {
        incoming.push_back(std::move(datagram));
        wake.cancel();
    }
    // The failure stays set, so each later receive on this link reports it as well, ahead of
    // datagrams still queued.
    void fail(asio::error_code ec) {
        failure = ec;
        wake.cancel();
    }
    std::vector<std::string> sent;
    std::deque<std::string> incoming;
    asio::error_code failure;
    bool closed = false;
    asio::steady_timer wake;
};

class FakePackets final : public kcore::PacketConn {
public:
    // The link is shared with the outbound's list, so the test can still read what was sent and
    // whether the path was closed after the session has destroyed this object.
    explicit FakePackets(std::shared_ptr<Link> l) : link_(std::move(l)) {}
    awaitable<void> send(asio::const_buffer d, asio::error_code& ec) override {
        ec = link_->closed ? asio::error::operation_aborted : asio::error_code();
        if (!ec) {
            link_->sent.emplace_back(static_cast<const char*>(d.data()), d.size());
        }
        co_return;
    }
    // Looks at the state in a fixed order, closed, then failed, then queued data, and sleeps only
    // when none applies. After each wake it starts over, because the wake does not say which of
    // the three has changed.
    awaitable<std::size_t> receive(asio::mutable_buffer buf, asio::error_code& ec) override {
        for (;;) {
            if (link_->closed) {
                ec = asio::error::operation_aborted;
                co_return 0;
            }
            if (link_->failure) {
                ec = link_->failure;
                co_return 0;
            }
            if (!link_->incoming.empty()) {
                const std::string d = std::move(link_->incoming.front());
                link_->incoming.pop_front();
                // A datagram larger than the buffer is cut to fit and its rest is lost, as with a
                // real datagram socket.
                const std::size_t n = std::min(d.size(), buf.size());
                std::memcpy(buf.data(), d.data(), n);
                ec = {};
                co_return n;
            }
            (void)co_await link_->wake.async_wait(nothrow_awaitable);
        }
    }
    void close() override {
        link_->closed = true;
        // Wakes a pending receive so that it can end with operation_aborted; without this its
        // coroutine would wait forever and keep the io_context busy.
        link_->wake.cancel();
    }

private:
    std::shared_ptr<Link> link_;
};

// An outbound that opens a Link per session once its gate is open, or refuses.
class FakeOutbound final : public kcore::OutboundHandler {
public:
    // The gate starts open, so opens go straight through unless a test sets gate.open to false.
    explicit FakeOutbound(asio::io_context& io) : io_(io), gate(io) { gate.release(); }
    awaitable<kcore::OpenResult> open(const kcore::Endpoint&) override {
        co_return std::unexpected(kcore::OpenFailure{Error("no streams here")});
    }
    awaitable<kcore::PacketOpenResult> open_packets(const kcore::Endpoint& d) override {
        // Recorded before the gate and before the refusal, so the list counts attempts to open,
        // while links counts the opens that succeeded.
        destinations.push_back(d.text());
        co_await gate.wait();
        // Read after the gate, so an open that is held back follows the value in force when it is
        // released.
        if (refuse) {
            co_return std::unexpected(kcore::OpenFailure{Error("refused")});
        }
        links.push_back(std::make_shared<Link>(io_));
        co_return std::make_unique<FakePackets>(links.back());
    }
    asio::io_context& io_;
    Gate gate;
    bool refuse = false;
    std::vector<std::string> destinations;
    std::vector<std::shared_ptr<Link>> links;
};

// A dns outbound that answers each query with the query itself once its gate is open.
class FakeDnsOutbound final : public kcore::OutboundHandler {
public:
    // Unlike in the other fake, the gate starts closed: queries stay in flight until the test
    // releases them.
    explicit FakeDnsOutbound(asio::io_context& io) : gate(io) {}
    [[nodiscard]] Kind kind() const override { return Kind::Dns; }
    awaitable<kcore::OpenResult> open(const kcore::Endpoint&) override {
        co_return std::unexpected(kcore::OpenFailure{Error("no streams here")});
    }
    awaitable<void> serve(kcore::Stream& client) override {
        // Counted before the gate, so a test can see how many queries were let through while none
        // has been answered.
        ++started;
        co_await gate.wait();
        std::vector<char> buf(4096);
        asio::error_code ec;
        const std::size_t n = co_await client.read_some(asio::buffer(buf), ec);
        co_await client.write_all(asio::buffer(buf.data(), n), ec);
    }
    Gate gate;
    int started = 0;
};

// This port and the blocked one repeat the numbers in the harness's routing rules; a change here
// needs the same change there.
constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kBlockedPort = 9;
const auto kProgram = asio::ip::make_address("172.19.0.1");
const auto kFar = asio::ip::make_address("198.51.100.20");

// One datagram handed back towards the program: from is the far end that answered and to is the
// program's own socket.
struct Sent {
    udp::endpoint from;
    udp::endpoint to;
    std::string payload;
};

struct Harness {
    // `direct`: the first outbound is a real freedom outbound in place of the fake.
    explicit Harness(kcore::UdpLimits limits = {}, bool direct = false) {
        auto cfg = kcore::parse_core_config(R"({"outbounds":[{"tag":"out","protocol":"freedom"},
            {"tag":"block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],
            "routing":{"rules":[{"port":"53","outboundTag":"dns-out"},{"port":"9","outboundTag":"block"}]}})");
        // EXPECT rather than ASSERT throughout this constructor, because ASSERT returns a
        // value-less return from the function and does not compile in a constructor.
        EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().full());
        kcore::GeoLoader geo(path_from_utf8("."));
        auto router = kcore::Router::build(cfg->rules, cfg->outbounds, geo);
        EXPECT_TRUE(router);
        services.router = std::move(*router);
        auto dns_client = kcore::DnsClient::create(cfg->dns, geo);
        EXPECT_TRUE(dns_client);
        services.dns = std::move(*dns_client);
        // The handlers are added in the order of the config's outbounds: out, block, dns-out. The
        // fakes are given no tag here, so position is what ties them to the config.
        auto fake = std::make_unique<FakeOutbound>(io);
        out = fake.get();
        if (direct) {
            auto freedom = kcore::make_outbound(cfg->outbounds[0], services);
            EXPECT_TRUE(freedom);
            services.outbounds.push_back(std::move(*freedom));
            // Kept alive although unused, so that the out pointer stays valid in this mode too.
            fakes_left_out.push_back(std::move(fake));
        } else {
            services.outbounds.push_back(std::move(fake));
        }
        auto block = kcore::make_outbound(cfg->outbounds[1], services);
        EXPECT_TRUE(block);
        services.outbounds.push_back(std::move(*block));
        auto dns_out = std::make_unique<FakeDnsOutbound>(io);
        dns = dns_out.get();
        services.outbounds.push_back(std::move(dns_out));
        udp_sessions = std::make_unique<kcore::UdpSessions>(
            io, "tun-in", services,
            [this](const udp::endpoint& from, const udp::endpoint& to, std::span<const std::uint8_t> p) {
                // The payload is copied because the span is only borrowed for the call. The
                // callback holds this harness's address, so the harness must stay where it was
                // built.
                replies.push_back({from, to, std::string(p.begin(), p.end())});
            },
            limits);
    }
    // Plays a datagram read from the tun: the program's address is the source and the far host the
    // destination. The span points into the caller's string, often a temporary, so it is good only
    // until receive returns.
    void send(std::uint16_t source_port,
              std::uint16_t destination_port,
              const std::string& payload,
              const asio::ip::address& to = kFar) {
        udp_sessions->receive(
            udp::endpoint(kProgram, source_port), udp::endpoint(to, destination_port),
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    }
    // Runs what is ready, and what becomes ready within `limit`.
    void run(std::chrono::milliseconds limit = 20ms) {
        // An io_context that ran out of work stays stopped, and without the restart later runs
        // would return at once. The run ends early when no work is left; otherwise it takes the
        // whole limit.
        io.restart();
        io.run_for(limit);
    }

    // Declared first and so destroyed last, after the sessions and outbounds that use it.
    asio::io_context io;
    kcore::Services services;
    // Borrowed views of the fakes, which are owned by services.outbounds or, for the one left out,
    // by fakes_left_out.
    FakeOutbound* out = nullptr;
    FakeDnsOutbound* dns = nullptr;
    std::vector<Sent> replies;
    std::vector<std::unique_ptr<kcore::OutboundHandler>> fakes_left_out;
    // Declared last and so destroyed first, while the services and the replies it refers to still
    // exist.
    std::unique_ptr<kcore::UdpSessions> udp_sessions;
};

// Freedom's own socket: the answers of the destination come back from it to the program's end,
// each program socket has its own, and closing leaves no socket and no work behind.
TEST(UdpSessions, FreedomCarriesDatagramsToALocalServerAndCloseLeavesNoSocket) {
    ktest::UdpEchoServer echo;
#if defined(__linux__)
    // Counted after the echo server has opened its socket and before the harness exists. The inner
    // block then destroys the harness before the second count, so the descriptors of its
    // io_context do not show as a difference.
    const std::size_t before = ktest::open_descriptors();
#endif
    {
        Harness h({}, true);
        const auto local = asio::ip::make_address("127.0.0.1");
        const std::string big = ktest::random_bytes(kcore::kMaxUdpPayload, 5);
        h.send(5000, echo.port(), "one", local);
        h.send(5000, echo.port(), big, local);
        h.send(5001, echo.port(), "two", local);
        // Up to 250 runs of 20 ms, about 5 seconds in all, and it stops as soon as the three
        // answers are in.
        for (int i = 0; i < 250 && h.replies.size() < 3; ++i) {
            h.run();
        }
        ASSERT_EQ(h.replies.size(), 3u);
        // Grouped by port because order is expected only within one program socket; answers to
        // 5000 and 5001 may interleave.
        std::map<std::uint16_t, std::vector<std::string>> by_port;
        for (const Sent& r : h.replies) {
            EXPECT_EQ(r.from, udp::endpoint(local, echo.port()));
            by_port[r.to.port()].push_back(r.payload);
        }
        // Compared inside EXPECT_TRUE so that a failure does not print the whole large payload.
        EXPECT_TRUE(by_port[5000] == (std::vector<std::string>{"one", big}));
        EXPECT_EQ(by_port[5001], std::vector<std::string>{"two"});
        const auto peers = echo.peers();
        ASSERT_EQ(peers.size(), 3u);
        // Three datagrams reached the server from two distinct ports: both from 5000 shared one
        // socket and the one from 5001 had its own.
        EXPECT_EQ(std::set<std::uint16_t>(peers.begin(), peers.end()).size(), 2u);

        h.udp_sessions->close();
        h.io.restart();
        // Returns early once no work is left. A socket or timer still waiting would use up the 5
        // seconds and leave stopped() false.
        h.io.run_for(5s);
        EXPECT_TRUE(h.io.stopped()) << "work left behind after close";
    }
#if defined(__linux__)
    EXPECT_EQ(ktest::open_descriptors(), before);
#endif
}

TEST(UdpSessions, OnePairIsOneSessionAndAnswersGoBackToItsSource) {
    Harness h;
    h.send(5000, 7, "a");
    h.send(5000, 7, "b");
    h.send(5001, 7, "c");
    h.send(5000, kBlockedPort, "blocked");
    h.run();
    // Two sessions for four datagrams: the two from port 5000 share one, 5001 gets its own
    // although the destination is the same, and the blocked one opens none.
    ASSERT_EQ(h.out->links.size(), 2u);
    EXPECT_EQ(h.out->destinations, (std::vector<std::string>{"198.51.100.20:7", "198.51.100.20:7"}));
    EXPECT_EQ(h.out->links[0]->sent, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(h.out->links[1]->sent, (std::vector<std::string>{"c"}));
    EXPECT_EQ(h.udp_sessions->sessions(), 2u);

    // Answered on the second link only, so the reply must find its way to port 5001 and not to the
    // session opened first.
    h.out->links[1]->deliver("C");
    h.run();
    ASSERT_EQ(h.replies.size(), 1u);
    EXPECT_EQ(h.replies[0].from, udp::endpoint(kFar, 7));
    EXPECT_EQ(h.replies[0].to, udp::endpoint(kProgram, 5001));
    EXPECT_EQ(h.replies[0].payload, "C");
}

TEST(UdpSessions, SessionsQueuedDatagramsAndQueriesBeyondTheLimitsAreDropped) {
    kcore::UdpLimits limits;
    limits.sessions = 2;
    limits.queued_datagrams = 3;
    limits.queued_bytes = 100;
    limits.dns_queries = 2;
    Harness h(limits);
    h.out->gate.open = false;  // every session stays in its open until released
    // While the first session opens: 60 bytes, 60 more (over the byte limit), three of 10 bytes
    // (the third over the count).
    for (const std::string& d : {std::string(60, 'a'), std::string(60, 'b'), std::string(10, 'c'),
                                 std::string(10, 'd'), std::string(10, 'e')}) {
        h.send(5000, 7, d);
    }
    h.send(5001, 7, "second session");
    h.send(5002, 7, "third session");
    for (int i = 0; i < 4; ++i) {
        h.send(static_cast<std::uint16_t>(6000 + i), kDnsPort, "query " + std::to_string(i));
    }
    h.run();
    // The session from 5002 found both places taken. Of the four queries two were started, and
    // they have a limit of their own, as the two open sessions did not use it up.
    EXPECT_EQ(h.udp_sessions->sessions(), 2u);
    EXPECT_EQ(h.udp_sessions->dns_queries(), 2u);
    EXPECT_EQ(h.dns->started, 2);

    h.out->gate.release();
    h.dns->gate.release();
    h.run();
    ASSERT_EQ(h.out->links.size(), 2u);
    // With 60 bytes queued, the b's would make 120, over the limit of 100. The c's and d's bring
    // it to 80 bytes in three datagrams, and the e's would be a fourth. A datagram that does not
    // fit is dropped alone; smaller ones after it are still taken.
    EXPECT_EQ(h.out->links[0]->sent,
              (std::vector<std::string>{std::string(60, 'a'), std::string(10, 'c'), std::string(10, 'd')}));
    EXPECT_EQ(h.out->links[1]->sent, (std::vector<std::string>{"second session"}));
    ASSERT_EQ(h.replies.size(), 2u);
    EXPECT_EQ(h.replies[0].payload, "query 0");
    EXPECT_EQ(h.replies[1].payload, "query 1");
    EXPECT_EQ(h.replies[1].from, udp::endpoint(kFar, kDnsPort));
    EXPECT_EQ(h.replies[1].to, udp::endpoint(kProgram, 6001));
    // The places come free again.
    EXPECT_EQ(h.udp_sessions->dns_queries(), 0u);
    // The dns gate is still open from the release above, so this query is answered within the one
    // run.
    h.send(6009, kDnsPort, "query 9");
    h.run();
    EXPECT_EQ(h.replies.size(), 3u);
}

TEST(UdpSessions, ASessionEndsWhenIdleOrWhenItsOutboundFailsAndTheNextDatagramOpensAnother) {
    struct Case {
        const char* what;
        bool refuse_open;
        std::function<void(Harness&)> then;  // with the session open
    };
    const std::vector<Case> cases = {
        {"idle", false, [](Harness& h) { h.run(400ms); }},
        {"answer fails", false,
         [](Harness& h) { h.out->links.back()->fail(asio::error::connection_refused); }},
        {"open refused", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kcore::UdpLimits limits;
        limits.idle = 150ms;
        Harness h(limits);
        h.out->refuse = c.refuse_open;
        h.send(5000, 7, "first");
        h.run();
        if (c.then) {
            ASSERT_EQ(h.out->links.size(), 1u);
            EXPECT_EQ(h.udp_sessions->sessions(), 1u);
            c.then(h);
            h.run();
        }
        EXPECT_EQ(h.udp_sessions->sessions(), 0u);
        // A refused open made no link, so there is nothing to check here in that case.
        for (const auto& l : h.out->links) {
            EXPECT_TRUE(l->closed);
        }
        h.out->refuse = false;
        h.send(5000, 7, "again");
        h.run();
        // Counts both attempts, the refused one included, so it is two in each case; the same
        // source and destination had to open a new path.
        EXPECT_EQ(h.out->destinations.size(), 2u);
        ASSERT_FALSE(h.out->links.empty());
        EXPECT_EQ(h.out->links.back()->sent, std::vector<std::string>{"again"});
        EXPECT_EQ(h.udp_sessions->sessions(), 1u);
    }
}

TEST(UdpSessions, AnswersAloneKeepASessionOpen) {
    kcore::UdpLimits limits;
    limits.idle = 150ms;
    Harness h(limits);
    h.send(5000, 7, "subscribe");
    h.run();
    ASSERT_EQ(h.out->links.size(), 1u);
    // Eight ticks 50 ms apart span about 400 ms, well past the 150 ms idle limit, while each gap
    // stays below it. The program sends nothing in this time, so only the answers can keep the
    // session alive.
    for (int i = 0; i < 8; ++i) {
        h.out->links[0]->deliver("tick");
        h.run(50ms);
    }
    EXPECT_EQ(h.udp_sessions->sessions(), 1u);
    EXPECT_FALSE(h.out->links[0]->closed);
    EXPECT_EQ(h.replies.size(), 8u);
}

TEST(UdpSessions, CloseEndsEverySessionSendsNothingMoreAndLeavesNoWork) {
    Harness h;
    h.send(5000, 7, "open session");
    h.run();
    // Closed after the first session has its link, so the next one gets stuck in its open. The dns
    // gate has been closed from the start, which holds the query as well.
    h.out->gate.open = false;
    h.send(5001, 7, "still opening");
    h.send(6000, kDnsPort, "query in flight");
    h.run();
    // One link shows that the second session is still opening, so the close meets an open session,
    // an opening one and a running query.
    ASSERT_EQ(h.out->links.size(), 1u);
    ASSERT_EQ(h.dns->started, 1);

    h.udp_sessions->close();
    // Checked without running the io_context in between: the count drops within close itself.
    EXPECT_EQ(h.udp_sessions->sessions(), 0u);
    // The open and the query finish after the close; their results are dropped.
    h.out->gate.release();
    h.dns->gate.release();
    h.send(5002, 7, "after close");
    h.io.restart();
    h.io.run_for(5s);
    EXPECT_TRUE(h.io.stopped()) << "work left behind after close";
    // The late open still makes its link, which gives two; a third would mean that the datagram
    // sent after the close had opened a session.
    ASSERT_EQ(h.out->links.size(), 2u);
    for (const auto& l : h.out->links) {
        EXPECT_TRUE(l->closed);
    }
    // The datagram queued during the open must not go out once the close has happened, even though
    // the path came up.
    EXPECT_TRUE(h.out->links[1]->sent.empty());
    EXPECT_TRUE(h.replies.empty());
    EXPECT_EQ(h.udp_sessions->dns_queries(), 0u);
}

TEST(FramedPackets, DatagramsKeepTheirBoundsAndABrokenFrameEndsThePath) {
    asio::io_context io;
    struct Case {
        const char* what;
        std::string from_peer;
        std::vector<std::string> datagrams;
        bool fails_at_end;  // else it ends with the stream's own end
    };
    const std::string big(kcore::kMaxUdpPayload, 'z');
    // A frame is a two-byte length, high byte first, and then the payload. 0xFFE3 is 65507, which
    // must equal kMaxUdpPayload for this frame to be well formed.
    const std::string big_frame = ktest::cat(std::string("\xFF\xE3", 2), big);
    const std::vector<Case> cases = {
        {"two frames, one empty", ktest::cat(std::string("\0\3abc\0\0", 7)), {"abc", ""}, false},
        {"the longest datagram", big_frame, {big}, false},
        {"cut short", std::string("\0\5ab", 4), {}, true},
        {"longer than a datagram", std::string("\xFF\xFF", 2), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The peer's bytes in pieces of 1000, so frames span reads.
        class Scripted final : public kcore::Stream {
        public:
            explicit Scripted(std::string in) : in_(std::move(in)) {}
            awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
                if (in_.empty()) {
                    ec = asio::error::eof;
                    co_return 0;
                }
                // At most 1000 bytes per read, so the longest frame of 65509 bytes takes at least
                // 66 reads and has to be put together.
                const std::size_t n = std::min({buf.size(), in_.size(), std::size_t{1000}});
                std::memcpy(buf.data(), in_.data(), n);
                in_.erase(0, n);
                co_return n;
            }
            awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) override {
                written.append(static_cast<const char*>(buf.data()), buf.size());
                ec = {};
                co_return;
            }
            awaitable<void> shutdown_send() override { co_return; }
            void close() override {}
            std::string written;

        private:
            std::string in_;
        };
        auto owned = std::make_unique<Scripted>(c.from_peer);
        // The connection takes ownership of the stream but lives until the end of this pass, so
        // the pointer is still good for the check of what was written.
        Scripted* stream = owned.get();
        auto conn = kcore::framed_packets(std::move(owned));
        std::vector<std::string> got;
        // Starts as no error, while both expected endings are errors, so a coroutine that stops
        // before a receive fails cannot pass.
        asio::error_code end;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                asio::error_code ec;
                co_await conn->send(asio::buffer("hi", 2), ec);
                co_await conn->send(asio::buffer(big), ec);
                // Larger than the longest datagram, so no payload is cut by the buffer.
                std::vector<char> buf(65536);
                for (;;) {
                    const std::size_t n = co_await conn->receive(asio::buffer(buf), ec);
                    if (ec) {
                        end = ec;
                        break;
                    }
                    got.emplace_back(buf.data(), n);
                }
            },
            [](std::exception_ptr) {});
        io.restart();
        // Returns once the coroutine has finished, so its references to the locals of this pass do
        // not outlive them. The restart before it is needed because the previous case left the
        // io_context stopped.
        io.run();
        EXPECT_TRUE(stream->written == ktest::cat(std::string("\0\2hi", 4), big_frame));
        EXPECT_TRUE(got == c.datagrams) << got.size() << " datagrams";
        const asio::error_code want = c.fails_at_end ? asio::error_code(asio::error::invalid_argument)
                                                     : asio::error_code(asio::error::eof);
        EXPECT_EQ(end, want) << end.message();
    }
}

}  // namespace
