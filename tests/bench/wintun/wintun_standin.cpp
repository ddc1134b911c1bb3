// The stand-in wintun.dll of the test bench. Under Wine there is no Wintun driver; this library
// answers the library's documented calls with a Linux TUN interface of the same name, made and
// removed with `ip` (started through Wine as Z:\usr\sbin\ip). Packet sessions are not offered.
//
// The declarations below are written from Wintun's documented interface.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <chrono>
#include <string>
#include <thread>

#define WINTUN_EXPORT extern "C" __declspec(dllexport)

namespace {

struct Adapter {
    std::wstring name;
    bool created = false;  // made by this library, so closing removes it
};

using Logger = void(CALLBACK*)(int level, DWORD64 timestamp, LPCWSTR message);
Logger g_logger = nullptr;

void log_message(const std::wstring& text) {
    if (g_logger != nullptr) {
        FILETIME ft;
        ::GetSystemTimeAsFileTime(&ft);
        g_logger(0, (static_cast<DWORD64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, text.c_str());
    }
}

// Linux interface names: up to 15 characters from a small set, so nothing odd reaches `ip`.
bool usable_name(const std::wstring& n) {
    if (n.empty() || n.size() > 15) {
        return false;
    }
    for (wchar_t c : n) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                        c == L'-' || c == L'_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Runs /usr/sbin/ip with the arguments; the exit code Wine reports for a Linux program is not
// reliable, so callers check the effect instead.
void run_ip(const std::wstring& args) {
    std::wstring cmd = L"ip " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(L"Z:\\usr\\sbin\\ip", cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &si, &pi)) {
        ::WaitForSingleObject(pi.hProcess, 10000);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
}

bool adapter_listed(const std::wstring& name, NET_LUID* luid = nullptr) {
    ULONG size = 16384;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string buf(size, '\0');
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        const ULONG r = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size);
        if (r == ERROR_BUFFER_OVERFLOW) {
            continue;
        }
        if (r != NO_ERROR) {
            return false;
        }
        for (auto* a = list; a != nullptr; a = a->Next) {
            if (a->FriendlyName != nullptr && _wcsicmp(a->FriendlyName, name.c_str()) == 0) {
                if (luid != nullptr) {
                    *luid = a->Luid;
                }
                return true;
            }
        }
        return false;
    }
    return false;
}

bool wait_listed(const std::wstring& name, bool want) {
    for (int i = 0; i < 100; ++i) {
        if (adapter_listed(name) == want) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

WINTUN_EXPORT void* WINAPI WintunCreateAdapter(LPCWSTR name,
                                               LPCWSTR tunnel_type,
                                               const GUID* requested_guid) {
    (void)tunnel_type;
    (void)requested_guid;
    const std::wstring n = name == nullptr ? L"" : name;
    if (!usable_name(n)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (adapter_listed(n)) {
        ::SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    run_ip(L"tuntap add dev " + n + L" mode tun");
    run_ip(L"link set dev " + n + L" up");
    if (!wait_listed(n, true)) {
        run_ip(L"link delete dev " + n);
        ::SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    log_message(L"created adapter " + n);
    return new Adapter{n, true};
}

WINTUN_EXPORT void* WINAPI WintunOpenAdapter(LPCWSTR name) {
    const std::wstring n = name == nullptr ? L"" : name;
    if (!adapter_listed(n)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return new Adapter{n, false};
}

WINTUN_EXPORT void WINAPI WintunCloseAdapter(void* handle) {
    auto* a = static_cast<Adapter*>(handle);
    if (a == nullptr) {
        return;
    }
    if (a->created) {
        run_ip(L"link delete dev " + a->name);
        wait_listed(a->name, false);
        log_message(L"removed adapter " + a->name);
    }
    delete a;
}

WINTUN_EXPORT BOOL WINAPI WintunDeleteDriver() {
    return TRUE;
}

WINTUN_EXPORT void WINAPI WintunGetAdapterLUID(void* handle, NET_LUID* luid) {
    auto* a = static_cast<Adapter*>(handle);
    if (luid != nullptr) {
        luid->Value = 0;
        if (a != nullptr) {
            adapter_listed(a->name, luid);
        }
    }
}

WINTUN_EXPORT DWORD WINAPI WintunGetRunningDriverVersion() {
    return 0x000E0000;
}

WINTUN_EXPORT void WINAPI WintunSetLogger(Logger logger) {
    g_logger = logger;
}

// Sessions carry packets, which the bench does not do.
WINTUN_EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
    (void)adapter;
    (void)capacity;
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}
WINTUN_EXPORT void WINAPI WintunEndSession(void* session) {
    (void)session;
}
WINTUN_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
    (void)session;
    return nullptr;
}
WINTUN_EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
    (void)session;
    if (size != nullptr) {
        *size = 0;
    }
    ::SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
}
WINTUN_EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
    (void)session;
    (void)packet;
}
WINTUN_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
    (void)session;
    (void)size;
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}
WINTUN_EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
    (void)session;
    (void)packet;
}
