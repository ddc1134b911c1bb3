#pragma once
// The settings window's decisions that need no window system: its layout in both modes, its texts
// and the start of an update run. The window itself is settings_window_win.h.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/state.h"

// A control's place in 96-DPI units.
struct ItemPlace {
    int id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ItemPlace&) const = default;
};

struct SettingsLayout {
    std::vector<ItemPlace> items;  // every control but none twice, in the order they are moved
    bool rule_row_shown = false;   // 3010 and 3011
    int client_width = 0;          // 96-DPI units
    int client_height = 0;
};
// In rule mode the rule row is shown; otherwise it is hidden and every row below it moves up 40.
[[nodiscard]] SettingsLayout settings_layout(bool rule_mode);

// Rule mode as the settings window sees it: also when there is no model yet (`mode` empty).
[[nodiscard]] bool settings_rule_mode(const std::optional<std::string>& mode);
// Entries of both lists as stored, also beyond five.
[[nodiscard]] std::size_t custom_rule_count(const Settings& settings);

// The Tips box: six lines, an empty one after the first, no final line feed.
[[nodiscard]] std::string tips_text();
// "正在检查…" / "Checking…"
[[nodiscard]] std::string checking_text();
// "正在更新中。" / "Update in progress."
[[nodiscard]] std::string update_in_progress_text();
// "重启以完成更新" / "Restart to finish update"
[[nodiscard]] std::string restart_caption_text();

enum class UpdateStart {
    Started,     // the flag was set and the thread runs
    InProgress,  // a run was going already: nothing started
    NotStarted,  // the thread could not be started: the flag is clear again, `error` says why
};
struct UpdateLaunch {
    UpdateStart start = UpdateStart::NotStarted;
    std::string error;
};
// Sets the update flag and runs `body` on a new detached thread; the body (update_thread) clears the
// flag as its last act, so only one runs at a time, whatever windows were closed and opened
// meanwhile. An event an earlier run left in the mailbox is dropped first.
[[nodiscard]] UpdateLaunch launch_update_thread(std::function<void()> body);
