#include "base/builtin.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

extern "C" const char kelpa_root_store_begin[];
extern "C" const char kelpa_root_store_end[];

std::string_view embedded_root_store() {
    return {kelpa_root_store_begin, static_cast<size_t>(kelpa_root_store_end - kelpa_root_store_begin)};
}

std::vector<std::string> builtin_resolver_list() {
    const auto& s = builtin_settings();
    return {"https://" + s.maker_doh_ip + "/7e1fa2d5", "https://" + s.resolver_public_doh_ip + "/dns-query",
            s.resolver_plain_dns_ip};
}

#ifdef KELPA_TEST_HOOKS
std::string apply_test_overrides(BuiltinSettings& s, std::string_view json_text) {
    auto doc = parse_json(json_text, DuplicateKeys::Reject);
    if (!doc || !doc->is_object()) {
        return "test settings: not a JSON object\n";
    }
    std::string problems;
    for (const auto& [key, value] : doc->items()) {
        if (key == "extra_ca_pem_files" && value.is_array()) {
            for (const auto& file : value) {
                auto pem = file.is_string() ? read_whole_file(path_from_utf8(file.get<std::string>()))
                                            : Result<std::string>(fail("not a text"));
                if (!pem) {
                    problems += "test settings: extra CA: " + pem.error().full() + "\n";
                    continue;
                }
                if (!s.root_store_pem.empty() && s.root_store_pem.back() != '\n') {
                    s.root_store_pem += '\n';
                }
                s.root_store_pem += *pem;
            }
            continue;
        }
        bool known = false;
#define KELPA_BUILTIN(name, ignored)         \
    if (key == #name && value.is_string()) { \
        s.name = value.get<std::string>();   \
        known = true;                        \
    }
#include "builtin_values.inc"
#undef KELPA_BUILTIN
        if (!known) {
            problems += "test settings: unknown key or wrong type: " + key + "\n";
        }
    }
    return problems;
}
#endif

const BuiltinSettings& builtin_settings() {
    static const BuiltinSettings settings = [] {
        BuiltinSettings s;
        s.root_store_pem = std::string(embedded_root_store());
#ifdef KELPA_TEST_HOOKS
        if (auto file = env_var("KELPA_TEST_SETTINGS"); file && !file->empty()) {
            auto text = read_whole_file(path_from_utf8(*file));
            std::string problems =
                text ? apply_test_overrides(s, *text) : "test settings: " + text.error().full() + "\n";
            // A test that names a bad file must notice: the lines land in the log.
            if (!problems.empty()) {
                log_line(kError, problems.substr(0, problems.size() - 1));
            }
        }
#endif
        return s;
    }();
    return settings;
}
