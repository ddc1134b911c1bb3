#include "tun_inbound.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "netstack.h"
#include "relay.h"
#include "tun_plan.h"

namespace kcore {
namespace {

constexpr std::string_view kDefaultGateway = "172.19.0.1/30";

// A flow of the stack as the relay's stream.
class FlowStream final : public Stream {
public:
    explicit FlowStream(std::shared_ptr<TcpFlow> flow) : flow_(std::move(flow)) {}
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
        auto [e, n] = co_await flow_->async_read_some(buf, nothrow_awaitable);
        ec = e;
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

// One DNS query of a datagram as the DNS-over-TCP stream the dns outbound serves: the query framed
// by its length, then the end; what the outbound writes back is kept.
class QueryStream final : public Stream {
public:
    explicit QueryStream(std::string query) {
        in_ += static_cast<char>(query.size() >> 8);
        in_ += static_cast<char>(query.size() & 0xFF);
        in_ += query;
    }
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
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
        if (out_.size() < 2) {
            return {};
        }
        const std::size_t len =
            (static_cast<std::uint8_t>(out_[0]) << 8) | static_cast<std::uint8_t>(out_[1]);
        return out_.size() < 2 + len ? std::string() : out_.substr(2, len);
    }

private:
    std::string in_;
    std::string out_;
};

awaitable<void> serve_flow(std::shared_ptr<TcpFlow> flow, std::string tag, const Services& services) {
    Endpoint dest;
    dest.ip = flow->destination().address();
    dest.port = flow->destination().port();
    FlowStream client(flow);
    OutboundHandler& out = services.route(Origin{tag, {}}, dest, false);
    if (out.kind() != OutboundHandler::Kind::Connect) {
        if (out.answers()) {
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
    co_await relay(client, **remote, {}, std::chrono::seconds(services.conn_idle_seconds));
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
    PacketSession* out = svc->session_.get();
    NetStack::Handlers handlers;
    handlers.output = [out](std::span<const std::uint8_t> packet) { out->send(packet); };
    handlers.accept = [&io, tag, &services](std::shared_ptr<TcpFlow> flow) {
        asio::co_spawn(io, serve_flow(std::move(flow), tag, services), [](std::exception_ptr) {});
    };
    // Datagrams the rules give the dns outbound are answered by the core's DNS; others are not
    // carried yet and are dropped.
    TunService* self = svc.get();
    handlers.udp = [self, &io, tag, &services](const asio::ip::udp::endpoint& source,
                                               const asio::ip::udp::endpoint& destination,
                                               std::span<const std::uint8_t> payload) {
        Endpoint dest;
        dest.ip = destination.address();
        dest.port = destination.port();
        OutboundHandler& out = services.route(Origin{tag, {}}, dest, true);
        if (out.kind() != OutboundHandler::Kind::Dns || payload.empty()) {
            return;
        }
        std::string query(payload.begin(), payload.end());
        asio::co_spawn(
            io,
            [self, &out, source, destination, query = std::move(query)]() -> awaitable<void> {
                QueryStream stream(query);
                co_await out.serve(stream);
                const std::string answer = stream.answer();
                if (!answer.empty() && self->stack_ != nullptr) {
                    (void)self->stack_->send_udp(
                        destination, source,
                        std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
                }
            },
            [](std::exception_ptr) {});
    };
    std::string error;
    svc->stack_ = NetStack::create(io, options, std::move(handlers), error);
    if (svc->stack_ == nullptr) {
        return fail("tcp/ip stack: " + error);
    }
    return svc;
}

void TunService::start() {
    reading_ = true;
    // The reader thread queues packets and wakes the stack's thread once per batch rather than once
    // per packet: a post and a thread wake-up cost more than lwIP's work on a segment, and a batch
    // taken in at once is acknowledged once. The queue is bounded like the adapter's ring; beyond
    // that the program's TCP resends what is dropped.
    struct Inbox {
        std::mutex lock;
        std::vector<std::vector<std::uint8_t>> packets;
        bool posted = false;
    };
    constexpr std::size_t kMaxQueued = 4096;
    auto inbox = std::make_shared<Inbox>();
    session_->start_reading([this, inbox](std::vector<std::uint8_t> packet) {
        {
            std::lock_guard lock(inbox->lock);
            if (inbox->packets.size() >= kMaxQueued) {
                return;
            }
            inbox->packets.push_back(std::move(packet));
            if (inbox->posted) {
                return;
            }
            inbox->posted = true;
        }
        asio::post(io_, [this, inbox] {
            std::vector<std::vector<std::uint8_t>> batch;
            {
                std::lock_guard lock(inbox->lock);
                batch.swap(inbox->packets);
                inbox->posted = false;
            }
            for (const auto& p : batch) {
                if (stack_ == nullptr) {
                    return;
                }
                stack_->input(p);
            }
        });
    });
}

void TunService::stop(bool io_running) {
    if (reading_) {
        session_->stop_reading();
        reading_ = false;
    }
    auto end_stack = [this] {
        if (stack_ != nullptr) {
            stack_->stop();
            stack_.reset();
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
