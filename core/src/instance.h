#pragma once
// One running core: its document, listeners, worker threads and adapter. Starting checks and binds
// everything before any thread runs, so a start either fails whole or runs whole; destroying the
// object stops it (listeners, every connection, the adapter).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "base/error.h"
#include "config.h"
#include "faults.h"
#include "outbound.h"
#include "platform.h"
#include "tun_inbound.h"
#include "tun_system.h"

namespace kcore {

struct StartOptions {
    AdapterFault adapter = AdapterFault::None;
    std::chrono::milliseconds adapter_delay{0};
    // Tests: the packets of each tun inbound come from here instead of the adapter's session.
    std::function<std::unique_ptr<PacketSession>()> test_session;
    // Tests: the system calls around each tun inbound's adapter go here instead of the platform's.
    std::function<std::unique_ptr<TunSystem>()> test_system;
};

// A worker's io_context whose pending operations can be destroyed apart from its services. A
// listener accepts onto every worker in turn, so an operation pending on one worker may hold a
// socket of another; every worker's operations must be gone before any worker's services are.
class WorkerContext : public asio::io_context {
public:
    using asio::io_context::io_context;
    // Destroys every handler not yet run, and with them what they hold; idempotent.
    void drop_pending() { shutdown(); }
};

class Instance {
public:
    [[nodiscard]] static Result<std::unique_ptr<Instance>> start(std::string_view document,
                                                                 const StartOptions& opts);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

private:
    Instance() = default;
    void stop();

    CoreConfig cfg_;
    std::unique_ptr<Services> services_;
    std::vector<std::unique_ptr<WorkerContext>> contexts_;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
    std::vector<std::thread> threads_;

    // The adapter, and the thread that creates it late when a test asks for a delay.
    std::mutex adapter_lock_;
    std::condition_variable adapter_wake_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::vector<std::unique_ptr<TunService>> tun_services_;
    // Address, routes, filters and the rest around each adapter; taken back before the adapter goes.
    std::vector<std::unique_ptr<TunSystemChanges>> system_changes_;
    std::thread adapter_thread_;
};

}  // namespace kcore
