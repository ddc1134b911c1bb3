#pragma once
// The client's state between runs: three small JSON files in the data folder. Loading never fails (a
// missing or damaged file gives the defaults); saving replaces the whole file atomically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

struct Settings {
    std::string mode = "rule";
    std::string node;
    std::string last_subscription_url;
    std::string account_expire;
    bool auto_connect_on_launch = true;
    bool mtu_9000 = false;
    std::vector<std::string> custom_direct;
    std::vector<std::string> custom_proxy;

    bool operator==(const Settings&) const = default;
};

struct SubscriptionStore {
    std::string url;
    std::string raw;
    std::string expire;

    bool operator==(const SubscriptionStore&) const = default;
};

inline constexpr const char* kSettingsFile = "xray_prefs.json";
inline constexpr const char* kIntentFile = "xray_session_intent.json";
inline constexpr const char* kStoreFile = "xray_store.json";

[[nodiscard]] Settings load_settings();
[[nodiscard]] Result<> save_settings(const Settings& s);
[[nodiscard]] bool load_intent();
[[nodiscard]] Result<> save_intent(bool want_connected);
[[nodiscard]] std::optional<SubscriptionStore> load_store();
[[nodiscard]] Result<> save_store(const SubscriptionStore& s);

[[nodiscard]] bool settings_mode_is_rule(const Settings& s);
[[nodiscard]] bool trimmed_mode_is_rule(std::string_view mode);

// The exact file forms, apart from the disk.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);
[[nodiscard]] std::optional<bool> parse_intent(std::string_view text);
[[nodiscard]] std::optional<SubscriptionStore> parse_store(std::string_view text);
[[nodiscard]] std::string settings_text(const Settings& s);
[[nodiscard]] std::string intent_text(bool want_connected);
[[nodiscard]] std::string store_text(const SubscriptionStore& s);

// Every state file of the client goes through this writer. A read-only target has its read-only
// attribute cleared and the write tried once more; the attribute is not restored.
class StateFileOps {
public:
    virtual ~StateFileOps() = default;
    [[nodiscard]] virtual Result<> replace(const Path& file, std::string_view bytes) = 0;
    [[nodiscard]] virtual std::optional<std::uint32_t> attributes(const Path& file) = 0;
    [[nodiscard]] virtual Result<> set_attributes(const Path& file, std::uint32_t attributes) = 0;
};
[[nodiscard]] StateFileOps& system_state_file_ops();
[[nodiscard]] Result<> write_state_file(const Path& file,
                                        std::string_view bytes,
                                        StateFileOps& ops = system_state_file_ops());

// Deletes temporary files that saves of processes which died mid-write left in the data folder. Only
// files older than a minute go, so a save running in another process right now keeps its own.
void remove_leftover_state_temps();

// Reads a state file as UTF-8 text; a missing, unreadable or non-UTF-8 file gives nothing.
[[nodiscard]] std::optional<std::string> read_state_text(const Path& file);
