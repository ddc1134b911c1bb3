#include "tun_inbound.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "netstack.h"
#include "relay.h"
#include "sniff.h"
#include "tun_plan.h"
#include "udp.h"

namespace kcore {
namespace {

constexpr std::string_view kDefaultGateway = "172.19.0.1/30";

// A flow of the stack as the relay's stream.
class FlowStream final : public Stream {
public:
    explicit FlowStream(std::shared_ptr<TcpFlow> flow) : flow_(std::move(flow)) {}
    static constexpr int kGatherRounds = 8;
    // A batch of the adapter's packets carries a few segments of a flow, so a read would hand the
    // relay a few KiB for one write to the node. While more batches are already queued for the
    // stack (a busy upload), the read lets them in first and takes their bytes as well, up to half
    // the buffer; with none queued it returns at once, adding no delay.
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
        auto [e, n] = co_await flow_->async_read_some(buf, nothrow_awaitable);
        ec = e;
        for (int round = 0; !ec && round < kGatherRounds && n < buf.size() / 2; ++round) {
            co_await asio::post(flow_->get_executor(), asio::use_awaitable);
            if (!flow_->has_received()) {
                break;
            }
            auto [more_ec, more] = co_await flow_->async_read_some(buf + n, nothrow_awaitable);
            if (more_ec) {
                break;  // the next read sees it again
            }
            n += more;
        }
        co_return n;
    }
    awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) override {
        auto [e, n] = co_await asio::async_write(*flow_, buf, nothrow_awaitable);
        (void)n;
        ec = e;
    }
    awaitable<void> shutdown_send() override {
        flow_->shutdown_send();
        co_return;
    }
    void close() override { flow_->close(); }

private:
    std::shared_ptr<TcpFlow> flow_;
};

// A client stream whose first bytes were already read (while sniffing): they come first.
class PrefixedStream final : public Stream {
public:
    PrefixedStream(Stream& inner, std::string prefix) : inner_(inner), prefix_(std::move(prefix)) {}
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
        if (prefix_.size() == taken_) {
            const std::size_t n = co_await inner_.read_some(buf, ec);
            co_return n;
        }
        ec = {};
        const std::size_t n = std::min(buf.size(), prefix_.size() - taken_);
        std::memcpy(buf.data(), prefix_.data() + taken_, n);
        taken_ += n;
        co_return n;
    }
    awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) override {
        co_await inner_.write_all(buf, ec);
    }
    awaitable<void> shutdown_send() override { co_await inner_.shutdown_send(); }
    void close() override { inner_.close(); }

private:
    Stream& inner_;
    std::string prefix_;
    std::size_t taken_ = 0;
};

// How long a new flow may keep silent before it counts as one where the server speaks first
// (SMTP, FTP, MySQL), whose greeting waits this long. A client that speaks first writes its request
// or ClientHello right after the handshake, and the program and the stack share one machine, so its
// first bytes come within milliseconds even on a busy one; the rest of a ClientHello split over
// several segments follows back to back.
constexpr std::chrono::milliseconds kSniffWait{300};

struct FirstBytes {
    std::string bytes;
    std::string host;  // empty when the sniffers found none
    // The flow failed or was closed while its first bytes were read; nothing can be carried.
    bool gone = false;
};

// Reads a new flow's first bytes until the enabled sniffers decide, the cap is reached, the program
// ends its side, or the wait is over.
awaitable<FirstBytes> read_first_bytes(const std::shared_ptr<TcpFlow>& flow, const Sniffing& sniffing) {
    struct Watch {
        bool expired = false;
        bool finished = false;  // set before the wait's handler may run late
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(flow->get_executor());
    timer.expires_after(kSniffWait);
    timer.async_wait([watch, weak = std::weak_ptr<TcpFlow>(flow)](std::error_code ec) {
        if (ec || watch->finished) {
            return;
        }
        watch->expired = true;
        if (auto f = weak.lock()) {
            f->cancel();
        }
    });
    FirstBytes out;
    std::string buf(kSniffMaxBytes, '\0');
    std::size_t have = 0;
    while (have < buf.size() && !watch->expired) {
        auto [ec, n] = co_await flow->async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                      nothrow_awaitable);
        have += n;
        if (n > 0) {
            SniffOutcome found = sniff_host(std::string_view(buf.data(), have), sniffing.http, sniffing.tls);
            if (found.status != SniffStatus::NeedMore) {
                out.host = std::move(found.host);
                break;
            }
        }
        if (ec) {
            // The end of the program's side still lets what it sent be carried; a cancel after the
            // wait leaves the flow open. Anything else ended the flow.
            out.gone = !flow->is_open() || !(ec == asio::error::eof || ec == asio::error::operation_aborted);
            break;
        }
    }
    watch->finished = true;
    timer.cancel();
    buf.resize(have);
    out.bytes = std::move(buf);
    co_return out;
}

awaitable<void> serve_flow(std::shared_ptr<TcpFlow> flow,
                           std::string tag,
                           const Services& services,
                           Sniffing sniffing) {
    Endpoint dest;
    dest.ip = flow->destination().address();
    dest.port = flow->destination().port();
    FirstBytes first;
    if (sniffing.enabled && (sniffing.http || sniffing.tls)) {
        auto got = co_await read_first_bytes(flow, sniffing);
        first = std::move(got);
        if (first.gone) {
            flow->abort();
            co_return;
        }
        if (!first.host.empty() && !sniffing.route_only) {
            dest.domain = first.host;
            dest.ip = asio::ip::address();
        }
    }
    FlowStream flow_stream(flow);
    const Origin origin{tag, {}};
    OutboundHandler& out = *services.outbounds[services.router.pick(
        RouteQuery{origin, dest, false, dest.is_domain() ? std::string_view() : first.host})];
    if (out.kind() != OutboundHandler::Kind::Connect) {
        if (out.answers()) {
            PrefixedStream client(flow_stream, std::move(first.bytes));
            co_await out.serve(client);
        } else {
            flow->abort();
        }
        co_return;
    }
    auto remote = co_await out.open(dest);
    if (!remote) {
        // The program sees a refused connection, as it would from the destination itself.
        flow->abort();
        co_return;
    }
    co_await relay(flow_stream, **remote, std::move(first.bytes),
                   std::chrono::seconds(services.conn_idle_seconds));
}

}  // namespace

Result<std::unique_ptr<TunService>> TunService::create(asio::io_context& io,
                                                       const TunInbound& cfg,
                                                       std::string tag,
                                                       const Services& services,
                                                       std::unique_ptr<PacketSession> session) {
    std::vector<std::string> gateway;
    if (const auto it = cfg.settings.find("gateway"); it != cfg.settings.end() && it->is_array()) {
        for (const auto& g : *it) {
            if (g.is_string()) {
                gateway.push_back(g.get<std::string>());
            }
        }
    }
    if (gateway.empty() && !cfg.settings.contains("gateway")) {
        // The adapter's network that the client itself always asks for.
        gateway.push_back(std::string(kDefaultGateway));
    }
    auto addressing = tun_addressing(gateway);
    if (!addressing) {
        return fail(std::move(addressing.error()).context("gateway"));
    }
    NetStackOptions options;
    options.address = asio::ip::address_v4(addressing->stack_address);
    options.prefix_length = addressing->prefix_length;
    options.mtu = cfg.mtu;
    if (options.mtu < 576) {
        return fail("mtu must be 576 or more");
    }

    std::unique_ptr<TunService> svc(new TunService(io, std::move(session)));
    // What the stack sends in one go (the segments of one batch taken in, of one write into a flow)
    // leaves with one flush after it, so a session that hands packets to a thread of its own wakes
    // it once per burst rather than once per packet.
    auto outbox = std::make_shared<Outbox>();
    outbox->session = svc->session_.get();
    svc->outbox_ = outbox;
    NetStack::Handlers handlers;
    handlers.output = [outbox, &io](std::span<const std::uint8_t> packet) {
        outbox->session->send(packet);
        if (!outbox->flush_posted) {
            outbox->flush_posted = true;
            asio::post(io, [outbox] {
                outbox->flush_posted = false;
                if (outbox->session != nullptr) {
                    outbox->session->flush();
                }
            });
        }
    };
    handlers.accept = [&io, tag, &services, sniffing = cfg.sniffing](std::shared_ptr<TcpFlow> flow) {
        asio::co_spawn(io, serve_flow(std::move(flow), tag, services, sniffing), [](std::exception_ptr) {});
    };
    TunService* self = svc.get();
    svc->udp_ = std::make_unique<UdpSessions>(
        io, tag, services,
        [self](const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
               std::span<const std::uint8_t> payload) {
            if (self->stack_ != nullptr) {
                (void)self->stack_->send_udp(from, to, payload);
            }
        });
    handlers.udp = [self](const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          std::span<const std::uint8_t> payload) {
        self->udp_->receive(source, destination, payload);
    };
    std::string error;
    svc->stack_ = NetStack::create(io, options, std::move(handlers), error);
    if (svc->stack_ == nullptr) {
        return fail("tcp/ip stack: " + error);
    }
    return svc;
}

// The reader thread gathers a burst of packets (whatever the adapter holds, up to kBurst) on its
// own and passes it to the stack's thread in one go, which wakes that thread only when it is not
// taking packets in already; that thread goes on taking in what arrived meanwhile before it lets
// other work run. A hand-off between the threads costs more than lwIP's work on a segment, and a
// batch taken in at once is acknowledged once. Packets are copied into buffers, each after its
// length in two bytes, and the buffers are swapped rather than freed, so no packet costs an
// allocation. The queue is bounded like the adapter's ring; beyond that the program's TCP resends
// what is dropped.
struct TunService::Inbox {
    static constexpr std::size_t kMaxQueued = 4096;
    static constexpr std::size_t kBurst = 64;
    static constexpr int kRoundsPerTurn = 8;

    std::mutex lock;
    std::vector<std::uint8_t> bytes;  // under the lock
    std::size_t count = 0;
    bool posted = false;              // the stack's thread will look again
    std::vector<std::uint8_t> local;  // the reader thread's burst
    std::size_t local_count = 0;
    std::vector<std::uint8_t> spare;  // the stack's thread's alone

    // On the reader thread; true when the stack's thread must be woken.
    bool publish() {
        if (local_count == 0) {
            return false;
        }
        bool wake = false;
        {
            std::lock_guard guard(lock);
            if (count < kMaxQueued) {
                if (bytes.empty()) {
                    bytes.swap(local);
                } else {
                    bytes.insert(bytes.end(), local.begin(), local.end());
                }
                count += local_count;
                wake = !posted;
                posted = true;
            }
        }
        local.clear();
        local_count = 0;
        return wake;
    }
};

void TunService::take_in(const std::shared_ptr<Inbox>& inbox) {
    for (int round = 0; round < Inbox::kRoundsPerTurn; ++round) {
        std::vector<std::uint8_t>& batch = inbox->spare;
        batch.clear();
        {
            std::lock_guard guard(inbox->lock);
            if (inbox->bytes.empty()) {
                inbox->posted = false;
                return;
            }
            batch.swap(inbox->bytes);
            inbox->count = 0;
        }
        for (std::size_t at = 0; at + 2 <= batch.size();) {
            const std::size_t n = (std::size_t{batch[at]} << 8) | batch[at + 1];
            if (stack_ == nullptr) {
                return;
            }
            stack_->input(batch.data() + at + 2, n);
            at += 2 + n;
        }
    }
    // Still coming: the rest of the thread's work runs first, then this again (still posted).
    asio::post(io_, [this, inbox] { take_in(inbox); });
}

void TunService::start() {
    reading_ = true;
    auto inbox = std::make_shared<Inbox>();
    session_->start_reading([this, inbox](std::span<const std::uint8_t> packet) {
        if (packet.size() > 0xffff) {
            return;  // no IPv4 packet
        }
        if (!packet.empty()) {
            inbox->local.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
            inbox->local.push_back(static_cast<std::uint8_t>(packet.size()));
            inbox->local.insert(inbox->local.end(), packet.begin(), packet.end());
            if (++inbox->local_count < Inbox::kBurst) {
                return;
            }
        }
        if (inbox->publish()) {
            asio::post(io_, [this, inbox] { take_in(inbox); });
        }
    });
}

void TunService::stop(bool io_running) {
    if (reading_) {
        session_->stop_reading();
        reading_ = false;
    }
    auto end_stack = [this] {
        if (udp_ != nullptr) {
            udp_->close();
        }
        if (stack_ != nullptr) {
            stack_->stop();
            stack_.reset();
        }
        // The resets of the flows leave now; no flush comes after this.
        if (outbox_ != nullptr && outbox_->session != nullptr) {
            outbox_->session->flush();
            outbox_->session = nullptr;
        }
    };
    if (!io_running) {
        end_stack();
        return;
    }
    std::promise<void> done;
    asio::post(io_, [&] {
        end_stack();
        done.set_value();
    });
    done.get_future().wait();
}

TunService::~TunService() {
    stop(false);
}

}  // namespace kcore
