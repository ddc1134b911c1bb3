#include "base/winsock.h"

#include "base/adapters.h"
#include "base/fs.h"

Result<> ensure_winsock() {
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        return fail(system_error_text(static_cast<std::uint32_t>(started)));
    }
    return {};
}

Result<AdapterList> adapter_addresses(ULONG family, ULONG flags) {
    std::uint32_t last = 0;
    auto list = query_adapter_list([&](void* buffer, std::uint32_t* size) -> std::uint32_t {
        ULONG n = *size;
        last = ::GetAdaptersAddresses(family, flags, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), &n);
        *size = n;
        return last;
    });
    if (!list) {
        return fail(system_error_text(last));
    }
    return AdapterList(std::move(*list));
}
