/*
 * Decides which faults one call should suffer; carrying them out is left to the caller. With test
 * hooks compiled in, the fault file is parsed on each call and its entries are matched against the
 * method, while static state remembers how often each entry has been used. Without them the answer
 * is always an empty `CallFaults`, as it is when the file is unset, unreadable or not of the
 * expected shape.
 */
#include "faults.h"

#ifdef KELPA_TEST_HOOKS
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#endif

namespace kcore {

#ifndef KELPA_TEST_HOOKS

CallFaults take_call_faults(std::string_view) {
    return {};
}

#else

CallFaults take_call_faults(std::string_view method) {
    static std::mutex lock;
    static std::string seen;
    static std::vector<std::uint64_t> used;
    CallFaults out;
    auto file = env_var("KELPA_CORE_FAULTS");
    if (!file || file->empty()) {
        return out;
    }
    auto text = read_whole_file(path_from_utf8(*file));
    if (!text) {
        return out;
    }
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object() || !doc->contains("faults") || !(*doc)["faults"].is_array()) {
        return out;
    }
    // Guards `seen` and `used`, which calls on several threads share. `used` runs parallel to the
    // list, so both are brought in step with the text before any index is used.
    std::lock_guard guard(lock);
    const auto& list = (*doc)["faults"];
    if (*text != seen) {
        seen = *text;
        used.assign(list.size(), 0);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& f = list[i];
        if (!f.is_object()) {
            continue;
        }
        const auto m = json_text(f.value("method", Json("*")));
        if (!m || (*m != "*" && *m != method)) {
            continue;
        }
        if (f.contains("count")) {
            auto count = json_u64(f["count"]);
            if (!count || used[i] >= *count) {
                continue;
            }
        }
        // Counts the call even if the action is unknown. Matching entries add up: a "stall" and a
        // "fail" both apply, while of two with the same action the later one wins.
        ++used[i];
        const std::string action = json_text(f.value("action", Json(""))).value_or("");
        const auto ms = std::chrono::milliseconds(json_u64(f.value("ms", Json(0))).value_or(0));
        if (action == "fail") {
            out.fail_text =
                json_text(f.value("error", Json("injected failure"))).value_or("injected failure");
        } else if (action == "stall") {
            out.stall = ms;
        } else if (action == "reply_null") {
            out.reply = ReplyFault::Null;
        } else if (action == "reply_not_json") {
            out.reply = ReplyFault::NotJson;
        } else if (action == "reply_success_text") {
            out.reply = ReplyFault::SuccessText;
        } else if (action == "adapter_delay") {
            out.adapter = AdapterFault::Delay;
            out.adapter_delay = ms;
        } else if (action == "adapter_never") {
            out.adapter = AdapterFault::Never;
        }
    }
    return out;
}

#endif

}  // namespace kcore
