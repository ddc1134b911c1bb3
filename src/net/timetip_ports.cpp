// The clock-skew hint's ports onto the rest of the program.
#include <chrono>

#include "engine/engine.h"
#include "net/http.h"
#include "net/timetip.h"

namespace {

class SystemTimeTipPorts final : public TimeTipPorts {
public:
    std::uint64_t now_ms() override {
        using namespace std::chrono;
        const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
    bool engine_connected() override { return conn_state() == ConnState::Connected; }
    Result<TipAnswerHead> http_head(const std::string& url, std::chrono::milliseconds limit) override {
        return time_probe_head(url, limit);
    }
    void post_hint(WindowHandle window) override { (void)post_app_message(window, kMsgTimeTip); }
};

}  // namespace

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

TimeTipPorts& system_time_tip_ports() {
    static SystemTimeTipPorts ports;
    return ports;
}

void spawn_time_tip(WindowHandle window, std::optional<std::string> error_text) {
    spawn_time_tip_with(system_time_tip_ports(), window, std::move(error_text));
}
