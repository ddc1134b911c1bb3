// The clock-skew hint's ports onto the rest of the program.
#include "net/http.h"
#include "net/timetip.h"

Result<TipAnswerHead> time_probe_head(const std::string& url, std::chrono::milliseconds limit) {
    HttpRequest request;
    request.method = HttpMethod::Head;
    request.url = url;
    request.time_limit = limit;
    request.max_redirects = 0;
    auto head = http_stream(request, {});
    if (!head) {
        return fail(std::move(head.error()));
    }
    return TipAnswerHead{head->status, head->header("Date")};
}
