#pragma once
// The core's user-space TCP/IP stack (lwIP underneath): IPv4 packets of the virtual adapter go in
// through `input` and come out through the output handler; every TCP connection a local program
// opens, to whatever address, ends here and is handed out as a `TcpFlow`, a stream object in the
// manner of an Asio socket; UDP datagrams are handed out with their addresses and answered through
// `send_udp`. It knows nothing of the adapter or of the router.
//
// Threads: lwIP without an operating-system layer has global state and no locks. So there is at
// most one stack per process, and every call on it and on its flows, creation and destruction
// included, is made on the one thread that runs its io_context, which also drives lwIP's timers.
// Completion handlers of flows are always posted, never called from inside the initiating call;
// the accept and UDP handlers are called from inside `input`, after lwIP has finished with the
// packet, so they may call anything here (even `stop`). The output handler is called on the stack's
// thread, also from inside lwIP (and for acknowledgements held back to one per batch of packets,
// from a posted flush); it must only pass the packet on.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

struct tcp_pcb;
struct pbuf;
struct NetStackState;
struct NetStackInternals;

struct NetStackOptions {
    // The stack's own address on the adapter's network: the only address it answers pings for.
    asio::ip::address_v4 address;
    // Prefix length of that network; its broadcast address is never taken for a flow's end.
    unsigned prefix_length = 30;
    // The adapter's MTU: no packet sent is longer, TCP segments are sized to it (MTU - 40 bytes of
    // payload) and longer UDP answers are fragmented. 576 to 65535.
    unsigned mtu = 1500;
    // TCP connections in any state (handshake, open, closing) beyond which new ones are refused:
    // the connecting program's SYN goes unanswered, as from a full backlog.
    std::size_t max_tcp_connections = 8192;
};

// One TCP connection of a local program, ended in the stack. Models Asio's AsyncReadStream and
// AsyncWriteStream, so asio::async_read, asio::async_write and coroutine tokens work on it.
// Back-pressure: bytes received stay in the stack until read, and the window offered to the program
// opens only as they are read; a write completes as soon as some bytes fit in the send buffer.
class TcpFlow {
public:
    using executor_type = asio::io_context::executor_type;
    using Completion = std::move_only_function<void(std::error_code, std::size_t)>;

    TcpFlow(const TcpFlow&) = delete;
    TcpFlow& operator=(const TcpFlow&) = delete;
    // Closes like `close` when still open.
    ~TcpFlow();

    [[nodiscard]] executor_type get_executor() const { return executor_; }
    // The local program's end.
    [[nodiscard]] const asio::ip::tcp::endpoint& source() const { return source_; }
    // The address and port the program connected to.
    [[nodiscard]] const asio::ip::tcp::endpoint& destination() const { return destination_; }
    // True until the flow is closed, aborted, reset, or ended by the stack's stop.
    [[nodiscard]] bool is_open() const;
    // Whether received bytes wait to be read, so a read now completes with them at once.
    [[nodiscard]] bool has_received() const { return !received_.empty(); }

    // Reads at least one byte into the first non-empty buffer; asio::error::eof once the program
    // has sent its FIN and every byte before it was read; connection_reset when it reset the
    // connection; operation_aborted when the flow was closed or the stack stopped meanwhile.
    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer buffer) {
                start_read(buffer, erase(std::move(handler)));
            },
            token, first_buffer<asio::mutable_buffer>(buffers));
    }

    // Queues as many bytes of the first non-empty buffer as the send buffer takes (at least one,
    // waiting for room when there is none) and completes with that count.
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer buffer) {
                start_write(buffer, erase(std::move(handler)));
            },
            token, first_buffer<asio::const_buffer>(buffers));
    }

    // Sends a FIN after the bytes already written; reading goes on. A write still waiting for room
    // completes with operation_aborted.
    void shutdown_send();
    // Ends the flow gracefully: bytes already written are still delivered, then a FIN; bytes not
    // read are dropped. Pending operations complete with operation_aborted.
    void close();
    // Ends the flow with a RST. Pending operations complete with operation_aborted.
    void abort();
    // Completes a pending read and a pending write with operation_aborted and nothing done; the flow
    // stays open and keeps every byte: a cancelled read has taken none, a cancelled write has queued
    // none. Lets a caller stop waiting for a program that may never send first.
    void cancel();

private:
    friend struct NetStackInternals;
    friend class NetStack;
    struct PendingRead {
        asio::mutable_buffer buffer;
        Completion done;
    };
    struct PendingWrite {
        asio::const_buffer buffer;
        Completion done;
    };

    TcpFlow(executor_type executor,
            NetStackState* stack,
            tcp_pcb* pcb,
            asio::ip::tcp::endpoint source,
            asio::ip::tcp::endpoint destination);

    template <typename Buffer, typename Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() != 0) {
                return b;
            }
        }
        return Buffer();
    }

    // Type-erases a completion handler into one that posts it to its associated executor.
    template <typename Handler>
    Completion erase(Handler handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, executor_));
        return [handler = std::move(handler), work = std::move(work)](std::error_code ec,
                                                                      std::size_t n) mutable {
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        };
    }

    void start_read(asio::mutable_buffer buffer, Completion done);
    void start_write(asio::const_buffer buffer, Completion done);
    void fill_read();
    void pump_write();
    void end(std::error_code reason, bool reset);
    void detach_pcb();
    void release_received();

    executor_type executor_;
    NetStackState* stack_;
    tcp_pcb* pcb_;
    asio::ip::tcp::endpoint source_;
    asio::ip::tcp::endpoint destination_;
    std::deque<pbuf*> received_;
    std::size_t received_offset_ = 0;  // into received_.front()
    bool eof_ = false;                 // the program's FIN has arrived
    bool send_shut_ = false;
    bool closed_ = false;    // closed or aborted here
    std::error_code error_;  // why the connection ended, when not by FINs
    std::unique_ptr<PendingRead> read_;
    std::unique_ptr<PendingWrite> write_;
};

class NetStack {
public:
    // One IPv4 packet for the adapter, valid only during the call.
    using PacketOutput = std::function<void(std::span<const std::uint8_t> packet)>;
    // A new TCP connection, handshake done. A flow the handler does not keep is closed.
    using TcpAccept = std::function<void(std::shared_ptr<TcpFlow> flow)>;
    // One UDP datagram of a local program: its source, the destination it was sent to, the payload
    // (valid only during the call). An answer goes back through `send_udp(destination, source, ...)`.
    using UdpReceive = std::function<void(const asio::ip::udp::endpoint& source,
                                          const asio::ip::udp::endpoint& destination,
                                          std::span<const std::uint8_t> payload)>;
    struct Handlers {
        PacketOutput output;
        TcpAccept accept;
        UdpReceive udp;
    };

    // Null, with the reason in `error`, when the options are out of range or another stack runs.
    [[nodiscard]] static std::unique_ptr<NetStack> create(asio::io_context& io,
                                                          const NetStackOptions& options,
                                                          Handlers handlers,
                                                          std::string& error);
    NetStack(const NetStack&) = delete;
    NetStack& operator=(const NetStack&) = delete;
    // Stops first when still running.
    ~NetStack();

    // One packet read from the adapter. Anything that is not a well-formed IPv4 packet of TCP, UDP
    // or ICMP echo to the stack's address is dropped without an answer.
    void input(const std::uint8_t* packet, std::size_t size);
    void input(std::span<const std::uint8_t> packet) { input(packet.data(), packet.size()); }

    // Sends one UDP datagram to a local program, `from` being the address it had sent to.
    [[nodiscard]] std::error_code send_udp(const asio::ip::udp::endpoint& from,
                                           const asio::ip::udp::endpoint& to,
                                           std::span<const std::uint8_t> payload);

    // Ends every flow with a RST to its program (their pending operations complete with
    // operation_aborted), frees every connection and buffer, and takes no more packets. Call it
    // while the adapter can still take the packets it sends.
    void stop();

    // TCP connections in lwIP, any state; for diagnostics and tests.
    [[nodiscard]] std::size_t tcp_connections() const;
    // Flows handed out and still open.
    [[nodiscard]] std::size_t open_flows() const;

    // Runs `ticks` of lwIP's 250 ms timers at once, for tests and the fuzz target.
    void run_timers_for_test(int ticks);

private:
    explicit NetStack(std::shared_ptr<NetStackState> state) : state_(std::move(state)) {}
    std::shared_ptr<NetStackState> state_;
};
