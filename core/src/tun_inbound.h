#pragma once
// The tun inbound's packet path: the adapter's packets go through the user-space TCP/IP stack, and
// every TCP connection a program of the machine opens is carried to the router and the outbounds
// like a SOCKS connection to the address it connected to. Its UDP datagrams are carried as sessions
// (see udp.h), DNS datagrams the rules give the dns outbound answered by it.
//
// Threads: the stack lives on one io_context and is only touched there; the session's reader
// thread only posts copies of the packets to it.
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "base/error.h"
#include "config.h"
#include "netstack.h"
#include "outbound.h"
#include "platform.h"
#include "udp.h"

namespace kcore {

class TunService {
public:
    // Creates the stack for `cfg` on `io` (whose thread must not run yet); reading starts with
    // `start`.
    [[nodiscard]] static Result<std::unique_ptr<TunService>> create(asio::io_context& io,
                                                                    const TunInbound& cfg,
                                                                    std::string tag,
                                                                    const Services& services,
                                                                    std::unique_ptr<PacketSession> session);
    ~TunService();
    TunService(const TunService&) = delete;
    TunService& operator=(const TunService&) = delete;

    void start();
    // Ends reading, ends every datagram session, resets every flow through the session, which still
    // sends, and destroys the stack on its thread. `io_running`: whether that thread runs (else this thread
    // is it).
    void stop(bool io_running);

private:
    // The session's side of the stack's output, shared with the flushes posted for it; touched on
    // the stack's thread only.
    struct Outbox {
        PacketSession* session = nullptr;  // null once the stack has ended
        bool flush_posted = false;
    };

    struct Inbox;
    void take_in(const std::shared_ptr<Inbox>& inbox);

    TunService(asio::io_context& io, std::unique_ptr<PacketSession> session)
        : io_(io), session_(std::move(session)) {}

    asio::io_context& io_;
    std::unique_ptr<PacketSession> session_;
    std::unique_ptr<NetStack> stack_;
    std::unique_ptr<UdpSessions> udp_;
    std::shared_ptr<Outbox> outbox_;
    bool reading_ = false;
};

}  // namespace kcore
