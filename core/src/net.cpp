/*
 * Opens outgoing TCP sockets, looks names up through the system and wraps a connected socket as a
 * byte stream, handing errors back as values. connect_any ties the parts together: for one address
 * at a time it opens a socket, has prepare_outbound_socket bind it to the interface index kept in
 * a process-wide atomic, and connects, with a single Deadline over the whole loop. A Deadline and
 * its timer handler share a flag and a weak pointer, so a handler that runs after the guard is
 * gone leaves the guarded socket or stream alone.
 */
#include "net.h"

#include <algorithm>
#include <atomic>

#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "errors.h"

namespace kcore {

std::string Endpoint::text() const {
    if (is_domain()) {
        return domain + ":" + std::to_string(port);
    }
    if (ip.is_v6()) {
        // The brackets keep the port apart from the colons of the address: ::1 with port 443 gives
        // [::1]:443.
        return "[" + ip.to_string() + "]:" + std::to_string(port);
    }
    return ip.to_string() + ":" + std::to_string(port);
}

awaitable<std::size_t> TcpStream::read_some(asio::mutable_buffer buf, asio::error_code& ec) {
    auto [e, n] = co_await socket_.async_read_some(buf, nothrow_awaitable);
    ec = e;
    co_return n;
}

awaitable<void> TcpStream::write_all(asio::const_buffer buf, asio::error_code& ec) {
    // async_write repeats partial writes until the whole buffer is sent or an error comes, so ec
    // alone tells the outcome. The caller's bytes must stay valid until this resumes.
    auto [e, n] = co_await asio::async_write(socket_, buf, nothrow_awaitable);
    (void)n;
    ec = e;
}

awaitable<void> TcpStream::shutdown_send() {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}

void TcpStream::close() {
    asio::error_code ignored;
    socket_.close(ignored);
}

bool is_end_of_stream(const asio::error_code& ec) {
    // stream_truncated is what the TLS layer reports when the connection ends without a
    // close_notify; it counts as an end here, like a plain eof.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

namespace {

// Atomic because sockets are prepared on several worker threads while another thread may change
// the index. A change reaches sockets prepared afterwards, not those already open.
std::atomic<std::uint32_t> g_outbound_interface{0};

#ifdef _WIN32
asio::error_code bind_to_outbound_interface(SOCKET s) {
    const std::uint32_t index = g_outbound_interface.load(std::memory_order_acquire);
    if (index == 0) {
        return {};
    }
    WSAPROTOCOL_INFOW info{};
    int size = sizeof info;
    // A socket of another family leaves unbound and without an error. If the query itself fails,
    // the IPv4 option is still tried and its result decides.
    if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &size) == 0 &&
        info.iAddressFamily != AF_INET) {
        return {};
    }
    // IP_UNICAST_IF takes the index in network byte order.
    const DWORD value = htonl(index);
    if (::setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value) !=
        0) {
        return asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
    }
    return {};
}
#endif

}  // namespace

void set_outbound_interface(std::uint32_t index) {
    g_outbound_interface.store(index, std::memory_order_release);
}

namespace {

// A socket that cannot be bound fails rather than leave unbound: with the tunnel's routes in place
// it would loop back into the adapter.
template <typename Socket>
asio::error_code prepare(Socket& s) {
#ifdef _WIN32
    return bind_to_outbound_interface(s.native_handle());
#else
    (void)s;
    // Other platforms report success without binding, so the stored index has no effect there.
    return {};
#endif
}

}  // namespace

asio::error_code prepare_outbound_socket(tcp::socket& s) {
    return prepare(s);
}

asio::error_code prepare_outbound_socket(asio::ip::udp::socket& s) {
    return prepare(s);
}

awaitable<Result<tcp::socket>> connect_any(const std::vector<asio::ip::address>& addresses,
                                           std::uint16_t port,
                                           std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    if (addresses.empty()) {
        co_return fail("no address to connect to");
    }
    tcp::socket socket(ex);
    // One limit covers the whole list: with 10 s, a first address that fails after 9 s leaves 1 s
    // for the rest. Declared after the socket, the guard is destroyed first and so cannot close a
    // dead object.
    Deadline deadline(ex, limit, socket);
    asio::error_code ec;
    for (const auto& a : addresses) {
        if (deadline.expired()) {
            break;
        }
        asio::error_code ignored;
        // Drops the socket of the failed attempt, since open() fails on one that is already open
        // and the next address may be of the other family.
        socket.close(ignored);
        socket.open(a.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (!ec) {
            // Has to sit between open and connect, because connecting fixes the route. On failure
            // the loop moves on with ec kept, so the last address's error is the one reported.
            ec = prepare_outbound_socket(socket);
        }
        if (ec) {
            continue;
        }
        auto [e] = co_await socket.async_connect(tcp::endpoint(a, port), nothrow_awaitable);
        ec = e;
        if (!ec) {
            break;
        }
    }
    // The timer can fire just as a connect succeeds and close the socket, so expiry counts as
    // failure even when ec is clear. It also takes precedence over the abort error that the
    // closing causes.
    if (ec || deadline.expired()) {
        co_return fail(deadline.expired() ? Error("connect timed out") : socket_error("connect", ec));
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

awaitable<Result<std::vector<asio::ip::address>>> system_resolve(const std::string& host) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, "", nothrow_awaitable);
    if (ec) {
        co_return fail(socket_error("resolve " + host, ec));
    }
    std::vector<asio::ip::address> out;
    for (const auto& r : results) {
        const auto a = r.endpoint().address();
        // The resolver may list an address more than once; keeping the first of each preserves its
        // order and spares connect_any repeated attempts.
        if (std::find(out.begin(), out.end(), a) == out.end()) {
            out.push_back(a);
        }
    }
    if (out.empty()) {
        co_return fail("resolve " + host + ": no address");
    }
    co_return out;
}

namespace {

template <typename Closer>
void arm(asio::steady_timer& timer, const std::shared_ptr<bool>& expired, Closer closer) {
    // The handler shares ownership of the flag and may therefore run after the Deadline is
    // destroyed. On expiry the flag is set before closing, so code woken by the closed socket
    // already finds expired() true.
    timer.async_wait([expired, closer](const asio::error_code& ec) {
        // The owner sets the flag's pointee to false in its destructor through cancel(); a handler
        // that runs afterwards must not touch what the owner guarded.
        if (ec || *expired) {
            return;
        }
        *expired = true;
        closer();
    });
}

}  // namespace

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, Stream& s)
    : timer_(std::make_shared<asio::steady_timer>(ex, limit)), expired_(std::make_shared<bool>(false)) {
    // The closer takes a weak pointer because a strong one, held by the timer's own pending
    // handler, would keep the timer alive past the destructor's reset. The stream is held by plain
    // reference and must outlive this object.
    auto alive = timer_;
    arm(*timer_, expired_, [&s, weak = std::weak_ptr<asio::steady_timer>(alive)] {
        if (!weak.expired()) {
            s.close();
        }
    });
}

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, tcp::socket& s)
    : timer_(std::make_shared<asio::steady_timer>(ex, limit)), expired_(std::make_shared<bool>(false)) {
    arm(*timer_, expired_, [&s, weak = std::weak_ptr<asio::steady_timer>(timer_)] {
        if (!weak.expired()) {
            asio::error_code ignored;
            s.close(ignored);
        }
    });
}

Deadline::~Deadline() {
    // Dropping the timer makes a handler that is already queued see an expired weak pointer.
    timer_->cancel();
    timer_.reset();
}

}  // namespace kcore
