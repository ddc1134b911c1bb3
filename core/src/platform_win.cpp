// The adapter through wintun.dll. The few Wintun entry points the core calls are declared here from
// the library's documented interface.
#include <windows.h>

#include "base/win.h"
#include "engine/adapter_id.h"
#include "platform.h"

namespace kcore {
namespace {

using WintunAdapter = void*;
using WintunCreateAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR name,
                                                     LPCWSTR tunnel_type,
                                                     const GUID* requested);
using WintunOpenAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR name);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapter adapter);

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

class Library {
public:
    explicit Library(HMODULE h) : h_(h) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (h_ != nullptr) {
            ::FreeLibrary(h_);
        }
    }
    [[nodiscard]] HMODULE get() const { return h_; }

private:
    HMODULE h_;
};

class WintunAdapterOwner final : public Adapter {
public:
    WintunAdapterOwner(std::unique_ptr<Library> lib, WintunCloseAdapterFn close, WintunAdapter a)
        : lib_(std::move(lib)), close_(close), adapter_(a) {}
    // Closing an adapter that this library created removes it from the system.
    ~WintunAdapterOwner() override { close_(adapter_); }

private:
    std::unique_ptr<Library> lib_;
    WintunCloseAdapterFn close_;
    WintunAdapter adapter_;
};

template <typename Fn>
Fn entry(HMODULE h, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(h, name)));
}

}  // namespace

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
    HMODULE h = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h == nullptr) {
        return fail("tun: load wintun.dll: " + system_error_text(::GetLastError()));
    }
    auto lib = std::make_unique<Library>(h);
    auto create = entry<WintunCreateAdapterFn>(h, "WintunCreateAdapter");
    auto open = entry<WintunOpenAdapterFn>(h, "WintunOpenAdapter");
    auto close = entry<WintunCloseAdapterFn>(h, "WintunCloseAdapter");
    if (create == nullptr || open == nullptr || close == nullptr) {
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
    return std::unique_ptr<Adapter>(new WintunAdapterOwner(std::move(lib), close, a));
}

}  // namespace kcore
