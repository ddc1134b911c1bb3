#pragma once
// Fault controls for tests of the client's retries. Only a build with test hooks reads them (the
// file named by the environment variable KELPA_CORE_FAULTS); a shipped core has none of this.
//
// The file: {"faults":[{"method":"runXray","action":"fail","error":"text","count":2}, ...]}
//   method   the request's method, or "*" for any
//   action   "fail" (with "error"), "stall" (with "ms": the call returns that much later),
//            "reply_null", "reply_not_json", "reply_success_text" ({"success":"true"}),
//            "adapter_delay" (with "ms"), "adapter_never"
//   count    how many calls the entry applies to; without it, every call
// The file is read at every call; a changed file starts its counts afresh.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kcore {

enum class ReplyFault { None, Null, NotJson, SuccessText };
enum class AdapterFault { None, Delay, Never };

struct CallFaults {
    std::optional<std::string> fail_text;
    std::chrono::milliseconds stall{0};
    ReplyFault reply = ReplyFault::None;
    AdapterFault adapter = AdapterFault::None;
    std::chrono::milliseconds adapter_delay{0};
};

// The faults that apply to this call, counting it against each entry that matched.
[[nodiscard]] CallFaults take_call_faults(std::string_view method);

}  // namespace kcore
