#include "base/log.h"
#include "base/win.h"
#include "engine/core_binding.h"

namespace {

// The loader's own words for a failure; the system may fail without saying why.
std::string loader_text(const char* call, DWORD code) {
    std::string t = std::string(call) + " failed";
    if (code == 0) {
        t += ", but system did not report the error";
    }
    return t;
}

template <typename Fn>
Fn entry_point(HMODULE h, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(h, name)));
}

}  // namespace

Result<CoreEntryPoints> load_core_module(const Path& path) {
    // A missing dependency must not raise a system error box in the middle of a connect.
    DWORD previous = 0;
    const bool mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
    ::SetLastError(0);
    UniqueModule module(::LoadLibraryExW(path.c_str(), nullptr, 0));
    const HMODULE h = module.get();
    const DWORD load_error = ::GetLastError();
    if (mode_set) {
        ::SetThreadErrorMode(previous, nullptr);
    }
    if (h == nullptr) {
        log_line(kError, "load " + path_to_utf8(path) + ": " + loader_text("LoadLibraryExW", load_error));
        return fail("无法加载 libXray.dll");
    }
    CoreEntryPoints e;
    for (const char* name : {"CGoInvoke", "CGoFree"}) {
        ::SetLastError(0);
        void* fn = reinterpret_cast<void*>(::GetProcAddress(h, name));
        if (fn == nullptr) {
            const DWORD code = ::GetLastError();
            log_line(kError, std::string(name) + " missing: " + loader_text("GetProcAddress", code));
            return fail("libXray.dll 不完整");
        }
    }
    e.invoke = entry_point<CoreInvokeFn>(h, "CGoInvoke");
    e.release = entry_point<CoreFreeFn>(h, "CGoFree");
    // Bound for the rest of the process: the entry points stay callable.
    e.library = module.release();
    return e;
}
