#include "instance.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "base/builtin.h"
#include "errors.h"
#include "reclaim.h"
#include "socks.h"
#include "tls.h"

namespace kcore {
namespace {

awaitable<Result<std::unique_ptr<Stream>>> open_through(OutboundHandler& out, Endpoint e) {
    auto got = co_await out.open(e);
    if (!got) {
        co_return fail(std::move(got.error().error));
    }
    co_return std::move(*got);
}

awaitable<Result<std::unique_ptr<Stream>>> dns_tls(std::shared_ptr<TlsContext> ctx,
                                                   std::unique_ptr<Stream> s,
                                                   std::string host) {
    TlsParams p;
    p.name = std::move(host);
    p.alpn = {"http/1.1"};
    co_return co_await tls_connect(std::move(s), std::move(ctx), std::move(p));
}

awaitable<void> accept_loop(tcp::acceptor& acceptor,
                            std::vector<asio::io_context*> contexts,
                            const SocksInbound& cfg,
                            const std::string& tag,
                            const Services& services) {
    auto ex = co_await asio::this_coro::executor;
    std::size_t next = 0;
    for (;;) {
        asio::io_context& target = *contexts[next++ % contexts.size()];
        auto [ec, sock] = co_await acceptor.async_accept(target, nothrow_awaitable);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            // Out of descriptors or a client that left early: wait a little instead of spinning.
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            (void)co_await pause.async_wait(nothrow_awaitable);
            continue;
        }
        asio::co_spawn(target, serve_socks(std::move(sock), cfg, tag, services), [](std::exception_ptr) {});
    }
}

// Often enough that a flood's memory is back within seconds of its end, seldom enough to cost nothing.
constexpr auto kMemoryLook = std::chrono::seconds(5);

awaitable<void> return_memory_after_floods() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kMemoryLook);
        auto [ec] = co_await timer.async_wait(nothrow_awaitable);
        if (ec) {
            co_return;
        }
        if (connection_gauge().drained()) {
            return_free_memory();
            connection_gauge().returned();
        }
    }
}

bool needs_tls(const CoreConfig& cfg) {
    const bool tls_node = std::any_of(cfg.outbounds.begin(), cfg.outbounds.end(), [](const Outbound& o) {
        const auto* v = std::get_if<VlessOutbound>(&o.kind);
        return v != nullptr && v->tls;
    });
    const bool doh = std::any_of(cfg.dns.servers.begin(), cfg.dns.servers.end(),
                                 [](const DnsServer& s) { return s.transport == DnsTransport::Https; });
    return tls_node || doh;
}

}  // namespace

Result<std::unique_ptr<Instance>> Instance::start(std::string_view document, const StartOptions& opts) {
    auto cfg = parse_core_config(document);
    if (!cfg) {
        return fail(cfg.error());
    }
    std::unique_ptr<Instance> inst(new Instance());
    inst->cfg_ = std::move(*cfg);
    const CoreConfig& c = inst->cfg_;
    const Path module_dir = core_module_dir();
    GeoLoader geo(c.asset_dir.empty() ? module_dir : path_from_utf8(c.asset_dir));

    auto services = std::make_unique<Services>();
    services->conn_idle_seconds = c.conn_idle_seconds;
    auto router = Router::build(c.rules, c.outbounds, geo);
    if (!router) {
        return fail(router.error());
    }
    services->router = std::move(*router);
    auto dns = DnsClient::create(c.dns, geo);
    if (!dns) {
        return fail(dns.error());
    }
    services->dns = std::move(*dns);
    if (needs_tls(c)) {
        auto tls = TlsContext::create(builtin_settings().root_store_pem);
        if (!tls) {
            return fail(tls.error());
        }
        services->tls = std::move(*tls);
    }
    for (const auto& o : c.outbounds) {
        auto handler = make_outbound(o, *services);
        if (!handler) {
            return fail(handler.error());
        }
        services->outbounds.push_back(std::move(*handler));
    }
    Services* svc = services.get();
    const std::string dns_tag = c.dns.tag;
    svc->dns->set_router([svc, dns_tag](const Endpoint& server, bool udp) {
        OutboundHandler& out = svc->route(Origin{dns_tag, {}}, server, udp);
        DnsRoute r;
        r.direct = out.direct();
        r.blocked = out.kind() != OutboundHandler::Kind::Connect;
        r.open = [&out](const Endpoint& e) { return open_through(out, e); };
        return r;
    });
    svc->dns->set_tls([tls = svc->tls](std::unique_ptr<Stream> s, std::string host) {
        return dns_tls(tls, std::move(s), std::move(host));
    });
    inst->services_ = std::move(services);

    // At most 4: every CPU (15 here) was no faster on 1 or 8 connections against the bench's node,
    // and lost up to 13 % on 8 (TCP up, TLS down) on a machine shared with other work.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < workers; ++i) {
        inst->contexts_.push_back(std::make_unique<WorkerContext>(1));
    }
    std::vector<asio::io_context*> contexts;
    for (auto& ctx : inst->contexts_) {
        contexts.push_back(ctx.get());
    }

    // Every listener is bound before anything runs, so a port in use fails the start.
    std::size_t n = 0;
    for (const auto& in : c.inbounds) {
        const auto* socks = std::get_if<SocksInbound>(&in.kind);
        if (socks == nullptr) {
            continue;
        }
        const std::string where = "inbound \"" + in.tag + "\"";
        asio::error_code ec;
        const auto addr = asio::ip::make_address(socks->listen, ec);
        if (ec) {
            return fail(where + ": listen is not an address");
        }
        const tcp::endpoint ep(addr, socks->port);
        auto acceptor = std::make_unique<tcp::acceptor>(*contexts[n % contexts.size()]);
        acceptor->open(ep.protocol(), ec);
#ifndef _WIN32
        // On Windows this option would let another socket take the port from us.
        if (!ec) {
            acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        }
#endif
        if (!ec) {
            acceptor->bind(ep, ec);
        }
        if (!ec) {
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            return fail(
                socket_error(where + ": listen " + socks->listen + ":" + std::to_string(socks->port), ec));
        }
        asio::co_spawn(*contexts[n % contexts.size()],
                       accept_loop(*acceptor, contexts, *socks, in.tag, *inst->services_),
                       [](std::exception_ptr) {});
        inst->acceptors_.push_back(std::move(acceptor));
        ++n;
    }

    for (const auto& in : c.inbounds) {
        const auto* tun = std::get_if<TunInbound>(&in.kind);
        if (tun == nullptr || opts.adapter == AdapterFault::Never) {
            continue;
        }
        if (opts.adapter == AdapterFault::Delay) {
            Instance* self = inst.get();
            const std::string name = tun->name;
            const auto delay = opts.adapter_delay;
            if (!inst->adapter_thread_.joinable()) {
                inst->adapter_thread_ = std::thread([self, module_dir, name, delay] {
                    std::unique_lock lock(self->adapter_lock_);
                    if (self->adapter_wake_.wait_for(lock, delay, [self] { return self->stopping_; })) {
                        return;
                    }
                    lock.unlock();
                    auto a = create_adapter(module_dir, name);
                    lock.lock();
                    if (a) {
                        self->adapters_.push_back(std::move(*a));
                    }
                });
            }
            continue;
        }
        const std::string where = "inbound \"" + in.tag + "\"";
        // Settings the system changes could not carry out refuse the start before an adapter exists.
        auto plan = plan_tun_system(tun->settings, tun->mtu);
        if (!plan) {
            return fail(std::move(plan.error()).context(where));
        }
        std::unique_ptr<PacketSession> session;
        if (opts.test_session) {
            session = opts.test_session();  // in place of the adapter and its session
        } else {
            auto a = create_adapter(module_dir, tun->name);
            if (!a) {
                return fail(std::move(a.error()).context(where));
            }
            Adapter& adapter = **a;
            inst->adapters_.push_back(std::move(*a));
            auto opened = adapter.open_session();
            if (!opened) {
                return fail(std::move(opened.error()).context(where));
            }
            session = std::move(*opened);
        }
        if (session == nullptr) {
            continue;
        }
        // Every flow of the adapter lives on the first worker, the one thread lwIP allows.
        auto svc = TunService::create(*contexts[0], *tun, in.tag, *inst->services_, std::move(session));
        if (!svc) {
            return fail(std::move(svc.error()).context(where));
        }
        inst->tun_services_.push_back(std::move(*svc));

        // The system around the adapter: a real adapter's, or a test's stand-in for it.
        std::unique_ptr<TunSystem> system;
        TunTarget target{0, tun->name};
        if (opts.test_system) {
            system = opts.test_system();
        } else if (!opts.test_session) {
            system = make_platform_tun_system(
                [](std::optional<std::uint32_t> index) { set_outbound_interface(index.value_or(0)); });
            target.luid = inst->adapters_.back()->luid();
        }
        if (system != nullptr) {
            // The machine may move to another network while the tunnel runs; a network change
            // takes seconds itself, so looking every two seconds adds little to it.
            const auto follow = opts.test_system
                                    ? std::nullopt
                                    : std::optional<std::chrono::milliseconds>(std::chrono::seconds(2));
            auto changes = TunSystemChanges::apply(std::move(system), std::move(target), *plan, follow);
            if (!changes) {
                return fail(std::move(changes.error()).context(where));
            }
            inst->system_changes_.push_back(std::move(*changes));
        }
    }

    for (auto& svc : inst->tun_services_) {
        svc->start();
    }
    // On the last worker: the first carries the adapter's stack.
    asio::co_spawn(*inst->contexts_.back(), return_memory_after_floods(), [](std::exception_ptr) {});
    for (auto& ctx : inst->contexts_) {
        asio::io_context* raw = ctx.get();
        inst->threads_.emplace_back([raw] {
            auto guard = asio::make_work_guard(*raw);
            for (;;) {
                try {
                    raw->run();
                    return;
                } catch (...) {
                    // A handler that threw must not take the whole process down; keep serving.
                }
            }
        });
    }
    return inst;
}

void Instance::stop() {
    {
        std::lock_guard lock(adapter_lock_);
        stopping_ = true;
    }
    adapter_wake_.notify_all();
    if (adapter_thread_.joinable()) {
        adapter_thread_.join();
    }
    // The stacks end while their threads run and the sessions still send, so every program's
    // connection is reset rather than left hanging.
    for (auto& svc : tun_services_) {
        svc->stop(!threads_.empty());
    }
    for (auto& ctx : contexts_) {
        ctx->stop();
    }
    for (auto& t : threads_) {
        t.join();
    }
    threads_.clear();
    // Nothing runs any more that could use them: filters, routes, the sockets' binding, DNS and
    // address go, in reverse order, while the adapter still exists.
    while (!system_changes_.empty()) {
        system_changes_.pop_back();
    }
    // Closing the listeners turns their pending accepts into handlers that will never run. Then every
    // worker's pending handlers go (every connection still open, each accept with the socket it
    // carries for another worker) while all the workers' services still exist; only then may the
    // objects built on them and the workers themselves go.
    for (auto& acceptor : acceptors_) {
        asio::error_code ignored;
        acceptor->close(ignored);
    }
    for (auto& ctx : contexts_) {
        ctx->drop_pending();
    }
    acceptors_.clear();
    tun_services_.clear();
    contexts_.clear();
    adapters_.clear();
    services_.reset();
}

Instance::~Instance() {
    stop();
}

}  // namespace kcore
