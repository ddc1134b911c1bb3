#pragma once
// Windows sockets: winsock2.h must come before windows.h, so socket users include this first.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/win.h"

struct CloseSocketFn {
    void operator()(SOCKET s) const { ::closesocket(s); }
};
struct SocketValid {
    [[nodiscard]] bool operator()(SOCKET s) const { return s != INVALID_SOCKET; }
};
// Owns one socket; it is closed on every path out of its scope.
using UniqueSocket = UniqueAny<SOCKET, CloseSocketFn, SocketValid, INVALID_SOCKET>;

// Windows Sockets counts its users; one start for the life of the process is enough, and every
// socket user asks for it first. The error is the system's text for the start-up's code.
[[nodiscard]] Result<> ensure_winsock();

// GetAdaptersAddresses' list, read through query_adapter_list; the error is the system's text.
// An empty list when there are no adapters.
class AdapterList {
public:
    explicit AdapterList(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] const IP_ADAPTER_ADDRESSES* first() const {
        return bytes_.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(bytes_.data());
    }

private:
    std::vector<std::uint8_t> bytes_;  // new[]'s alignment suits the records' 64-bit fields
};
[[nodiscard]] Result<AdapterList> adapter_addresses(ULONG family, ULONG flags);
