// The adapter through wintun.dll. The few Wintun entry points the core calls are declared here from
// the library's documented interface.
#include <windows.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/adapter_id.h"
#include "base/win.h"
#include "platform.h"

namespace kcore {
namespace {

using WintunAdapter = void*;
using WintunCreateAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR name,
                                                     LPCWSTR tunnel_type,
                                                     const GUID* requested);
using WintunOpenAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR name);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapter adapter);
using WintunGetAdapterLuidFn = void(WINAPI*)(WintunAdapter adapter, std::uint64_t* luid);  // NET_LUID
using WintunSession = void*;
using WintunStartSessionFn = WintunSession(WINAPI*)(WintunAdapter adapter, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WintunSession session);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WintunSession session);
using WintunReceivePacketFn = BYTE*(WINAPI*)(WintunSession session, DWORD* size);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WintunSession session, const BYTE* packet);
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession session, DWORD size);
using WintunSendPacketFn = void(WINAPI*)(WintunSession session, const BYTE* packet);

// The ring each way: 4 MiB, room for a few thousand full-sized packets.
constexpr DWORD kRingCapacity = 0x400000;

struct SessionCalls {
    WintunStartSessionFn start = nullptr;
    WintunEndSessionFn end = nullptr;
    WintunGetReadWaitEventFn read_event = nullptr;
    WintunReceivePacketFn receive = nullptr;
    WintunReleaseReceivePacketFn release = nullptr;
    WintunAllocateSendPacketFn allocate = nullptr;
    WintunSendPacketFn send = nullptr;
};

GUID adapter_guid() {
    GUID g;
    g.Data1 = kAdapterGuidValue.data1;
    g.Data2 = kAdapterGuidValue.data2;
    g.Data3 = kAdapterGuidValue.data3;
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = kAdapterGuidValue.data4[i];
    }
    return g;
}

class WintunPacketSession final : public PacketSession {
public:
    WintunPacketSession(const SessionCalls& calls, WintunSession session, UniqueHandle stop)
        : calls_(calls), session_(session), stop_(std::move(stop)) {}
    ~WintunPacketSession() override {
        stop_reading();
        calls_.end(session_);
    }

    void start_reading(Receive receive) override {
        reader_ = std::thread([this, receive = std::move(receive)] { read_loop(receive); });
    }
    void stop_reading() override {
        if (reader_.joinable()) {
            ::SetEvent(stop_.get());
            reader_.join();
        }
    }
    void send(std::span<const std::uint8_t> packet) override {
        BYTE* out = calls_.allocate(session_, static_cast<DWORD>(packet.size()));
        if (out == nullptr) {
            return;  // the ring is full (or the packet too long): dropped, as a link would
        }
        std::memcpy(out, packet.data(), packet.size());
        calls_.send(session_, out);
    }

private:
    void read_loop(const Receive& receive) {
        const HANDLE waits[2] = {calls_.read_event(session_), stop_.get()};
        for (;;) {
            if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) {
                return;
            }
            DWORD size = 0;
            BYTE* p = calls_.receive(session_, &size);
            if (p != nullptr) {
                // Taken straight from the ring, which keeps it until released.
                receive(std::span<const std::uint8_t>(p, size));
                calls_.release(session_, p);
                continue;
            }
            if (::GetLastError() != ERROR_NO_MORE_ITEMS) {
                return;  // the adapter went away
            }
            receive({});  // the ring is empty for now
            if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                return;
            }
        }
    }

    SessionCalls calls_;
    WintunSession session_;
    UniqueHandle stop_;
    std::thread reader_;
};

class WintunAdapterOwner final : public Adapter {
public:
    WintunAdapterOwner(UniqueModule lib,
                       WintunCloseAdapterFn close,
                       WintunAdapter a,
                       const SessionCalls& calls,
                       std::uint64_t luid)
        : lib_(std::move(lib)), close_(close), adapter_(a), calls_(calls), luid_(luid) {}
    // Closing an adapter that this library created removes it from the system.
    ~WintunAdapterOwner() override { close_(adapter_); }

    Result<std::unique_ptr<PacketSession>> open_session() override {
        UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop.valid()) {
            return fail("tun: session event: " + system_error_text(::GetLastError()));
        }
        WintunSession s = calls_.start(adapter_, kRingCapacity);
        if (s == nullptr) {
            return fail("tun: start session: " + system_error_text(::GetLastError()));
        }
        return std::unique_ptr<PacketSession>(new WintunPacketSession(calls_, s, std::move(stop)));
    }
    std::uint64_t luid() const override { return luid_; }

private:
    UniqueModule lib_;  // first in, last out: the adapter is closed while the library is loaded
    WintunCloseAdapterFn close_;
    WintunAdapter adapter_;
    SessionCalls calls_;
    std::uint64_t luid_;
};

template <typename Fn>
Fn entry(HMODULE h, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(h, name)));
}

}  // namespace

void return_free_memory() {
    // Compacts the runtime's heap, decommitting what it holds free.
    (void)::_heapmin();
}

Path core_module_dir() {
    HMODULE self = nullptr;
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&core_module_dir)), &self) == 0) {
        return Path(L".");
    }
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(self, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) {
        return Path(L".");
    }
    buf.resize(n);
    return Path(buf).parent_path();
}

Result<std::unique_ptr<Adapter>> create_adapter(const Path& dir, const std::string& name) {
    const Path dll = dir / L"wintun.dll";
    UniqueModule lib(::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!lib.valid()) {
        return fail("tun: load wintun.dll: " + system_error_text(::GetLastError()));
    }
    const HMODULE h = lib.get();
    auto create = entry<WintunCreateAdapterFn>(h, "WintunCreateAdapter");
    auto open = entry<WintunOpenAdapterFn>(h, "WintunOpenAdapter");
    auto close = entry<WintunCloseAdapterFn>(h, "WintunCloseAdapter");
    auto get_luid = entry<WintunGetAdapterLuidFn>(h, "WintunGetAdapterLUID");
    SessionCalls calls;
    calls.start = entry<WintunStartSessionFn>(h, "WintunStartSession");
    calls.end = entry<WintunEndSessionFn>(h, "WintunEndSession");
    calls.read_event = entry<WintunGetReadWaitEventFn>(h, "WintunGetReadWaitEvent");
    calls.receive = entry<WintunReceivePacketFn>(h, "WintunReceivePacket");
    calls.release = entry<WintunReleaseReceivePacketFn>(h, "WintunReleaseReceivePacket");
    calls.allocate = entry<WintunAllocateSendPacketFn>(h, "WintunAllocateSendPacket");
    calls.send = entry<WintunSendPacketFn>(h, "WintunSendPacket");
    if (create == nullptr || open == nullptr || close == nullptr || get_luid == nullptr ||
        calls.start == nullptr || calls.end == nullptr || calls.read_event == nullptr ||
        calls.receive == nullptr || calls.release == nullptr || calls.allocate == nullptr ||
        calls.send == nullptr) {
        return fail("tun: wintun.dll lacks an entry point");
    }
    const std::wstring wname = wide(name);
    // An adapter of this name from an earlier run would leave the new one with another name, which
    // the client would never find.
    if (WintunAdapter existing = open(wname.c_str()); existing != nullptr) {
        close(existing);
        return fail("tun: adapter \"" + name + "\" already exists");
    }
    const GUID guid = adapter_guid();
    WintunAdapter a = create(wname.c_str(), wname.c_str(), &guid);
    if (a == nullptr) {
        return fail("tun: create adapter \"" + name + "\": " + system_error_text(::GetLastError()));
    }
    std::uint64_t luid = 0;
    get_luid(a, &luid);
    return std::unique_ptr<Adapter>(new WintunAdapterOwner(std::move(lib), close, a, calls, luid));
}

}  // namespace kcore
