#include "netstack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <asio/steady_timer.hpp>

#include "lwip/inet_chksum.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/raw.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"

// How the stack takes connections to any address: lwIP accepts a packet only when it is addressed
// to the interface, and a SYN only when a listening pcb has its port. Rather than patch lwIP, each
// TCP or UDP packet is handed in while the interface briefly holds the packet's destination as its
// address, and a new connection's SYN while the one listening pcb briefly holds its port; lwIP then
// copies both into the new pcb, and later segments match that pcb by its four-tuple. Everything
// runs on one thread and lwIP handles a packet synchronously, so nothing else ever sees the swap.
// UDP is taken by a raw pcb after lwIP's checks and reassembly; answers are built here and sent
// through ip4_output_if_src, which fragments them to the MTU.

namespace {

std::atomic<bool> g_stack_exists{false};

constexpr int kTicksPerReassembly = IP_TMR_INTERVAL / TCP_TMR_INTERVAL;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpAck = 0x10;
// lwIP 2.1.3 reads a TCP option's length byte before it checks that the byte lies within the
// options (tcp_parseopt), so a segment ending in an option's kind byte is read one byte past its
// end. Each packet's buffer keeps zero bytes beyond it (with the C heap, pbuf_realloc shortens the
// pbuf but keeps the allocation), which lwIP reads as a length that ends the parsing.
constexpr std::size_t kTailSlack = 8;

std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// An address that can never be one end of a flow: "this network", loopback, multicast, the
// reserved class E block and the limited broadcast.
bool is_martian(std::uint32_t a) {
    const std::uint32_t top = a >> 24;
    return top == 0 || top == 127 || top >= 224;
}

ip4_addr_t lwip_address(const asio::ip::address_v4& a) {
    ip4_addr_t out;
    ip4_addr_set_u32(&out, lwip_htonl(a.to_uint()));
    return out;
}

asio::ip::address_v4 asio_address(const ip_addr_t* a) {
    return asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(a))));
}

std::error_code error_from_lwip(err_t err) {
    switch (err) {
    case ERR_OK:
        return {};
    case ERR_RST:
        return asio::error::connection_reset;
    case ERR_CLSD:
    case ERR_CONN:
        return asio::error::not_connected;
    case ERR_MEM:
    case ERR_BUF:
        return asio::error::no_buffer_space;
    case ERR_RTE:
        return asio::error::network_unreachable;
    default:
        return asio::error::connection_aborted;
    }
}

}  // namespace

struct NetStackState : std::enable_shared_from_this<NetStackState> {
    struct Event {
        std::shared_ptr<TcpFlow> flow;  // an accepted flow, or
        pbuf* datagram = nullptr;       // a UDP payload, with its ends
        asio::ip::udp::endpoint source;
        asio::ip::udp::endpoint destination;
    };

    NetStackState(asio::io_context& io, const NetStackOptions& options, NetStack::Handlers handlers)
        : io(io), options(options), handlers(std::move(handlers)), timer(io) {}

    asio::io_context& io;
    NetStackOptions options;
    NetStack::Handlers handlers;
    asio::steady_timer timer;
    netif nif{};
    tcp_pcb* listener = nullptr;
    raw_pcb* udp = nullptr;
    std::uint32_t own_address = 0;       // host order
    std::uint32_t subnet_broadcast = 0;  // host order; 0 when the prefix has none
    bool running = false;
    bool muted = false;  // while stop frees leftover fragments, which would answer with ICMP
    int ticks = 0;
    std::unordered_set<TcpFlow*> flows;
    std::deque<Event> events;
    std::vector<std::uint8_t> scratch;
    // Pure acknowledgements held back until the packets already queued for the stack are taken
    // in, one per connection; see NetStackInternals::output.
    // Kept in place (a pure acknowledgement has at most 60 + 20 bytes), so holding one costs no
    // allocation.
    struct HeldAck {
        std::array<std::uint8_t, 12> ends;  // the IPv4 addresses and the TCP ports
        std::uint32_t ack = 0;
        std::array<std::uint8_t, 80> bytes{};
        std::size_t size = 0;
        void hold(std::span<const std::uint8_t> p) {
            std::memcpy(bytes.data(), p.data(), p.size());
            size = p.size();
        }
        [[nodiscard]] std::span<const std::uint8_t> packet() const { return {bytes.data(), size}; }
    };
    std::vector<HeldAck> held_acks;
    std::vector<HeldAck> held_spare;  // the last flush's, kept for its capacity
    bool flush_posted = false;
};

// The lwIP callbacks, with access to the flow's and the stack's insides.
struct NetStackInternals {
    static NetStackState* state_of(netif* n) { return static_cast<NetStackState*>(n->state); }

    static err_t netif_init(netif* n) {
        NetStackState* s = state_of(n);
        n->name[0] = 'k';
        n->name[1] = 't';
        n->mtu = static_cast<u16_t>(s->options.mtu);
        n->output = &NetStackInternals::output;
        n->flags = 0;  // no broadcast: only 0.0.0.0 and 255.255.255.255 count as broadcast to lwIP
        return ERR_OK;
    }

    static err_t output(netif* n, pbuf* p, const ip4_addr_t*) {
        NetStackState* s = state_of(n);
        if (s->muted || !s->handlers.output) {
            return ERR_OK;
        }
        std::span<const std::uint8_t> packet;
        if (p->next == nullptr) {
            packet = {static_cast<const std::uint8_t*>(p->payload), p->len};
        } else {
            s->scratch.resize(p->tot_len);
            pbuf_copy_partial(p, s->scratch.data(), p->tot_len, 0);
            packet = s->scratch;
        }
        send_out(*s, packet);
        return ERR_OK;
    }

    // lwIP acknowledges every second segment, and on an adapter each packet sent costs as much as
    // the segments it acknowledges. So a pure acknowledgement waits until every packet the adapter
    // has already queued for the stack is in (a posted flush runs after the batch being taken in),
    // and a later one of the same connection replaces it: cumulative acknowledgements lose nothing
    // when superseded, as with receive offload. Duplicate acknowledgements, window updates and
    // anything with options (SACK) go out at once, after a held one, so loss recovery sees them all.
    static void send_out(NetStackState& s, std::span<const std::uint8_t> packet) {
        const std::uint8_t* ip = packet.data();
        const std::size_t ihl = std::size_t{ip[0] & 0x0fu} * 4;
        const bool tcp = packet.size() >= ihl + kTcpHeader && ip[9] == IP_PROTO_TCP;
        if (!tcp) {
            s.handlers.output(packet);
            return;
        }
        const std::uint8_t* th = ip + ihl;
        std::array<std::uint8_t, 12> ends{};
        std::memcpy(ends.data(), ip + 12, 8);
        std::memcpy(ends.data() + 8, th, 4);
        const std::uint32_t ack = load32(th + 8);
        const bool has_ack = (th[13] & kTcpAck) != 0;
        const bool pure_ack =
            th[13] == kTcpAck && (th[12] >> 4) * 4 == kTcpHeader && packet.size() == ihl + kTcpHeader;
        auto held = std::find_if(s.held_acks.begin(), s.held_acks.end(),
                                 [&](const NetStackState::HeldAck& h) { return h.ends == ends; });
        if (held != s.held_acks.end()) {
            const auto ahead = static_cast<std::int32_t>(ack - held->ack);
            if (pure_ack && ahead > 0) {
                held->ack = ack;
                held->hold(packet);
                return;
            }
            // A segment with data that acknowledges as much carries the newer window as well;
            // otherwise the held one goes first, so a duplicate still counts as one.
            const bool supersedes = has_ack && (ahead > 0 || (ahead == 0 && !pure_ack));
            if (!supersedes) {
                s.handlers.output(held->packet());
            }
            s.held_acks.erase(held);
            s.handlers.output(packet);
            return;
        }
        if (!pure_ack) {
            s.handlers.output(packet);
            return;
        }
        NetStackState::HeldAck& fresh = s.held_acks.emplace_back();
        fresh.ends = ends;
        fresh.ack = ack;
        fresh.hold(packet);
        if (!s.flush_posted) {
            s.flush_posted = true;
            asio::post(s.io, [weak = s.weak_from_this()] {
                if (auto state = weak.lock()) {
                    flush_acks(*state);
                }
            });
        }
    }

    static void flush_acks(NetStackState& s) {
        s.flush_posted = false;
        std::vector<NetStackState::HeldAck>& held = s.held_spare;
        held.clear();
        held.swap(s.held_acks);
        if (s.muted || !s.running) {
            return;
        }
        for (const auto& h : held) {
            s.handlers.output(h.packet());
        }
    }

    static err_t accept(void* arg, tcp_pcb* pcb, err_t err) {
        auto* s = static_cast<NetStackState*>(arg);
        if (err != ERR_OK || pcb == nullptr) {
            return ERR_VAL;
        }
        if (!s->running || !s->handlers.accept) {
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        asio::ip::tcp::endpoint source(asio_address(&pcb->remote_ip), pcb->remote_port);
        asio::ip::tcp::endpoint destination(asio_address(&pcb->local_ip), pcb->local_port);
        std::shared_ptr<TcpFlow> flow(new TcpFlow(s->io.get_executor(), s, pcb, source, destination));
        tcp_arg(pcb, flow.get());
        tcp_recv(pcb, &NetStackInternals::received);
        tcp_sent(pcb, &NetStackInternals::sent);
        tcp_err(pcb, &NetStackInternals::failed);
        tcp_poll(pcb, &NetStackInternals::poll, 2);
        // Bytes from the far side come in already batched; holding them back only adds delay.
        tcp_nagle_disable(pcb);
        s->flows.insert(flow.get());
        s->events.push_back({std::move(flow), nullptr, {}, {}});
        return ERR_OK;
    }

    static err_t received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* flow = static_cast<TcpFlow*>(arg);
        if (flow == nullptr) {
            // Callbacks are detached before a flow lets go of its pcb; this is only a safety net.
            if (p != nullptr) {
                tcp_recved(pcb, p->tot_len);
                pbuf_free(p);
            }
            return ERR_OK;
        }
        if (p == nullptr) {
            flow->eof_ = true;
            if (flow->send_shut_) {
                // Both FINs are out: lwIP takes the pcb through TIME-WAIT and frees it there without
                // calling back, so the flow lets go of it now.
                flow->detach_pcb();
                flow->pcb_ = nullptr;
                tcp_close(pcb);
            }
        } else {
            flow->received_.push_back(p);
        }
        flow->fill_read();
        return ERR_OK;
    }

    static err_t sent(void* arg, tcp_pcb*, u16_t) {
        if (auto* flow = static_cast<TcpFlow*>(arg)) {
            flow->pump_write();
        }
        return ERR_OK;
    }

    static err_t poll(void* arg, tcp_pcb*) {
        // Retries a write that found no segment memory, when no acknowledgement is due to retry it.
        if (auto* flow = static_cast<TcpFlow*>(arg)) {
            flow->pump_write();
        }
        return ERR_OK;
    }

    // lwIP has freed the pcb: reset by the program, retransmissions given up, or both FINs done.
    static void failed(void* arg, err_t err) {
        auto* flow = static_cast<TcpFlow*>(arg);
        if (flow == nullptr) {
            return;
        }
        flow->pcb_ = nullptr;
        if (flow->stack_ != nullptr) {
            flow->stack_->flows.erase(flow);
        }
        if (err == ERR_CLSD) {
            flow->eof_ = true;  // a clean end: our FIN and the program's were both acknowledged
        } else {
            flow->error_ = error_from_lwip(err);
        }
        flow->fill_read();
        if (flow->write_ != nullptr) {
            auto done = std::move(flow->write_->done);
            flow->write_.reset();
            done(flow->error_ ? flow->error_ : asio::error::broken_pipe, 0);
        }
    }

    static u8_t udp_received(void* arg, raw_pcb*, pbuf* p, const ip_addr_t*) {
        auto* s = static_cast<NetStackState*>(arg);
        const auto* ip = static_cast<const std::uint8_t*>(p->payload);
        const std::size_t ihl = std::size_t{ip[0] & 0x0fu} * 4;
        std::array<std::uint8_t, kUdpHeader> h{};
        if (p->tot_len < ihl + kUdpHeader || pbuf_remove_header(p, ihl) != 0 ||
            pbuf_copy_partial(p, h.data(), kUdpHeader, 0) != kUdpHeader) {
            pbuf_free(p);
            return 1;
        }
        const std::uint16_t source_port = load16(&h[0]);
        const std::uint16_t destination_port = load16(&h[2]);
        const std::uint16_t length = load16(&h[4]);
        const std::uint16_t checksum = load16(&h[6]);
        if (length < kUdpHeader || length > p->tot_len || source_port == 0 || destination_port == 0) {
            pbuf_free(p);
            return 1;
        }
        if (length < p->tot_len) {
            pbuf_realloc(p, length);
        }
        if (checksum != 0 && ip_chksum_pseudo(p, IP_PROTO_UDP, p->tot_len, ip_current_src_addr(),
                                              ip_current_dest_addr()) != 0) {
            pbuf_free(p);
            return 1;
        }
        asio::ip::udp::endpoint source(asio_address(ip_current_src_addr()), source_port);
        asio::ip::udp::endpoint destination(asio_address(ip_current_dest_addr()), destination_port);
        pbuf_remove_header(p, kUdpHeader);
        if (!s->handlers.udp) {
            pbuf_free(p);
            return 1;
        }
        s->events.push_back({nullptr, p, source, destination});
        return 1;
    }
};

// --- TcpFlow ------------------------------------------------------------------------------------

TcpFlow::TcpFlow(executor_type executor,
                 NetStackState* stack,
                 tcp_pcb* pcb,
                 asio::ip::tcp::endpoint source,
                 asio::ip::tcp::endpoint destination)
    : executor_(executor), stack_(stack), pcb_(pcb), source_(source), destination_(destination) {}

TcpFlow::~TcpFlow() {
    if (!closed_) {
        close();
    }
    release_received();
}

bool TcpFlow::is_open() const {
    return pcb_ != nullptr && !closed_;
}

void TcpFlow::start_read(asio::mutable_buffer buffer, Completion done) {
    if (read_ != nullptr) {
        done(asio::error::in_progress, 0);
        return;
    }
    if (closed_) {
        done(error_ ? error_ : asio::error::operation_aborted, 0);
        return;
    }
    read_ = std::make_unique<PendingRead>(PendingRead{buffer, std::move(done)});
    fill_read();
}

// Completes the pending read from the bytes held, or with the end of the stream when nothing is.
void TcpFlow::fill_read() {
    if (read_ == nullptr) {
        return;
    }
    std::size_t copied = 0;
    auto* out = static_cast<std::uint8_t*>(read_->buffer.data());
    const std::size_t want = read_->buffer.size();
    while (copied < want && !received_.empty()) {
        pbuf* p = received_.front();
        const std::size_t left = p->tot_len - received_offset_;
        const std::size_t n = std::min(left, want - copied);
        pbuf_copy_partial(p, out + copied, static_cast<u16_t>(n), static_cast<u16_t>(received_offset_));
        copied += n;
        received_offset_ += n;
        if (received_offset_ == p->tot_len) {
            received_.pop_front();
            received_offset_ = 0;
            pbuf_free(p);
        }
    }
    if (copied > 0 && pcb_ != nullptr) {
        // Opens the window by what was taken; lwIP counts it in 16-bit steps.
        for (std::size_t left = copied; left > 0;) {
            const auto step = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
            tcp_recved(pcb_, step);
            left -= step;
        }
    }
    std::error_code ec;
    if (copied == 0 && want != 0) {
        if (!received_.empty()) {
            return;
        }
        if (error_) {
            ec = error_;
        } else if (eof_) {
            ec = asio::error::eof;
        } else {
            return;  // wait for bytes
        }
    }
    auto done = std::move(read_->done);
    read_.reset();
    done(ec, copied);
}

void TcpFlow::start_write(asio::const_buffer buffer, Completion done) {
    if (write_ != nullptr) {
        done(asio::error::in_progress, 0);
        return;
    }
    if (closed_ || error_ || send_shut_ || pcb_ == nullptr) {
        done(closed_ ? asio::error::operation_aborted : error_ ? error_ : asio::error::broken_pipe, 0);
        return;
    }
    if (buffer.size() == 0) {
        done({}, 0);
        return;
    }
    write_ = std::make_unique<PendingWrite>(PendingWrite{buffer, std::move(done)});
    pump_write();
}

// Moves as much of the pending write into lwIP's send buffer as it takes now.
void TcpFlow::pump_write() {
    if (write_ == nullptr || pcb_ == nullptr) {
        return;
    }
    const auto* data = static_cast<const std::uint8_t*>(write_->buffer.data());
    const std::size_t size = write_->buffer.size();
    std::size_t written = 0;
    err_t err = ERR_OK;
    while (written < size) {
        const std::size_t room = tcp_sndbuf(pcb_);
        if (room == 0) {
            break;
        }
        const auto n = static_cast<u16_t>(std::min({room, size - written, std::size_t{0xffff}}));
        const u8_t flags = TCP_WRITE_FLAG_COPY | (written + n < size ? TCP_WRITE_FLAG_MORE : 0);
        err = tcp_write(pcb_, data + written, n, flags);
        if (err != ERR_OK) {
            break;
        }
        written += n;
    }
    if (written > 0) {
        tcp_output(pcb_);
    } else if (err == ERR_MEM) {
        return;  // retried on the next acknowledgement or poll
    } else if (err != ERR_OK) {
        auto done = std::move(write_->done);
        write_.reset();
        done(error_from_lwip(err), 0);
        return;
    } else {
        return;  // the send buffer is full
    }
    auto done = std::move(write_->done);
    write_.reset();
    done({}, written);
}

void TcpFlow::shutdown_send() {
    if (send_shut_ || closed_ || pcb_ == nullptr) {
        return;
    }
    send_shut_ = true;
    if (write_ != nullptr) {
        auto done = std::move(write_->done);
        write_.reset();
        done(asio::error::operation_aborted, 0);
    }
    if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) {
        end(asio::error::connection_aborted, true);
    }
}

void TcpFlow::close() {
    end({}, false);
}

void TcpFlow::abort() {
    end({}, true);
}

void TcpFlow::cancel() {
    // A read or write that has moved bytes has already completed (its handler is posted), so what
    // is still pending here has moved nothing.
    if (read_ != nullptr) {
        auto done = std::move(read_->done);
        read_.reset();
        done(asio::error::operation_aborted, 0);
    }
    if (write_ != nullptr) {
        auto done = std::move(write_->done);
        write_.reset();
        done(asio::error::operation_aborted, 0);
    }
}

void TcpFlow::release_received() {
    for (pbuf* p : received_) {
        pbuf_free(p);
    }
    received_.clear();
    received_offset_ = 0;
}

// Clears the callbacks, so lwIP no longer reaches this flow through the pcb.
void TcpFlow::detach_pcb() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_poll(pcb_, nullptr, 0);
    if (stack_ != nullptr) {
        stack_->flows.erase(this);
    }
}

void TcpFlow::end(std::error_code reason, bool reset) {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (reason) {
        error_ = reason;
    }
    std::size_t unread = 0;
    for (std::size_t i = 0; i < received_.size(); ++i) {
        unread += received_[i]->tot_len - (i == 0 ? received_offset_ : 0);
    }
    release_received();
    if (pcb_ != nullptr) {
        detach_pcb();
        if (reset) {
            tcp_abort(pcb_);
        } else {
            // Bytes dropped unread are acknowledged first, or lwIP would answer the close with a RST.
            for (; unread > 0;) {
                const auto step = static_cast<u16_t>(std::min<std::size_t>(unread, 0xffff));
                tcp_recved(pcb_, step);
                unread -= step;
            }
            if (tcp_close(pcb_) != ERR_OK) {
                tcp_abort(pcb_);
            }
        }
        pcb_ = nullptr;
    }
    stack_ = nullptr;
    const std::error_code why = error_ ? error_ : asio::error::operation_aborted;
    if (read_ != nullptr) {
        auto done = std::move(read_->done);
        read_.reset();
        done(why, 0);
    }
    if (write_ != nullptr) {
        auto done = std::move(write_->done);
        write_.reset();
        done(why, 0);
    }
}

// --- NetStack -----------------------------------------------------------------------------------

namespace {

void start_timer(const std::shared_ptr<NetStackState>& state);

void drain_events(NetStackState& s) {
    while (!s.events.empty() && s.running) {
        NetStackState::Event e = std::move(s.events.front());
        s.events.pop_front();
        if (e.flow != nullptr) {
            if (e.flow->is_open()) {
                s.handlers.accept(std::move(e.flow));
            }
            continue;
        }
        pbuf* p = e.datagram;
        std::span<const std::uint8_t> payload;
        if (p->next == nullptr) {
            payload = {static_cast<const std::uint8_t*>(p->payload), p->len};
        } else {
            s.scratch.resize(p->tot_len);
            pbuf_copy_partial(p, s.scratch.data(), p->tot_len, 0);
            payload = s.scratch;
        }
        // The payload stays owned here until the handler returns.
        s.handlers.udp(e.source, e.destination, payload);
        pbuf_free(p);
    }
}

void tick(NetStackState& s) {
    tcp_tmr();
    if (++s.ticks % kTicksPerReassembly == 0) {
        ip_reass_tmr();
    }
    drain_events(s);
}

void start_timer(const std::shared_ptr<NetStackState>& state) {
    state->timer.expires_after(std::chrono::milliseconds(TCP_TMR_INTERVAL));
    state->timer.async_wait([weak = std::weak_ptr<NetStackState>(state)](std::error_code ec) {
        auto s = weak.lock();
        if (ec || s == nullptr || !s->running) {
            return;
        }
        tick(*s);
        if (s->running) {
            start_timer(s);
        }
    });
}

// Makes room for a new connection by dropping the oldest one in TIME-WAIT, as lwIP itself does when
// its pools run dry. False when every connection is still in use.
bool recycle_time_wait() {
    tcp_pcb* oldest = tcp_tw_pcbs;
    if (oldest == nullptr) {
        return false;
    }
    while (oldest->next != nullptr) {
        oldest = oldest->next;
    }
    tcp_abort(oldest);
    return true;
}

std::size_t pcbs_in_use() {
    return lwip_stats.memp[MEMP_TCP_PCB]->used;
}

}  // namespace

std::unique_ptr<NetStack> NetStack::create(asio::io_context& io,
                                           const NetStackOptions& options,
                                           Handlers handlers,
                                           std::string& error) {
    if (options.mtu < 576 || options.mtu > 65535) {
        error = "MTU " + std::to_string(options.mtu) + " is outside 576 to 65535";
        return nullptr;
    }
    if (options.prefix_length > 32) {
        error = "prefix length " + std::to_string(options.prefix_length) + " is over 32";
        return nullptr;
    }
    const std::uint32_t own = options.address.to_uint();
    if (is_martian(own)) {
        error = "the stack's address " + options.address.to_string() + " cannot be a host address";
        return nullptr;
    }
    if (options.max_tcp_connections == 0) {
        error = "the TCP connection limit is 0";
        return nullptr;
    }
    if (g_stack_exists.exchange(true)) {
        error = "another network stack runs in this process";
        return nullptr;
    }

    auto state = std::make_shared<NetStackState>(io, options, std::move(handlers));
    NetStackState& s = *state;
    s.own_address = own;
    const std::uint32_t mask_host =
        options.prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - options.prefix_length);
    if (options.prefix_length <= 30) {
        s.subnet_broadcast = own | ~mask_host;
    }

    lwip_init();
    const ip4_addr_t address = lwip_address(options.address);
    const ip4_addr_t mask = lwip_address(asio::ip::address_v4(mask_host));
    const ip4_addr_t gateway = lwip_address(asio::ip::address_v4::any());
    netif_add(&s.nif, &address, &mask, &gateway, &s, &NetStackInternals::netif_init, ip4_input);
    netif_set_default(&s.nif);
    netif_set_link_up(&s.nif);
    netif_set_up(&s.nif);

    // Bound to a fixed port: lwIP's own choice (port 0) fails now and then, when its random first
    // port is 65535 and the next one wraps to 0. No other pcb exists yet, so this port is free.
    tcp_pcb* pcb = tcp_new();
    tcp_pcb* listener = nullptr;
    if (pcb != nullptr && tcp_bind(pcb, IP_ADDR_ANY, 1) == ERR_OK) {
        listener = tcp_listen(pcb);
    }
    raw_pcb* udp = raw_new(IP_PROTO_UDP);
    if (listener == nullptr || udp == nullptr) {
        if (listener != nullptr) {
            tcp_close(listener);
        } else if (pcb != nullptr) {
            tcp_abort(pcb);
        }
        if (udp != nullptr) {
            raw_remove(udp);
        }
        netif_remove(&s.nif);
        g_stack_exists = false;
        error = "lwIP could not set up its listening pcbs";
        return nullptr;
    }
    // Idle, the listener holds port 0, which no packet reaches (input drops port 0).
    listener->local_port = 0;
    tcp_arg(listener, &s);
    tcp_accept(listener, &NetStackInternals::accept);
    s.listener = listener;
    raw_recv(udp, &NetStackInternals::udp_received, &s);
    s.udp = udp;
    s.running = true;
    start_timer(state);
    return std::unique_ptr<NetStack>(new NetStack(std::move(state)));
}

NetStack::~NetStack() {
    stop();
}

void NetStack::input(const std::uint8_t* data, std::size_t size) {
    NetStackState& s = *state_;
    if (!s.running || data == nullptr || size < kIpHeader) {
        return;
    }
    // The checks lwIP does not make, or makes only after it has read the fields.
    if ((data[0] >> 4) != 4) {
        return;  // IPv6 and garbage: the adapter's network is IPv4 only
    }
    const std::size_t ihl = std::size_t{data[0] & 0x0fu} * 4;
    const std::size_t total = load16(data + 2);
    if (ihl < kIpHeader || total < ihl || total > size) {
        return;
    }
    const std::uint32_t source = load32(data + 12);
    const std::uint32_t destination = load32(data + 16);
    if (is_martian(source) || is_martian(destination) || source == destination ||
        (s.subnet_broadcast != 0 && (source == s.subnet_broadcast || destination == s.subnet_broadcast))) {
        return;
    }
    const std::uint8_t protocol = data[9];
    const std::uint16_t fragment = load16(data + 6);
    const bool fragmented = (fragment & 0x3fff) != 0;  // more fragments, or an offset
    const bool first_fragment = (fragment & 0x1fff) == 0;
    const std::uint8_t* l4 = data + ihl;
    const std::size_t l4_size = total - ihl;
    bool new_connection = false;
    switch (protocol) {
    case IP_PROTO_TCP: {
        // TCP is never fragmented on this link (senders set DF and the MTU is the adapter's);
        // taking fragments would let a SYN reach lwIP without its port known here.
        if (fragmented || l4_size < kTcpHeader) {
            return;
        }
        if (load16(l4) == 0 || load16(l4 + 2) == 0) {
            return;
        }
        const std::uint8_t flags = l4[13];
        new_connection = (flags & (kTcpSyn | kTcpAck)) == kTcpSyn;
        break;
    }
    case IP_PROTO_UDP:
        // Only the first fragment has the header; the rest are checked once reassembled.
        if (first_fragment && (l4_size < kUdpHeader || load16(l4) == 0 || load16(l4 + 2) == 0)) {
            return;
        }
        break;
    case IP_PROTO_ICMP:
        if (destination != s.own_address) {
            return;  // a ping through the tunnel is not ours to answer
        }
        break;
    default:
        return;
    }
    if (new_connection && pcbs_in_use() >= s.options.max_tcp_connections && !recycle_time_wait()) {
        return;
    }

    pbuf* p =
        pbuf_alloc(PBUF_RAW, static_cast<u16_t>(std::min<std::size_t>(total + kTailSlack, 0xffff)), PBUF_RAM);
    if (p == nullptr) {
        return;
    }
    std::memcpy(p->payload, data, total);
    std::memset(static_cast<std::uint8_t*>(p->payload) + total, 0, p->tot_len - total);
    pbuf_realloc(p, static_cast<u16_t>(total));
    if (protocol != IP_PROTO_ICMP) {
        ip4_addr_set_u32(ip_2_ip4(&s.nif.ip_addr), lwip_htonl(destination));
    }
    if (new_connection) {
        s.listener->local_port = load16(l4 + 2);
    }
    ip4_input(p, &s.nif);
    s.listener->local_port = 0;
    ip4_addr_set_u32(ip_2_ip4(&s.nif.ip_addr), lwip_htonl(s.own_address));
    drain_events(s);
}

std::error_code NetStack::send_udp(const asio::ip::udp::endpoint& from,
                                   const asio::ip::udp::endpoint& to,
                                   std::span<const std::uint8_t> payload) {
    NetStackState& s = *state_;
    if (!s.running) {
        return asio::error::shut_down;
    }
    if (!from.address().is_v4() || !to.address().is_v4() || from.port() == 0 || to.port() == 0) {
        return asio::error::invalid_argument;
    }
    if (payload.size() > 0xffff - kIpHeader - kUdpHeader) {
        return asio::error::message_size;
    }
    pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(kUdpHeader + payload.size()), PBUF_RAM);
    if (p == nullptr) {
        return asio::error::no_buffer_space;
    }
    auto* h = static_cast<std::uint8_t*>(p->payload);
    const std::uint16_t length = static_cast<std::uint16_t>(kUdpHeader + payload.size());
    const std::array<std::uint16_t, 4> fields{from.port(), to.port(), length, 0};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        h[2 * i] = static_cast<std::uint8_t>(fields[i] >> 8);
        h[2 * i + 1] = static_cast<std::uint8_t>(fields[i]);
    }
    if (!payload.empty()) {
        std::memcpy(h + kUdpHeader, payload.data(), payload.size());
    }
    ip_addr_t source;
    ip_addr_t destination;
    ip_addr_copy_from_ip4(source, lwip_address(from.address().to_v4()));
    ip_addr_copy_from_ip4(destination, lwip_address(to.address().to_v4()));
    std::uint16_t sum = ip_chksum_pseudo(p, IP_PROTO_UDP, length, &source, &destination);
    if (sum == 0) {
        sum = 0xffff;  // 0 would mean "no checksum"
    }
    std::memcpy(h + 6, &sum, 2);  // already in network order
    const err_t err = ip4_output_if_src(p, ip_2_ip4(&source), ip_2_ip4(&destination), IP_DEFAULT_TTL, 0,
                                        IP_PROTO_UDP, &s.nif);
    pbuf_free(p);
    return error_from_lwip(err);
}

void NetStack::stop() {
    NetStackState& s = *state_;
    if (!s.running) {
        return;
    }
    s.running = false;
    s.timer.cancel();
    s.held_acks.clear();  // the connections they acknowledge are reset below
    // Flows first, so their programs get a RST and their operations end with operation_aborted.
    std::vector<TcpFlow*> flows(s.flows.begin(), s.flows.end());
    for (TcpFlow* flow : flows) {
        flow->end(asio::error::operation_aborted, true);
    }
    s.flows.clear();
    for (NetStackState::Event& e : s.events) {
        if (e.datagram != nullptr) {
            pbuf_free(e.datagram);
        }
    }
    s.events.clear();
    // Then the connections no flow holds any more: closing, in handshake, or in TIME-WAIT.
    while (tcp_active_pcbs != nullptr) {
        tcp_abort(tcp_active_pcbs);
    }
    while (tcp_tw_pcbs != nullptr) {
        tcp_abort(tcp_tw_pcbs);
    }
    tcp_arg(s.listener, nullptr);
    tcp_close(s.listener);
    s.listener = nullptr;
    raw_remove(s.udp);
    s.udp = nullptr;
    // Datagrams still waiting for fragments age out once the reassembly timer has run its course.
    s.muted = true;
    for (int i = 0; i <= IP_REASS_MAXAGE; ++i) {
        ip_reass_tmr();
    }
    netif_remove(&s.nif);
    g_stack_exists = false;
}

std::size_t NetStack::tcp_connections() const {
    return state_->running ? pcbs_in_use() : 0;
}

std::size_t NetStack::open_flows() const {
    return state_->flows.size();
}

void NetStack::run_timers_for_test(int ticks) {
    for (int i = 0; i < ticks && state_->running; ++i) {
        tick(*state_);
    }
}
