#pragma once
// Windows sockets: winsock2.h must come before windows.h, so socket users include this first.
#include <winsock2.h>
#include <ws2tcpip.h>

// Owns one socket; it is closed on every path out of its scope.
class UniqueSocket {
public:
    explicit UniqueSocket(SOCKET s) : s_(s) {}
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    ~UniqueSocket() {
        if (valid()) {
            ::closesocket(s_);
        }
    }
    [[nodiscard]] SOCKET get() const { return s_; }
    [[nodiscard]] bool valid() const { return s_ != INVALID_SOCKET; }

private:
    SOCKET s_;
};
