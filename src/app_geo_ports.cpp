// The geo updater's ports onto the rest of the program: the composition wires the net layer to the
// engine.
#include <chrono>

#include "base/folders.h"
#include "base/version.h"
#include "engine/core_binding.h"
#include "engine/engine.h"
#include "net/geo.h"
#include "net/http.h"

namespace {

// HEAD and GET both build their request here, so the two see the same headers and redirect limit,
// and an ETag from one can be compared with the other's.
HttpRequest geo_request(HttpMethod method, const std::string& url, std::chrono::milliseconds limit) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    // "identity": the ETag and the size limits are about the file itself, never a compressed form.
    request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept-Encoding", "identity"}};
    request.time_limit = limit;
    request.max_redirects = kGeoMaxRedirects;
    return request;
}

GeoAnswerHead answer_head(const HttpHead& head) {
    return {head.status, head.header("ETag")};
}

}  // namespace

Result<GeoAnswerHead> geo_http_head(const std::string& url, std::chrono::milliseconds limit) {
    // A HEAD answer is needed only for its status and headers, so no handlers are passed.
    auto head = http_stream(geo_request(HttpMethod::Head, url, limit), {});
    if (!head) {
        return fail(std::move(head.error()));
    }
    return answer_head(*head);
}

Result<> geo_http_get(const std::string& url,
                      std::chrono::milliseconds limit,
                      const std::function<Result<>(const GeoAnswerHead&)>& on_head,
                      const std::function<Result<>(std::string_view)>& on_body) {
    HttpHandlers handlers;
    // The lambda holds on_head by reference, so the handlers must not be used after this call
    // returns. An error from either callback is handed to http_stream as its result.
    handlers.on_head = [&](const HttpHead& head) { return on_head(answer_head(head)); };
    handlers.on_body = on_body;
    auto got = http_stream(geo_request(HttpMethod::Get, url, limit), handlers);
    if (!got) {
        return fail(std::move(got.error()));
    }
    // The head that http_stream returns is dropped, because on_head has already received it.
    return {};
}

bool SystemGeoPorts::engine_connected() {
    return conn_state() == ConnState::Connected;
}

Result<Path> SystemGeoPorts::program_dir() {
    // The leading :: picks the free function; without it the method would call itself without end.
    // The two core methods below need it for the same reason.
    return ::program_dir();
}

Result<GeoAnswerHead> SystemGeoPorts::http_head(const std::string& url, std::chrono::milliseconds limit) {
    return geo_http_head(url, limit);
}

Result<> SystemGeoPorts::http_get(const std::string& url,
                                  std::chrono::milliseconds limit,
                                  const std::function<Result<>(const GeoAnswerHead&)>& on_head,
                                  const std::function<Result<>(std::string_view)>& on_body) {
    return geo_http_get(url, limit, on_head, on_body);
}

std::uint64_t SystemGeoPorts::now_ms() {
    using namespace std::chrono;
    // Wall-clock milliseconds since the epoch, so the value can jump when the system time is
    // changed. A clock set before the epoch gives 0, since casting a negative count to unsigned
    // would yield a huge time.
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

GeoPorts& system_geo_ports() {
    // Built on the first call and shared by every later caller for the rest of the process.
    static SystemGeoPorts ports;
    return ports;
}

Result<> SystemGeoPorts::load_core_library(const Path& library) {
    return ::load_core_library(library);
}

Result<> SystemGeoPorts::core_count_geo_data(const Path& dir,
                                             std::string_view name,
                                             std::string_view geo_type) {
    return ::core_count_geo_data(dir, name, geo_type);
}

void geo_apply_staged() {
    // Passing the ports selects the overload that does the work, so this is no recursion.
    geo_apply_staged(system_geo_ports());
}

void geo_thread() {
    geo_check(system_geo_ports());
}
