#include "api.h"

#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "faults.h"
#include "geodata.h"
#include "instance.h"

namespace kcore {
namespace {

std::string success() {
    return R"({"success":true})";
}

std::string failure(const std::string& text) {
    OrderedJson r = OrderedJson::object();
    r["success"] = false;
    r["error"] = text;
    return dump_json(r);
}

// The core's state between calls. Kept on the heap and never destroyed: at process exit the worker
// threads may already be gone, and joining them from a static destructor could hang.
struct CoreState {
    std::mutex lock;
    std::unique_ptr<Instance> running;
};

CoreState& state() {
    static CoreState* s = new CoreState();
    return *s;
}

Result<const Json*> payload_member(const Json& req, const char* key) {
    auto p = req.find("payload");
    if (p == req.end() || !p->is_object()) {
        return fail("missing payload");
    }
    auto m = p->find(key);
    if (m == p->end() || !m->is_string()) {
        return fail(std::string("payload.") + key + " is not a text");
    }
    return &*m;
}

std::string run_xray(const Json& req, const CallFaults& faults) {
    auto doc = payload_member(req, "xrayJson");
    if (!doc) {
        return failure(doc.error().full());
    }
    CoreState& s = state();
    if (s.running) {
        return failure("core instance already exists; stop it first");
    }
    if (faults.fail_text) {
        return failure(*faults.fail_text);
    }
    StartOptions opts;
    opts.adapter = faults.adapter;
    opts.adapter_delay = faults.adapter_delay;
    auto inst = Instance::start((*doc)->get_ref<const std::string&>(), opts);
    if (!inst) {
        return failure(inst.error().full());
    }
    s.running = std::move(*inst);
    return success();
}

std::string stop_xray(const CallFaults& faults) {
    if (faults.fail_text) {
        return failure(*faults.fail_text);
    }
    state().running.reset();
    return success();
}

std::string count_geo(const Json& req, const CallFaults& faults) {
    if (faults.fail_text) {
        return failure(*faults.fail_text);
    }
    auto dir = payload_member(req, "datDir");
    auto name = payload_member(req, "name");
    auto type = payload_member(req, "geoType");
    for (const auto* r : {&dir, &name, &type}) {
        if (!*r) {
            return failure(r->error().full());
        }
    }
    auto done =
        count_geo_data(path_from_utf8((*dir)->get_ref<const std::string&>()),
                       (*name)->get_ref<const std::string&>(), (*type)->get_ref<const std::string&>());
    return done ? success() : failure(done.error().full());
}

}  // namespace

std::optional<std::string> handle_request(std::string_view text) {
    CoreState& s = state();
    std::lock_guard guard(s.lock);
    auto req = parse_json(text, DuplicateKeys::Reject);
    if (!req || !req->is_object()) {
        return failure("the request is not a JSON object");
    }
    auto version = req->find("apiVersion");
    if (version == req->end() || json_u64(*version) != std::optional<std::uint64_t>(3)) {
        return failure("unsupported apiVersion");
    }
    auto method_it = req->find("method");
    if (method_it == req->end() || !method_it->is_string()) {
        return failure("missing method");
    }
    const std::string method = method_it->get<std::string>();
    const CallFaults faults = take_call_faults(method);
    if (faults.stall.count() > 0) {
        std::this_thread::sleep_for(faults.stall);
    }
    std::string reply;
    if (method == "runXray") {
        reply = run_xray(*req, faults);
    } else if (method == "stopXray") {
        reply = stop_xray(faults);
    } else if (method == "countGeoData") {
        reply = count_geo(*req, faults);
    } else {
        reply = failure("unknown method \"" + method + "\"");
    }
    switch (faults.reply) {
    case ReplyFault::Null:
        return std::nullopt;
    case ReplyFault::NotJson:
        return std::string("this is not JSON");
    case ReplyFault::SuccessText:
        return std::string(R"({"success":"true"})");
    case ReplyFault::None:
        break;
    }
    return reply;
}

}  // namespace kcore
