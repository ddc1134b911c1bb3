/*
 * Carries the datagrams of a tun inbound out through the outbounds and brings the answers back. A
 * datagram whose source and destination match a running session joins that session's queue;
 * otherwise it is routed, then dropped, answered as a single DNS query, or used to open a new
 * session. Each session has one coroutine that opens the path and drains the queue, and a second
 * that reads replies, both ended by the same flag. The shared table has no lock, so everything
 * here has to run on the thread of its io_context.
 */
#include "udp.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.h"
#include "errors.h"
#include "wire.h"

namespace kcore {
namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// One DNS query of a datagram as the DNS-over-TCP stream the dns outbound serves: the query framed
// by its length, then the end; what the outbound writes back is kept.
class QueryStream final : public Stream {
public:
    explicit QueryStream(std::string_view query) {
        // The length goes high byte first: a 300-byte query is preceded by 0x01 0x2C.
        in_ += static_cast<char>(query.size() >> 8);
        in_ += static_cast<char>(query.size() & 0xFF);
        in_ += query;
    }
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
        // Once the query is used up, or `close` has cleared it, the server sees the end of the
        // stream and so expects no second query.
        if (in_.empty()) {
            ec = asio::error::eof;
            co_return 0;
        }
        const std::size_t n = std::min(buf.size(), in_.size());
        std::memcpy(buf.data(), in_.data(), n);
        in_.erase(0, n);
        co_return n;
    }
    awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) override {
        ec = {};
        out_.append(static_cast<const char*>(buf.data()), buf.size());
        co_return;
    }
    awaitable<void> shutdown_send() override { co_return; }
    void close() override { in_.clear(); }
    // The first framed answer, or empty.
    [[nodiscard]] std::string answer() const {
        // An answer counts only when it is complete: if the prefix says 300 and 200 bytes
        // followed, the result is empty and `answer_query` sends nothing back. Bytes after the
        // first frame are ignored.
        if (out_.size() < 2) {
            return {};
        }
        const std::size_t len = be16(out_, 0);
        return out_.size() < 2 + len ? std::string() : out_.substr(2, len);
    }

private:
    std::string in_;
    std::string out_;
};

// Datagrams over a byte stream, each preceded by its length in two bytes. The stream may split or
// join frames at will, so the receiving side buffers until a whole one is there.
class FramedPackets final : public PacketConn {
public:
    explicit FramedPackets(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

    awaitable<void> send(asio::const_buffer datagram, asio::error_code& ec) override {
        // Two bytes cannot express a larger length. Refusing before anything is written keeps the
        // stream at a frame boundary, so later datagrams can still be sent.
        if (datagram.size() > 0xFFFF) {
            ec = asio::error::message_size;
            co_return;
        }
        // Length and payload go out in one write from a member buffer that must stay unchanged
        // until the write ends, so only one send may run at a time; the loop in `run_session`
        // awaits each one.
        out_.clear();
        out_ += static_cast<char>(datagram.size() >> 8);
        out_ += static_cast<char>(datagram.size() & 0xFF);
        out_.append(static_cast<const char*>(datagram.data()), datagram.size());
        co_await stream_->write_all(asio::buffer(out_), ec);
    }

    awaitable<std::size_t> receive(asio::mutable_buffer buf, asio::error_code& ec) override {
        for (;;) {
            // Buffered bytes are looked at before the stream is read, because one read can bring
            // several frames. With a 5-byte frame and the start of another in the buffer, this
            // call returns 5 and the next one begins with the leftover.
            const LengthFrame frame = parse_length_frame(in_, kMaxUdpPayload);
            if (frame.status == WireStatus::Close) {
                ec = asio::error::invalid_argument;
                co_return 0;
            }
            if (frame.status == WireStatus::Ready) {
                // A buffer shorter than the frame gets only its beginning, but the whole frame is
                // removed below, so the next call still starts at a length prefix.
                const std::size_t n = std::min(frame.length, buf.size());
                std::memcpy(buf.data(), in_.data() + 2, n);
                in_.erase(0, 2 + frame.length);
                ec = {};
                co_return n;
            }
            chunk_.resize(16 * 1024);
            const std::size_t n = co_await stream_->read_some(asio::buffer(chunk_), ec);
            if (ec) {
                // A frame cut off by the end of the stream is as bad as a broken one.
                if (is_end_of_stream(ec) && !in_.empty()) {
                    ec = asio::error::invalid_argument;
                }
                co_return 0;
            }
            in_.append(chunk_.data(), n);
        }
    }

    void close() override { stream_->close(); }

private:
    std::unique_ptr<Stream> stream_;
    std::string in_;  // bytes read and not yet handed out, starting at a frame
    std::vector<char> chunk_;
    std::string out_;
};

// Datagrams over a connected UDP socket: the system passes up only what comes from the chosen
// peer, and the message boundaries are those of the network.
class DirectPackets final : public PacketConn {
public:
    explicit DirectPackets(udp::socket socket) : socket_(std::move(socket)) {}

    awaitable<void> send(asio::const_buffer datagram, asio::error_code& ec) override {
        auto [e, n] = co_await socket_.async_send(datagram, nothrow_awaitable);
        (void)n;
        ec = e;
    }
    awaitable<std::size_t> receive(asio::mutable_buffer buf, asio::error_code& ec) override {
        auto [e, n] = co_await socket_.async_receive(buf, nothrow_awaitable);
        ec = e;
        co_return e ? 0 : n;
    }
    void close() override {
        asio::error_code ignored;
        socket_.close(ignored);
    }

private:
    udp::socket socket_;
};

// Send errors that lose one datagram but leave the path usable.
bool drops_only(const asio::error_code& ec) {
    // `run_session` goes on with the next datagram after one of these; with any other error it
    // ends the session.
    return ec == asio::error::message_size || ec == asio::error::no_buffer_space ||
           ec == asio::error::would_block;
}

}  // namespace

std::unique_ptr<PacketConn> framed_packets(std::unique_ptr<Stream> stream) {
    return std::make_unique<FramedPackets>(std::move(stream));
}

Result<std::unique_ptr<PacketConn>> direct_packets(const asio::any_io_executor& ex,
                                                   const std::vector<asio::ip::address>& addresses,
                                                   std::uint16_t port) {
    // The starting value is what an empty address list reports; otherwise the error of the last
    // address tried is returned.
    asio::error_code ec = asio::error::host_not_found;
    for (const auto& a : addresses) {
        udp::socket socket(ex);
        socket.open(a.is_v4() ? udp::v4() : udp::v6(), ec);
        if (!ec) {
            // This comes before connecting, since connecting is when the system settles the route
            // and the local address.
            ec = prepare_outbound_socket(socket);
        }
        if (!ec) {
            // Connecting a datagram socket only fixes its peer; nothing is sent.
            socket.connect(udp::endpoint(a, port), ec);
        }
        if (!ec) {
            // The first address that connects locally wins. That proves no more than a usable
            // route, so a silent peer does not make the loop try the next address.
            return std::make_unique<DirectPackets>(std::move(socket));
        }
    }
    return fail(socket_error("udp", ec));
}

// The shared state of a tun inbound's datagrams. Sessions and queries hold it, so it outlives
// every coroutine; `close` cuts it off from the stack.
struct UdpTable {
    using Key = std::pair<udp::endpoint, udp::endpoint>;  // the program's end, the destination

    // One program endpoint talking to one destination. The table and the session hold each other,
    // and `end` breaks that cycle by removing the table's entry; the coroutines keep the session
    // alive until they return.
    struct Session {
        Session(std::shared_ptr<UdpTable> t, Key k, OutboundHandler& o)
            : table(std::move(t)), key(std::move(k)), out(o), wake(table->io) {}

        std::shared_ptr<UdpTable> table;
        Key key;
        OutboundHandler& out;
        std::unique_ptr<PacketConn> conn;  // once open
        std::deque<std::string> queue;
        std::size_t queued_bytes = 0;
        asio::steady_timer wake;  // the writer waits here for datagrams or for the idle time
        Clock::time_point last = Clock::now();
        bool ended = false;

        void push(std::span<const std::uint8_t> payload) {
            if (ended) {
                return;
            }
            // Updated before the limits are checked, so even a dropped datagram counts as activity
            // and postpones the idle end.
            last = Clock::now();
            // Over either limit the new datagram is dropped, not the older ones. With 1000 bytes
            // queued and a limit of 1200, a payload of 200 still fits and one of 300 does not.
            if (queue.size() >= table->limits.queued_datagrams ||
                queued_bytes + payload.size() > table->limits.queued_bytes) {
                return;
            }
            queue.emplace_back(payload.begin(), payload.end());
            queued_bytes += payload.size();
            wake.cancel();
        }

        // Can be called from the reader, the writer or `UdpSessions::close`; the flag makes
        // repeated calls harmless. Closing the connection and cancelling the timer bring both
        // coroutines back to where they check the flag.
        void end() {
            if (ended) {
                return;
            }
            ended = true;
            if (conn != nullptr) {
                conn->close();
            }
            wake.cancel();
            auto& all = table->sessions;
            // Only the session's own entry is removed. During `UdpSessions::close` the map has
            // already been emptied, so nothing is found and the loop there is not disturbed.
            if (auto it = all.find(key); it != all.end() && it->second.get() == this) {
                all.erase(it);
            }
        }
    };

    UdpTable(asio::io_context& i, std::string t, const Services& s, UdpSessions::Reply r, UdpLimits l)
        : io(i), tag(std::move(t)), services(s), reply(std::move(r)), limits(l) {}

    void send_back(const udp::endpoint& from,
                   const udp::endpoint& to,
                   std::span<const std::uint8_t> payload) {
        if (!closed && reply) {
            reply(from, to, payload);
        }
    }

    asio::io_context& io;
    std::string tag;
    const Services& services;
    UdpSessions::Reply reply;
    UdpLimits limits;
    std::map<Key, std::shared_ptr<Session>> sessions;
    std::size_t dns_running = 0;
    bool closed = false;
};

namespace {

using Session = UdpTable::Session;

// Needs `conn` to be set, so `run_session` starts it only after the path is open.
awaitable<void> read_session(std::shared_ptr<Session> s) {
    std::vector<std::uint8_t> buf(kMaxUdpPayload);
    while (!s->ended) {
        asio::error_code ec;
        const std::size_t n = co_await s->conn->receive(asio::buffer(buf), ec);
        if (s->ended) {
            break;
        }
        if (ec) {
            s->end();
            break;
        }
        s->last = Clock::now();
        // The key is turned round: the reply comes from the destination and goes to the program's
        // end.
        s->table->send_back(s->key.second, s->key.first, std::span(buf.data(), n));
    }
}

// Opens the outbound, then sends what the program sent, in order, and ends the session once it
// has been idle both ways.
awaitable<void> run_session(std::shared_ptr<Session> s) {
    Endpoint dest;
    dest.ip = s->key.second.address();
    dest.port = s->key.second.port();
    auto opened = co_await s->out.open_packets(dest);
    // The session may have been closed while the path was opening. `end` had no connection to
    // close then, so the new one is closed here. Datagrams that arrive during the opening wait in
    // the queue.
    if (s->ended) {
        if (opened) {
            (*opened)->close();
        }
        co_return;
    }
    if (!opened) {
        s->end();
        co_return;
    }
    s->conn = std::move(*opened);
    asio::co_spawn(s->table->io, read_session(s), [](std::exception_ptr) {});
    while (!s->ended) {
        if (!s->queue.empty()) {
            // Taken off the queue and out of the byte count before the send, so the limits cover
            // only waiting datagrams.
            std::string datagram = std::move(s->queue.front());
            s->queue.pop_front();
            s->queued_bytes -= datagram.size();
            asio::error_code ec;
            co_await s->conn->send(asio::buffer(datagram), ec);
            if (ec && !drops_only(ec)) {
                s->end();
            }
            continue;
        }
        // The reader moves `last` without waking this timer, so the deadline is worked out anew
        // each round. With an idle limit of 60 seconds and a reply at second 50, the timer fires
        // at 60, finds the deadline at 110 and waits again.
        const auto idle_end = s->last + s->table->limits.idle;
        if (Clock::now() >= idle_end) {
            s->end();
            break;
        }
        s->wake.expires_at(idle_end);
        auto [ec] = co_await s->wake.async_wait(nothrow_awaitable);
        (void)ec;  // woken early by a datagram or by the end; the loop looks again
    }
}

// A query's place among those being answered, taken when the datagram arrives and freed when the
// query ends, also when its coroutine is destroyed unfinished.
struct QuerySlot {
    explicit QuerySlot(std::shared_ptr<UdpTable> t) : table(std::move(t)) { ++table->dns_running; }
    // Moving empties the source's pointer, so just one of the two slots lowers the count when they
    // are destroyed.
    QuerySlot(QuerySlot&&) noexcept = default;
    QuerySlot& operator=(QuerySlot&&) = delete;
    ~QuerySlot() {
        if (table != nullptr) {
            --table->dns_running;
        }
    }
    std::shared_ptr<UdpTable> table;
};

awaitable<void> answer_query(QuerySlot slot,
                             OutboundHandler& out,
                             udp::endpoint source,
                             udp::endpoint destination,
                             std::string query) {
    QueryStream stream(query);
    co_await out.serve(stream);
    const std::string answer = stream.answer();
    if (!answer.empty()) {
        // After `close` a query still runs to its end, but `send_back` drops its answer.
        slot.table->send_back(destination, source,
                              std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    }
}

}  // namespace

UdpSessions::UdpSessions(asio::io_context& io,
                         std::string inbound_tag,
                         const Services& services,
                         Reply reply,
                         UdpLimits limits)
    : table_(std::make_shared<UdpTable>(io, std::move(inbound_tag), services, std::move(reply), limits)) {}

UdpSessions::~UdpSessions() {
    close();
}

void UdpSessions::receive(const udp::endpoint& source,
                          const udp::endpoint& destination,
                          std::span<const std::uint8_t> payload) {
    UdpTable& t = *table_;
    if (t.closed) {
        return;
    }
    UdpTable::Key key{source, destination};
    // A running session is not routed again, so it stays with the outbound picked for its first
    // datagram.
    if (auto it = t.sessions.find(key); it != t.sessions.end()) {
        it->second->push(payload);
        return;
    }
    Endpoint dest;
    dest.ip = destination.address();
    dest.port = destination.port();
    OutboundHandler& out = t.services.route(Origin{t.tag, {}}, dest, true);
    switch (out.kind()) {
    case OutboundHandler::Kind::Block:
        return;
    case OutboundHandler::Kind::Dns:
        // The slot is created as the coroutine's argument, so the count rises before the next
        // datagram is looked at and a burst cannot pass the limit. Each DNS query is routed by
        // itself and leaves no session behind.
        if (!payload.empty() && t.dns_running < t.limits.dns_queries) {
            asio::co_spawn(t.io,
                           answer_query(QuerySlot(table_), out, source, destination,
                                        std::string(payload.begin(), payload.end())),
                           [](std::exception_ptr) {});
        }
        return;
    case OutboundHandler::Kind::Connect:
        break;
    }
    // At the limit new sessions are refused; running ones are not pushed out.
    if (t.sessions.size() >= t.limits.sessions) {
        return;
    }
    auto s = std::make_shared<Session>(table_, key, out);
    t.sessions.emplace(std::move(key), s);
    // The first datagram is queued before the coroutine starts, so it is sent as soon as the path
    // is open.
    s->push(payload);
    asio::co_spawn(t.io, run_session(std::move(s)), [](std::exception_ptr) {});
}

void UdpSessions::close() {
    UdpTable& t = *table_;
    t.closed = true;
    t.reply = nullptr;
    // The map is moved out first because `end` erases from the table's map, which would invalidate
    // this loop's iterator. A second call, as from the destructor, finds nothing left to end.
    auto all = std::move(t.sessions);
    t.sessions.clear();
    for (auto& entry : all) {
        entry.second->end();
    }
}

std::size_t UdpSessions::sessions() const {
    return table_->sessions.size();
}

std::size_t UdpSessions::dns_queries() const {
    return table_->dns_running;
}

}  // namespace kcore
