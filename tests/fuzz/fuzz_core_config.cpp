// Fuzz target: the core's check of the document a program hands it (parse_core_config). Beyond
// never crashing, the check depends on the document's value alone, not on how its text is spelled,
// and its error never quotes a node's user id or an account's password.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config.h"

namespace {

// Every text value of a member named `id` or `pass`, and every other text of the document (member
// names and values), apart.
void collect(const Json& v,
             bool secret,
             std::vector<std::string>& secrets,
             std::vector<std::string>& others) {
    if (v.is_string()) {
        (secret ? secrets : others).push_back(v.get<std::string>());
    } else if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            others.push_back(key);
            collect(value, key == "id" || key == "pass", secrets, others);
        }
    } else if (v.is_array()) {
        for (const auto& e : v) {
            collect(e, false, secrets, others);
        }
    }
}

bool has_digit(std::string_view s) {
    for (const char c : s) {
        if (c >= '0' && c <= '9') {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = kcore::parse_core_config(text);
    const auto again = kcore::parse_core_config(text);
    if (first.has_value() != again.has_value() || (!first && first.error().full() != again.error().full())) {
        std::abort();
    }
    auto doc = parse_json(text, DuplicateKeys::Reject);
    if (!doc) {
        if (first) {
            std::abort();  // accepted what is not JSON
        }
        return 0;
    }
    // The same value written out again is judged the same.
    const auto rewritten = kcore::parse_core_config(dump_json(*doc));
    if (first.has_value() != rewritten.has_value()) {
        std::abort();
    }
    if (first) {
        return 0;
    }
    // A secret long enough not to be a word of the error's own, found nowhere else in the document,
    // can only have come into the error from where it stood.
    std::vector<std::string> secrets;
    std::vector<std::string> others;
    collect(*doc, false, secrets, others);
    const std::string error = first.error().full();
    for (const auto& s : secrets) {
        if (s.size() < 12 || !has_digit(s) || error.find(s) == std::string::npos) {
            continue;
        }
        bool elsewhere = false;
        for (const auto& o : others) {
            elsewhere = elsewhere || o.find(s) != std::string::npos;
        }
        if (!elsewhere) {
            std::abort();
        }
    }
    return 0;
}
