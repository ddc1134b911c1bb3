/*
 * Puts one mutex between the program and the proxy core library and turns the core's JSON replies
 * into Result values. Loading fills the shared entry points; until that has succeeded, sending a
 * request fails with a plain error. The request builders only make text, core_invoke sends it and
 * judges the reply, and the wrappers for run, stop and geo data chain the two and drop the reply's
 * content.
 */
#include "engine/core_binding.h"

#include <cstring>
#include <mutex>

#include "base/text.h"

namespace {

// The core lock and what it guards: the binding itself and every call into the library.
struct CoreLibrary {
    std::mutex lock;
    CoreEntryPoints entry;
};

// Built on first use, which the language makes thread-safe, so loader and callers meet at the same
// lock and the same pointers.
CoreLibrary& core_library() {
    static CoreLibrary lib;
    return lib;
}

// Invalid UTF-8 becomes U+FFFD, as everywhere else in the program.
std::string sanitized_utf8(std::string_view s) {
    if (is_valid_utf8(s)) {
        return std::string(s);
    }
    return utf16_to_utf8(utf8_to_utf16(s));
}

}  // namespace

Result<> load_core_library(const Path& path) {
    CoreLibrary& lib = core_library();
    std::lock_guard guard(lib.lock);
    // Bound is judged by the two entry points, not by the module handle, which stays null when the
    // test hook binds fakes.
    if (lib.entry.invoke != nullptr && lib.entry.release != nullptr) {
        return {};
    }
    auto loaded = load_core_module(path);
    if (!loaded) {
        return fail(loaded.error());
    }
    lib.entry = *loaded;
    return {};
}

Result<Json> core_invoke(std::string_view request) {
    CoreLibrary& lib = core_library();
    std::lock_guard guard(lib.lock);
    if (lib.entry.invoke == nullptr || lib.entry.release == nullptr) {
        return fail("libXray 尚未加载");
    }
    // The core is handed a C string, which ends at the first NUL, so it would see a shortened
    // request; a NUL after "ab" is refused with offset 2.
    if (const auto nul = request.find('\0'); nul != std::string_view::npos) {
        return fail(Error("NUL byte at offset " + std::to_string(nul)).context("libXray 请求无效"));
    }
    // A string_view need not end in NUL; this copy does, and it lives until invoke has returned.
    const std::string text(request);
    char* raw = lib.entry.invoke(text.c_str());
    if (raw == nullptr) {
        return fail("libXray 没有返回结果");
    }
    std::string reply;
    {
        // Copy first, then free, whatever the reply turns out to be.
        const std::string_view view(raw, std::strlen(raw));
        reply = sanitized_utf8(view);
        lib.entry.release(raw);
    }
    auto parsed = parse_json(reply);
    if (!parsed) {
        return fail(std::move(parsed.error()).context("libXray 返回不是 JSON"));
    }
    // Success counts only as a JSON boolean: {"success":1} without an error text ends in the
    // generic failure below. The whole reply object is returned, not a part of it.
    if (parsed->is_object()) {
        auto ok = parsed->find("success");
        if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) {
            return std::move(*parsed);
        }
        auto err = parsed->find("error");
        if (err != parsed->end() && err->is_string()) {
            return fail(err->get<std::string>());
        }
    }
    return fail("libXray 调用失败");
}

std::string core_run_request(std::string_view config_text) {
    OrderedJson payload = OrderedJson::object();
    // The document travels as a JSON string inside the request, not as a nested object, so its
    // quotes are escaped.
    payload["xrayJson"] = std::string(config_text);
    OrderedJson req = OrderedJson::object();
    req["apiVersion"] = 3;
    req["method"] = "runXray";
    req["payload"] = std::move(payload);
    return dump_json(req);
}

std::string core_stop_request() {
    return R"({"apiVersion":3,"method":"stopXray"})";
}

// Both names are string_views, so swapping them still compiles; the second parameter goes out as
// name, the third as geoType.
std::string core_count_geo_data_request(const Path& dir, std::string_view name, std::string_view geo_type) {
    OrderedJson payload = OrderedJson::object();
    payload["datDir"] = path_to_utf8(dir);
    payload["geoType"] = std::string(geo_type);
    payload["name"] = std::string(name);
    OrderedJson req = OrderedJson::object();
    req["apiVersion"] = 3;
    req["method"] = "countGeoData";
    req["payload"] = std::move(payload);
    return dump_json(req);
}

Result<> core_run(std::string_view config_text) {
    auto r = core_invoke(core_run_request(config_text));
    if (!r) {
        return fail(std::move(r.error()));
    }
    return {};
}

Result<> core_stop() {
    auto r = core_invoke(core_stop_request());
    if (!r) {
        return fail(std::move(r.error()));
    }
    return {};
}

Result<> core_count_geo_data(const Path& dir, std::string_view name, std::string_view geo_type) {
    auto r = core_invoke(core_count_geo_data_request(dir, name, geo_type));
    if (!r) {
        return fail(std::move(r.error()));
    }
    return {};
}

#ifdef KELPA_TEST_HOOKS
void bind_core_for_tests(CoreInvokeFn invoke, CoreFreeFn release) {
    CoreLibrary& lib = core_library();
    std::lock_guard guard(lib.lock);
    lib.entry = CoreEntryPoints{nullptr, invoke, release};
}
#endif
