#include "base/state.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "base/folders.h"
#include "base/json.h"
#include "base/text.h"

namespace {

// A record's fields in file order. Both accepted forms (an object by key, an array by position) go
// through this one table, so a field cannot be read one way and written another.
template <typename Record>
struct Field {
    const char* key;
    bool (*read)(const Json& value, Record& out);
};

bool read_value(const Json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}

bool read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) {
        return false;
    }
    out = v.get<bool>();
    return true;
}

bool read_value(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) {
        return false;
    }
    std::vector<std::string> items;
    for (const auto& item : v) {
        if (!item.is_string()) {
            return false;
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
}

#define KELPA_FIELD(Record, name)                                             \
    Field<Record> {                                                           \
#name, [](const Json& v, Record& r) { return read_value(v, r.name); } \
    }

const Field<Settings> kSettingsFields[] = {
    KELPA_FIELD(Settings, mode),
    KELPA_FIELD(Settings, node),
    KELPA_FIELD(Settings, last_subscription_url),
    KELPA_FIELD(Settings, account_expire),
    KELPA_FIELD(Settings, auto_connect_on_launch),
    KELPA_FIELD(Settings, mtu_9000),
    KELPA_FIELD(Settings, custom_direct),
    KELPA_FIELD(Settings, custom_proxy),
};

struct Intent {
    bool want_connected = false;
};
const Field<Intent> kIntentFields[] = {KELPA_FIELD(Intent, want_connected)};

#undef KELPA_FIELD

// Any fault (a value of the wrong type, null, a repeated key, too many array elements, text after the
// value) discards the whole record: a half-read preference file would be worse than the defaults.
template <typename Record, size_t N>
std::optional<Record> read_record(std::string_view text, const Field<Record> (&fields)[N]) {
    auto doc = parse_json(text, DuplicateKeys::RejectAtTop);
    if (!doc) {
        return std::nullopt;
    }
    Record r;
    if (doc->is_object()) {
        for (const auto& field : fields) {
            auto it = doc->find(field.key);
            if (it != doc->end() && !field.read(*it, r)) {
                return std::nullopt;
            }
        }
        return r;
    }
    if (doc->is_array()) {
        if (doc->size() > N) {
            return std::nullopt;
        }
        for (size_t i = 0; i < doc->size(); ++i) {
            if (!fields[i].read((*doc)[i], r)) {
                return std::nullopt;
            }
        }
        return r;
    }
    return std::nullopt;
}

// The folder's error is returned as the system gives it; only the write gets the record's context.
Result<> save_record(const char* file_name, const std::string& text, const char* context) {
    const Path dir = data_dir();
    if (auto made = create_dir_all(dir); !made) {
        return made;
    }
    auto written = write_state_file(dir / file_name, text);
    return context == nullptr ? written : with_context(std::move(written), context);
}

class SystemStateFileOps final : public StateFileOps {
public:
    Result<> replace(const Path& file, std::string_view bytes) override {
        return replace_file_atomically(file, bytes);
    }
    std::optional<std::uint32_t> attributes(const Path& file) override { return file_attributes(file); }
    Result<> set_attributes(const Path& file, std::uint32_t attributes) override {
        return set_file_attributes(file, attributes);
    }
};

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    return read_record(text, kSettingsFields);
}

std::optional<bool> parse_intent(std::string_view text) {
    auto intent = read_record(text, kIntentFields);
    if (!intent) {
        return std::nullopt;
    }
    return intent->want_connected;
}

std::optional<SubscriptionStore> parse_store(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) {
        return std::nullopt;
    }
    auto url = doc->find("url");
    auto raw = doc->find("raw");
    if (url == doc->end() || raw == doc->end() || !url->is_string() || !raw->is_string()) {
        return std::nullopt;
    }
    SubscriptionStore s;
    s.url = url->get<std::string>();
    s.raw = raw->get<std::string>();
    auto expire = doc->find("expire");
    if (expire != doc->end() && expire->is_string()) {
        s.expire = expire->get<std::string>();
    }
    return s;
}

std::string settings_text(const Settings& s) {
    OrderedJson j = OrderedJson::object();
    j["mode"] = s.mode;
    j["node"] = s.node;
    j["last_subscription_url"] = s.last_subscription_url;
    j["account_expire"] = s.account_expire;
    j["auto_connect_on_launch"] = s.auto_connect_on_launch;
    j["mtu_9000"] = s.mtu_9000;
    j["custom_direct"] = s.custom_direct;
    j["custom_proxy"] = s.custom_proxy;
    return dump_json_pretty(j);
}

std::string intent_text(bool want_connected) {
    OrderedJson j = OrderedJson::object();
    j["want_connected"] = want_connected;
    return dump_json(j);
}

std::string store_text(const SubscriptionStore& s) {
    OrderedJson j = OrderedJson::object();
    j["expire"] = s.expire;
    j["raw"] = s.raw;
    j["url"] = s.url;
    return dump_json(j);
}

std::optional<std::string> read_state_text(const Path& file) {
    auto text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) {
        return std::nullopt;
    }
    return std::move(*text);
}

Settings load_settings() {
    auto text = read_state_text(data_dir() / kSettingsFile);
    if (!text) {
        return Settings{};
    }
    return parse_settings(*text).value_or(Settings{});
}

Result<> save_settings(const Settings& s) {
    return save_record(kSettingsFile, settings_text(s), "无法保存设置");
}

bool load_intent() {
    auto text = read_state_text(data_dir() / kIntentFile);
    return text && parse_intent(*text).value_or(false);
}

Result<> save_intent(bool want_connected) {
    return save_record(kIntentFile, intent_text(want_connected), "无法保存连接状态");
}

std::optional<SubscriptionStore> load_store() {
    auto text = read_state_text(data_dir() / kStoreFile);
    if (!text) {
        return std::nullopt;
    }
    return parse_store(*text);
}

Result<> save_store(const SubscriptionStore& s) {
    return save_record(kStoreFile, store_text(s), nullptr);
}

bool settings_mode_is_rule(const Settings& s) {
    return ascii_iequals(s.mode, "rule");
}

bool trimmed_mode_is_rule(std::string_view mode) {
    return ascii_iequals(trim_unicode(mode), "rule");
}

namespace {
// "<file>.<pid>-<n>.tmp", the name replace_file_atomically gives its temporary files.
bool is_state_temp_name(std::string_view name) {
    if (!name.ends_with(".tmp")) {
        return false;
    }
    name.remove_suffix(4);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    const std::string_view id = name.substr(dot + 1);
    const size_t dash = id.find('-');
    return dash != std::string_view::npos && parse_u32(id.substr(0, dash)) &&
           parse_u32(id.substr(dash + 1)) && id[0] != '+' && id[dash + 1] != '+';
}
}  // namespace

void remove_leftover_state_temps() {
    const Path dir = data_dir();
    auto names = list_folder(dir);
    if (!names) {
        return;
    }
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& name : *names) {
        if (!is_state_temp_name(name)) {
            continue;
        }
        std::error_code ec;
        const Path file = dir / path_from_utf8(name);
        const auto written = std::filesystem::last_write_time(file, ec);
        if (!ec && now - written > std::chrono::minutes(1)) {
            (void)delete_file(file);
        }
    }
}

StateFileOps& system_state_file_ops() {
    static SystemStateFileOps ops;
    return ops;
}

#ifdef KELPA_TEST_HOOKS
namespace {
// Tests end the process at the n-th state write of its life (KELPA_TEST_EXIT_AT_STATE_WRITE=n), just
// before it, as a kill or a crash at that moment would: nothing is flushed or cleaned up.
void test_exit_before_state_write() {
    static const std::uint32_t at = [] {
        const auto text = env_var("KELPA_TEST_EXIT_AT_STATE_WRITE");
        return text ? parse_u32(*text).value_or(0) : 0;
    }();
    static std::atomic<std::uint32_t> writes{0};
    if (at != 0 && ++writes == at) {
        std::_Exit(86);
    }
}
}  // namespace
#endif

Result<> write_state_file(const Path& file, std::string_view bytes, StateFileOps& ops) {
#ifdef KELPA_TEST_HOOKS
    test_exit_before_state_write();
#endif
    auto first = ops.replace(file, bytes);
    if (first) {
        return first;
    }
    auto attrs = ops.attributes(file);
    if (!attrs || (*attrs & kAttrReadOnly) == 0) {
        return first;
    }
    if (auto cleared = ops.set_attributes(file, *attrs & ~kAttrReadOnly); !cleared) {
        return cleared;
    }
    return ops.replace(file, bytes);
}
