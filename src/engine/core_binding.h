#pragma once
// The client's binding of the proxy core library (libXray.dll): loaded once by its full path and
// kept for the life of the process. Every request passes through one lock, held for the whole call,
// so at most one request is inside the core at a time.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

// The library's two entry points: a request text in, a reply text out (owned by the library, or
// null), and the call that hands a reply back.
using CoreInvokeFn = char* (*)(const char* request);
using CoreFreeFn = void (*)(char* reply);

struct CoreEntryPoints {
    void* library = nullptr;  // the platform's module handle; never freed once bound
    CoreInvokeFn invoke = nullptr;
    CoreFreeFn release = nullptr;
};

// Binds the library at `path`; once bound, later calls succeed at once whatever path they name.
[[nodiscard]] Result<> load_core_library(const Path& path);
// Sends one request; the reply as JSON when its `success` is true, else its `error` text.
[[nodiscard]] Result<Json> core_invoke(std::string_view request);
[[nodiscard]] Result<> core_run(std::string_view config_text);
[[nodiscard]] Result<> core_stop();
[[nodiscard]] Result<> core_count_geo_data(const Path& dir, std::string_view name, std::string_view geo_type);

// The request texts, exactly as they are sent.
[[nodiscard]] std::string core_run_request(std::string_view config_text);
[[nodiscard]] std::string core_stop_request();
[[nodiscard]] std::string core_count_geo_data_request(const Path& dir,
                                                      std::string_view name,
                                                      std::string_view geo_type);

// The platform's loader (core_binding_win.cpp, core_binding_posix.cpp): loads the module and looks
// up both entry points, logging what failed.
[[nodiscard]] Result<CoreEntryPoints> load_core_module(const Path& path);

#ifdef KELPA_TEST_HOOKS
// Binds fake entry points in place of a library, or (with both null) empties the binding again.
void bind_core_for_tests(CoreInvokeFn invoke, CoreFreeFn release);
#endif
