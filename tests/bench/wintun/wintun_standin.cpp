// The stand-in wintun.dll of the test bench. Under Wine there is no Wintun driver; this library
// answers the library's documented calls with a Linux TUN interface of the same name, made and
// removed with `ip` (started through Wine as Z:\usr\sbin\ip). A packet session starts the Linux helper
// named by KELPA_WINTUN_RELAY, which carries the device's packets over a loopback connection.
//
// Wine has none of the IP Helper and filtering calls with which the core sets the adapter up (its
// address, MTU, routes, filters: Wine stops the process on the first), so a created adapter also
// sets KELPA_TUN_SYSTEM=linux-ip in the process, unless the test set it: a core built with test
// hooks then makes the address, MTU and routes on the Linux side with `ip` (see core/tun/tun_win.h).
// WintunGetAdapterLUID answers with the LUID under which Wine lists the device (Wine keeps listing
// a removed device until its server ends, see adapter_listed).
//
// The declarations below are written from Wintun's documented interface.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Whether the Linux side has the interface, from /proc/net/dev of this process's network namespace;
// none when that file cannot be read.
std::optional<bool> linux_interface_exists(const std::wstring& name) {
    if (!usable_name(name)) {
        return false;  // never one of ours, and not comparable byte for byte below
    }
    HANDLE f = ::CreateFileW(L"Z:\\proc\\net\\dev", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) {
        text.append(buf, got);
    }
    ::CloseHandle(f);
    // Two header lines, then one line per interface: blanks, the name, a colon, the counters.
    std::string wanted(name.begin(), name.end());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        const std::size_t first = line.find_first_not_of(' ');
        if (colon != std::string::npos && first < colon && line.compare(first, colon - first, wanted) == 0) {
            return true;
        }
    }
    return false;
}

// Wine lists every interface its server has seen until the server ends: one deleted on the Linux
// side stays listed, and one made again under the same name is listed after it. So an adapter counts
// only while the Linux side has it, and its LUID is that of the first entry of the name, the one Wine
// gives the device's addresses and routes (it finds them an entry by the Linux name).
bool adapter_listed(const std::wstring& name, NET_LUID* luid = nullptr) {
    if (linux_interface_exists(name) == false) {
        return false;
    }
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
    if (::GetEnvironmentVariableW(L"KELPA_TUN_SYSTEM", nullptr, 0) == 0) {
        ::SetEnvironmentVariableW(L"KELPA_TUN_SYSTEM", L"linux-ip");
    }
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

namespace {

// A session: the Linux helper attached to the TUN device, one loopback connection to it, and the
// packets it sent that the caller has not received yet.
struct Session {
    SOCKET sock = INVALID_SOCKET;
    HANDLE read_event = nullptr;  // manual reset: set while packets wait or the link is gone
    HANDLE helper = nullptr;
    std::mutex lock;
    std::deque<std::vector<BYTE>> queue;
    bool dead = false;
    std::mutex send_lock;
    std::thread reader;
};

bool recv_all(SOCKET s, char* p, int n) {
    while (n > 0) {
        const int r = ::recv(s, p, n, 0);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= r;
    }
    return true;
}

bool send_all(SOCKET s, const char* p, int n) {
    while (n > 0) {
        const int w = ::send(s, p, n, 0);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= w;
    }
    return true;
}

void read_frames(Session* s) {
    for (;;) {
        unsigned char len[2];
        std::vector<BYTE> packet;
        bool ok = recv_all(s->sock, reinterpret_cast<char*>(len), 2);
        if (ok) {
            packet.resize((std::size_t{len[0]} << 8) | len[1]);
            ok = recv_all(s->sock, reinterpret_cast<char*>(packet.data()), static_cast<int>(packet.size()));
        }
        std::lock_guard g(s->lock);
        if (!ok) {
            s->dead = true;
            ::SetEvent(s->read_event);
            return;
        }
        s->queue.push_back(std::move(packet));
        ::SetEvent(s->read_event);
    }
}

// The helper's Unix path, from KELPA_WINTUN_RELAY, as Wine's Z: drive sees it.
std::wstring relay_program() {
    wchar_t buf[1024];
    const DWORD n = ::GetEnvironmentVariableW(L"KELPA_WINTUN_RELAY", buf, 1024);
    if (n == 0 || n >= 1024 || buf[0] != L'/') {
        return {};
    }
    std::wstring path = L"Z:";
    for (DWORD i = 0; i < n; ++i) {
        path += buf[i] == L'/' ? L'\\' : buf[i];
    }
    return path;
}

void end_session(Session* s) {
    if (s->sock != INVALID_SOCKET) {
        ::shutdown(s->sock, SD_BOTH);
    }
    if (s->reader.joinable()) {
        s->reader.join();
    }
    if (s->sock != INVALID_SOCKET) {
        ::closesocket(s->sock);
    }
    if (s->helper != nullptr) {
        if (::WaitForSingleObject(s->helper, 5000) != WAIT_OBJECT_0) {
            ::TerminateProcess(s->helper, 1);
        }
        ::CloseHandle(s->helper);
    }
    if (s->read_event != nullptr) {
        ::CloseHandle(s->read_event);
    }
    delete s;
}

// Packets handed to the caller and packets it allocates carry their size just before them.
BYTE* sized_block(std::size_t size) {
    auto* block = new BYTE[sizeof(DWORD) + size];
    const DWORD n = static_cast<DWORD>(size);
    std::memcpy(block, &n, sizeof n);
    return block + sizeof(DWORD);
}
DWORD block_size(const BYTE* p) {
    DWORD n = 0;
    std::memcpy(&n, p - sizeof(DWORD), sizeof n);
    return n;
}
void free_block(const BYTE* p) {
    delete[](p - sizeof(DWORD));
}

}  // namespace

WINTUN_EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
    (void)capacity;
    auto* a = static_cast<Adapter*>(adapter);
    if (a == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Without the helper a session carries nothing: the adapter's tests need no packets.
    const std::wstring program = relay_program();
    if (program.empty()) {
        auto* idle = new Session();
        idle->read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return idle;
    }
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    auto* s = new Session();
    s->read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int at_size = sizeof at;
    bool ok = s->read_event != nullptr && listener != INVALID_SOCKET &&
              ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_size) == 0;
    if (ok) {
        std::wstring cmd = L"kelpa_wintun_relay " + a->name + L" " + std::to_wstring(ntohs(at.sin_port));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &si, &pi) != 0;
        if (ok) {
            ::CloseHandle(pi.hThread);
            s->helper = pi.hProcess;
        }
    }
    if (ok) {
        // The helper connects once it has the device; one that failed never does.
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        timeval limit{10, 0};
        ok = ::select(0, &ready, nullptr, nullptr, &limit) == 1;
        if (ok) {
            s->sock = ::accept(listener, nullptr, nullptr);
            ok = s->sock != INVALID_SOCKET;
        }
    }
    if (listener != INVALID_SOCKET) {
        ::closesocket(listener);
    }
    if (!ok) {
        end_session(s);
        ::SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    BOOL one = TRUE;
    ::setsockopt(s->sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    s->reader = std::thread(read_frames, s);
    return s;
}

WINTUN_EXPORT void WINAPI WintunEndSession(void* session) {
    if (session != nullptr) {
        end_session(static_cast<Session*>(session));
    }
}

WINTUN_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
    return session == nullptr ? nullptr : static_cast<Session*>(session)->read_event;
}

WINTUN_EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
    auto* s = static_cast<Session*>(session);
    if (s == nullptr || size == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard g(s->lock);
    if (s->queue.empty()) {
        if (!s->dead) {
            ::ResetEvent(s->read_event);
        }
        ::SetLastError(s->dead ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    std::vector<BYTE> packet = std::move(s->queue.front());
    s->queue.pop_front();
    BYTE* out = sized_block(packet.size());
    std::memcpy(out, packet.data(), packet.size());
    *size = static_cast<DWORD>(packet.size());
    return out;
}

WINTUN_EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
    (void)session;
    if (packet != nullptr) {
        free_block(packet);
    }
}

WINTUN_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
    if (session == nullptr || size == 0 || size > 0xFFFF) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return sized_block(size);
}

WINTUN_EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
    auto* s = static_cast<Session*>(session);
    if (s == nullptr || packet == nullptr) {
        return;
    }
    const DWORD n = block_size(packet);
    std::string frame;
    frame.reserve(n + 2);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
    frame.append(reinterpret_cast<const char*>(packet), n);
    free_block(packet);
    std::lock_guard g(s->send_lock);
    (void)send_all(s->sock, frame.data(), static_cast<int>(frame.size()));
}
