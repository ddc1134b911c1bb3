// The geo updater's ports onto the rest of the program.
#include "base/version.h"
#include "net/geo.h"
#include "net/http.h"

namespace {

HttpRequest geo_request(HttpMethod method, const std::string& url, std::chrono::milliseconds limit) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    // "identity": the ETag and the size limits are about the file itself, never a compressed form.
    request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept-Encoding", "identity"}};
    request.time_limit = limit;
    // A limit above zero makes http.cpp pass over a redirect that has a Location: for a 302
    // followed by a 200, only the head of the 200 is delivered.
    request.max_redirects = kGeoMaxRedirects;
    return request;
}

GeoAnswerHead answer_head(const HttpHead& head) {
    return {head.status, head.header("ETag")};
}

}  // namespace

Result<GeoAnswerHead> geo_http_head(const std::string& url, std::chrono::milliseconds limit) {
    // No handlers are needed, since http_stream returns the final head itself. A 404 is a success
    // here too; an error means the transfer failed.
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
    // Capturing by reference works because http_stream returns only once the transfer is over.
    // on_head must be callable, while an empty on_body is skipped.
    handlers.on_head = [&](const HttpHead& head) { return on_head(answer_head(head)); };
    handlers.on_body = on_body;
    auto got = http_stream(geo_request(HttpMethod::Get, url, limit), handlers);
    if (!got) {
        return fail(std::move(got.error()));
    }
    return {};
}
