#include "tun_inbound.h"

#include <algorithm>
#include <cstring>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "netstack.h"
#include "relay.h"
#include "tun_plan.h"
#include "udp.h"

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

void TunService::start() {
    reading_ = true;
    session_->start_reading([this](std::vector<std::uint8_t> packet) {
        asio::post(io_, [this, packet = std::move(packet)] {
            if (stack_ != nullptr) {
                stack_->input(packet);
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
        if (udp_ != nullptr) {
            udp_->close();
        }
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
