// The UDP socket of a plain DNS query, over Windows Sockets.
#include "base/winsock.h"

#include <cstring>
#include <utility>

#include "base/fs.h"
#include "net/bootstrap.h"

namespace {

Error wsa_error(int code) {
    return Error(system_error_text(static_cast<std::uint32_t>(code)));
}
Error last_wsa_error() {
    return wsa_error(::WSAGetLastError());
}

// Windows takes socket time-outs as a DWORD of milliseconds, not as a timeval.
DWORD to_ms(std::chrono::milliseconds ms) {
    return ms.count() < 1 ? 1 : static_cast<DWORD>(ms.count());  // zero would mean "wait forever"
}

SOCKET as_socket(std::intptr_t s) {
    return static_cast<SOCKET>(s);
}
// SOCKET is unsigned, so there is no negative range to test. The one reserved value
// INVALID_SOCKET, which becomes -1 as an intptr_t, marks an object that owns nothing.
constexpr std::intptr_t kNoSocket = static_cast<std::intptr_t>(INVALID_SOCKET);

}  // namespace

Result<UdpSocket> UdpSocket::open(std::chrono::milliseconds time_outs) {
    // Winsock must be started in the process before the first socket call, otherwise socket()
    // fails with WSANOTINITIALISED.
    if (auto r = ensure_winsock(); !r) {
        return fail(std::move(r.error()));
    }
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return fail(last_wsa_error());
    }
    // Ownership passes to the object before bind, so that each error return below also closes the
    // socket. last_wsa_error() runs before that destructor, so the reported code is the failed
    // call's own.
    UdpSocket socket(static_cast<std::intptr_t>(s));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return fail(last_wsa_error());
    }
    const DWORD ms = to_ms(time_outs);
    if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
        return fail(last_wsa_error());
    }
    return socket;
}

// The source is left with kNoSocket, so only one of the two objects closes the handle.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : s_(std::exchange(other.s_, kNoSocket)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        s_ = std::exchange(other.s_, kNoSocket);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::close() {
    if (s_ != kNoSocket) {
        ::closesocket(as_socket(s_));
        s_ = kNoSocket;
    }
}

Result<> UdpSocket::send_to(const SocketAddressV4& to, std::string_view bytes) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The four address bytes are stored in network order and need no conversion, unlike the port.
    std::memcpy(&addr.sin_addr.s_addr, to.address.data(), 4);
    addr.sin_port = htons(to.port);
    if (::sendto(as_socket(s_), bytes.data(), static_cast<int>(bytes.size()), 0,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
        return fail(last_wsa_error());
    }
    return {};
}

Result<UdpDatagram> UdpSocket::receive(std::chrono::milliseconds time_out) {
    const DWORD ms = to_ms(time_out);
    if (::setsockopt(as_socket(s_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) !=
        0) {
        return fail(last_wsa_error());
    }
    char buffer[kUdpDnsMax];
    sockaddr_in from{};
    int from_len = sizeof from;
    // A longer datagram fails here with WSAEMSGSIZE.
    const int n =
        ::recvfrom(as_socket(s_), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Time-outs arrive here too, as WSAETIMEDOUT, which gives the same text as timed_out(). Past
    // this check n is at most kUdpDnsMax, so the assign stays within the buffer.
    if (n == SOCKET_ERROR) {
        return fail(last_wsa_error());
    }
    UdpDatagram d;
    d.bytes.assign(buffer, static_cast<std::size_t>(n));
    std::memcpy(d.from.address.data(), &from.sin_addr.s_addr, 4);
    d.from.port = ntohs(from.sin_port);
    return d;
}

Error UdpSocket::timed_out() {
    return wsa_error(WSAETIMEDOUT);
}
