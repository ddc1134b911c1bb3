// winsock2.h must come before windows.h pulls in anything of the old Winsock, and the IP Helper
// declares its adapter query only after Winsock 2.
#include "base/winsock.h"
// (kept apart so the include sorter leaves the order alone)
#include <iphlpapi.h>

#include "base/win.h"

#include <bcrypt.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/folders.h"
#include "base/log.h"
#include "base/spawn.h"
#include "engine/engine_ports_win.h"
#include "engine/leftover.h"
#include "net/geo.h"

namespace {

Error socket_error(const char* what) {
    return Error(std::string(what) + ": " +
                 system_error_text(static_cast<std::uint32_t>(::WSAGetLastError())));
}

}  // namespace

bool tun_adapter_present() {
    auto list = adapter_addresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX);
    if (!list) {
        return false;
    }
    for (auto* a = list->first(); a != nullptr; a = a->Next) {
        if (a->FriendlyName != nullptr && is_tun_adapter_name(narrow(a->FriendlyName))) {
            return true;
        }
    }
    return false;
}

void SystemPortsBase::remove_leftover_adapters() {
    (void)::remove_leftover_adapters();
}

Result<Path> SystemPortsBase::program_dir() {
    return ::program_dir();
}

bool SystemPortsBase::file_present(const Path& file) {
    return file_attributes(file).has_value();
}

void SystemPortsBase::apply_staged_geo() {
    geo_apply_staged();
}

void SystemPortsBase::start_geo_thread() {
    // The connect has succeeded; a geo check that cannot start only waits for the next connect.
    (void)spawn_detached("geo", geo_thread);
}

Result<std::uint16_t> SystemPortsBase::pick_probe_port() {
    if (auto started = ensure_winsock(); !started) {
        return fail(Error("WSAStartup: " + started.error().full()));
    }
    UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s.valid()) {
        return fail(socket_error("socket"));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(socket_error("bind"));
    }
    if (::listen(s.get(), 1) != 0) {
        return fail(socket_error("listen"));
    }
    int len = sizeof addr;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return fail(socket_error("getsockname"));
    }
    return ntohs(addr.sin_port);
}

Result<> SystemPortsBase::random_bytes(std::span<std::uint8_t> out) {
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
        return fail(std::string("BCryptGenRandom failed: ") + code);
    }
    return {};
}

bool SystemPortsBase::tun_adapter_present() {
    return ::tun_adapter_present();
}

std::uint64_t SystemPortsBase::now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void SystemPortsBase::sleep_ms(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
