#include "ui/settings_window.h"

#include <utility>

#include "base/spawn.h"
#include "base/text.h"
#include "base/texts.h"
#include "net/updater.h"
#include "ui/ids.h"
#include "ui/route_dialog.h"

SettingsLayout settings_layout(bool rule_mode) {
    // Without the rule row everything below it moves up by the row's 40 units.
    const int d = rule_mode ? 0 : -40;
    SettingsLayout layout;
    layout.items = {
        {kIdSetUpdate, 16, 12, 140, 28},       {kIdSetUpdateStatus, 164, 16, 156, 22},
        {kIdSetRuleCount, 16, 52, 200, 22},    {kIdSetManageRules, 230, 48, 90, 28},
        {kIdSetMtu, 16, 88 + d, 304, 28},      {kIdSetRemote, 16, 128 + d, 304, 28},
        {kIdSetTips, 16, 168 + d, 304, 28},    {kIdSetAbout, 16, 208 + d, 304, 28},
        {kIdSetVersion, 16, 252 + d, 180, 22}, {kIdSetClose, 230, 248 + d, 90, 28},
    };
    layout.rule_row_shown = rule_mode;
    layout.client_width = 336;
    layout.client_height = rule_mode ? 292 : 252;
    return layout;
}

bool settings_rule_mode(const std::optional<std::string>& mode) {
    return !mode || mode_is_rule(*mode);
}

std::size_t custom_rule_count(const Settings& settings) {
    return settings.custom_direct.size() + settings.custom_proxy.size();
}

std::string tips_text() {
    return localized(
        "若用浏览器上网，请在浏览器中关闭 WebRTC（或开启防 WebRTC 泄漏的设置/扩展），否则即使 Kelpa "
        "已连接，仍可能暴露真实 IP。\n"
        "\n"
        "降低 Facebook、Netflix 等平台的封号/限制风险：\n"
        "• 关闭浏览器或应用的定位/GPS，或拒绝位置权限。\n"
        "• 系统语言、浏览器语言尽量与所用节点地区一致（避免中国区域设置配美国节点）。\n"
        "• 时区保持一致，同一会话内不要频繁切换国家/地区。",
        "For browser traffic, disable WebRTC (or use an anti-leak setting/extension). Otherwise your real "
        "IP may leak even when Kelpa is connected.\n"
        "\n"
        "To reduce Facebook / Netflix risk:\n"
        "• Turn off location/GPS for browsers and apps.\n"
        "• Match system and browser language to the node region.\n"
        "• Keep time zone consistent; avoid hopping regions in one session.");
}

std::string checking_text() {
    return localized("正在检查…", "Checking…");
}

std::string update_in_progress_text() {
    return localized("正在更新中。", "Update in progress.");
}

std::string restart_caption_text() {
    return localized("重启以完成更新", "Restart to finish update");
}

UpdateLaunch launch_update_thread(std::function<void()> body) {
    if (!begin_update_run()) {
        return {UpdateStart::InProgress, {}};
    }
    // What an earlier run left while its window was closed goes: a Ready event holds its file open,
    // and the new download could neither delete nor rewrite it.
    (void)take_update_event();
    if (auto started = spawn_detached("update", std::move(body)); !started) {
        // No thread will end this run, so the starter does.
        end_update_run();
        return {UpdateStart::NotStarted, started.error().outermost()};
    }
    return {UpdateStart::Started, {}};
}
