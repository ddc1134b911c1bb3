// The native tree's loader: the same steps and log lines as on Windows, over dlopen, so the binding
// is tested natively against the real core library.
#include <dlfcn.h>

#include "base/log.h"
#include "engine/core_binding.h"

namespace {

std::string loader_text(const char* call, bool reported) {
    std::string t = std::string(call) + " failed";
    if (!reported) {
        t += ", but system did not report the error";
    }
    return t;
}

}  // namespace

Result<CoreEntryPoints> load_core_module(const Path& path) {
    ::dlerror();
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        log_line(kError,
                 "load " + path_to_utf8(path) + ": " + loader_text("LoadLibraryExW", ::dlerror() != nullptr));
        return fail("无法加载 libXray.dll");
    }
    CoreEntryPoints e;
    e.library = h;
    for (const char* name : {"CGoInvoke", "CGoFree"}) {
        ::dlerror();
        if (::dlsym(h, name) == nullptr) {
            log_line(kError, std::string(name) +
                                 " missing: " + loader_text("GetProcAddress", ::dlerror() != nullptr));
            ::dlclose(h);
            return fail("libXray.dll 不完整");
        }
    }
    e.invoke = reinterpret_cast<CoreInvokeFn>(::dlsym(h, "CGoInvoke"));
    e.release = reinterpret_cast<CoreFreeFn>(::dlsym(h, "CGoFree"));
    return e;
}
