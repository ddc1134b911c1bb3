// The clock-skew hint's ports onto the rest of the program: the composition wires the net layer
// to the engine.
#include <chrono>

#include "engine/engine.h"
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
};

}  // namespace

TimeTipPorts& system_time_tip_ports() {
    static SystemTimeTipPorts ports;
    return ports;
}

void spawn_time_tip(Notify notify, std::optional<std::string> error_text) {
    spawn_time_tip_with(system_time_tip_ports(), std::move(notify), std::move(error_text));
}
