// The Linux end of the stand-in wintun.dll's packet sessions: it attaches to the TUN device the
// stand-in made and relays its packets over one loopback TCP connection to the stand-in, each
// packet framed by its length in two bytes (big-endian). It ends when that connection ends.
//
//   kelpa_wintun_relay DEVICE PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strlen(argv[1]) >= IFNAMSIZ) {
        std::fprintf(stderr, "usage: kelpa_wintun_relay DEVICE PORT\n");
        return 2;
    }
    const long port = std::strtol(argv[2], nullptr, 10);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "kelpa_wintun_relay: bad port\n");
        return 2;
    }
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) {
        std::perror("kelpa_wintun_relay: /dev/net/tun");
        return 1;
    }
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(req.ifr_name, IFNAMSIZ, "%s", argv[1]);
    if (::ioctl(tun, TUNSETIFF, &req) < 0) {
        std::perror("kelpa_wintun_relay: TUNSETIFF");
        return 1;
    }
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("kelpa_wintun_relay: connect");
        return 1;
    }
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The device's packets to the stand-in; the process ends from the other direction.
    std::thread([tun, sock] {
        std::vector<std::uint8_t> buf(2 + 65535);
        for (;;) {
            const ssize_t n = ::read(tun, buf.data() + 2, 65535);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                std::_Exit(1);
            }
            buf[0] = static_cast<std::uint8_t>(n >> 8);
            buf[1] = static_cast<std::uint8_t>(n);
            if (!write_all(sock, buf.data(), static_cast<std::size_t>(n) + 2)) {
                std::_Exit(0);
            }
        }
    }).detach();

    std::vector<std::uint8_t> packet(65535);
    for (;;) {
        std::uint8_t len[2];
        if (!read_all(sock, len, 2)) {
            std::_Exit(0);  // the session ended
        }
        const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
        if (!read_all(sock, packet.data(), n)) {
            std::_Exit(0);
        }
        // A packet the device refuses (malformed, too long) is dropped, as a link would.
        (void)::write(tun, packet.data(), n);
    }
}
