// The UDP socket of a plain DNS query, over BSD sockets (the native tree's stand-in).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>

#include <cstring>
#include <utility>

#include "base/fs.h"
#include "net/bootstrap.h"

namespace {

Error errno_error() {
    return Error(system_error_text(static_cast<std::uint32_t>(errno)));
}

// Whole seconds and the remainder go to separate fields: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval to_timeval(std::chrono::milliseconds ms) {
    if (ms.count() < 1) {
        ms = std::chrono::milliseconds(1);  // zero would mean "wait forever"
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

}  // namespace

Result<UdpSocket> UdpSocket::open(std::chrono::milliseconds time_outs) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(errno_error());
    }
    // The object owns the descriptor from here, so each failure return below closes it through the
    // destructor. The error text is built before that, while errno still belongs to the failed
    // call.
    UdpSocket socket(fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return fail(errno_error());
    }
    const timeval tv = to_timeval(time_outs);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return fail(errno_error());
    }
    return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : s_(std::exchange(other.s_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        s_ = std::exchange(other.s_, -1);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    close();
}

// Does nothing for -1, the mark of a moved-from or closed socket, so the destructor and the move
// assignment can call it without a check.
void UdpSocket::close() {
    if (s_ >= 0) {
        ::close(static_cast<int>(s_));
        s_ = -1;
    }
}

Result<> UdpSocket::send_to(const SocketAddressV4& to, std::string_view bytes) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The address bytes are already in network order and are copied as they stand; only the port
    // has to be turned from host order.
    std::memcpy(&addr.sin_addr.s_addr, to.address.data(), 4);
    addr.sin_port = htons(to.port);
    while (true) {
        const ssize_t n = ::sendto(static_cast<int>(s_), bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (n >= 0) {
            return {};
        }
        // A signal can interrupt the call before anything is sent. That is no failure of the
        // socket, so the send is repeated.
        if (errno != EINTR) {
            return fail(errno_error());
        }
    }
}

Result<UdpDatagram> UdpSocket::receive(std::chrono::milliseconds time_out) {
    const timeval tv = to_timeval(time_out);
    if (::setsockopt(static_cast<int>(s_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return fail(errno_error());
    }
    char buffer[kUdpDnsMax];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC reports a datagram's real length: Linux would cut a longer one silently.
        n = ::recvfrom(static_cast<int>(s_), buffer, sizeof buffer, MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return fail(errno_error());
    }
    // With MSG_TRUNC n can exceed the buffer: a 600-byte datagram gives n = 600 with 512 bytes
    // stored. Unless it is refused here, the assign below would read past the buffer.
    if (static_cast<std::size_t>(n) > sizeof buffer) {
        return fail(system_error_text(EMSGSIZE));
    }
    UdpDatagram d;
    d.bytes.assign(buffer, static_cast<std::size_t>(n));
    std::memcpy(d.from.address.data(), &from.sin_addr.s_addr, 4);
    d.from.port = ntohs(from.sin_port);
    return d;
}

Error UdpSocket::timed_out() {
    // On Linux recvfrom reports an expired SO_RCVTIMEO as EAGAIN, so this text matches that of a
    // real time-out in receive().
    return Error(system_error_text(EAGAIN));
}
