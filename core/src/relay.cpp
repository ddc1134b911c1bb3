#include "relay.h"

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "reclaim.h"

namespace kcore {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

struct RelayState {
    explicit RelayState(const asio::any_io_executor& ex) : done(ex), watchdog(ex) {}
    asio::steady_timer done;      // wakes the waiting side when the second pipe ends
    asio::steady_timer watchdog;  // checks for idleness now and then
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    int running = 2;
    bool aborted = false;
};

// One direction. The end of the source is passed on as a half-close; a failure ends both ways.
awaitable<void> pipe(Stream& from, Stream& to, std::shared_ptr<RelayState> st) {
    std::vector<char> buf(kBufferSize);
    for (;;) {
        asio::error_code ec;
        const std::size_t n = co_await from.read_some(asio::buffer(buf), ec);
        if (ec) {
            if (is_end_of_stream(ec) && !st->aborted) {
                co_await to.shutdown_send();
            } else {
                st->aborted = true;
                from.close();
                to.close();
            }
            break;
        }
        st->last = std::chrono::steady_clock::now();
        co_await to.write_all(asio::buffer(buf.data(), n), ec);
        if (ec) {
            st->aborted = true;
            from.close();
            to.close();
            break;
        }
    }
    if (--st->running == 0) {
        st->done.cancel();
        st->watchdog.cancel();
    }
}

}  // namespace

awaitable<void> relay(Stream& client, Stream& remote, std::string initial, std::chrono::seconds idle) {
    auto ex = co_await asio::this_coro::executor;
    struct Counted {
        Counted() { connection_gauge().opened(); }
        ~Counted() { connection_gauge().closed(); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    } counted;
    if (!initial.empty()) {
        asio::error_code ec;
        co_await remote.write_all(asio::buffer(initial), ec);
        if (ec) {
            co_return;
        }
    }
    auto st = std::make_shared<RelayState>(ex);
    // The upload runs on its own; this coroutine carries the download and then waits for the upload,
    // so both streams outlive every operation on them.
    asio::co_spawn(ex, pipe(client, remote, st), [](std::exception_ptr) {});
    asio::co_spawn(
        ex,
        [st, idle, &client, &remote]() -> awaitable<void> {
            const auto step = std::min<std::chrono::steady_clock::duration>(idle, std::chrono::seconds(5));
            while (st->running > 0) {
                st->watchdog.expires_after(step);
                auto [ec] = co_await st->watchdog.async_wait(nothrow_awaitable);
                if (st->running == 0) {
                    break;
                }
                if (!ec && std::chrono::steady_clock::now() - st->last >= idle) {
                    st->aborted = true;
                    client.close();
                    remote.close();
                    break;
                }
            }
        },
        [](std::exception_ptr) {});
    co_await pipe(remote, client, st);
    while (st->running > 0) {
        st->done.expires_at(asio::steady_timer::time_point::max());
        (void)co_await st->done.async_wait(nothrow_awaitable);
    }
    // Let the watchdog see the end before the streams go away.
    while (st.use_count() > 1) {
        st->watchdog.cancel();
        co_await asio::post(ex, asio::use_awaitable);
    }
}

}  // namespace kcore
