#include "base/texts.h"

#include "base/version.h"

#include <array>
#include <atomic>

namespace {

constexpr std::string_view kVersion = kProgramVersion;

struct BusyPair {
    std::string_view chinese;
    std::string_view english;
};
constexpr std::array<BusyPair, 4> kBusyWords = {{
    {"连接中", "Connecting"},
    {"正在断开", "Disconnecting"},
    {"正在导入", "Importing"},
    {"正在测速", "Testing"},
}};

std::string join(std::string_view a, std::string_view value, std::string_view b) {
    std::string s;
    s.reserve(a.size() + value.size() + b.size());
    s.append(a).append(value).append(b);
    return s;
}

#ifdef KELPA_TEST_HOOKS
// -1: no override.
std::atomic<int> g_language_override{-1};
#endif

std::uint16_t current_language_id() {
#ifdef KELPA_TEST_HOOKS
    if (const int forced = g_language_override.load(); forced >= 0) {
        return static_cast<std::uint16_t>(forced);
    }
#endif
    return ui_language_id();
}

}  // namespace

bool language_is_chinese(std::uint16_t language_id) {
    return (language_id & 0x3FF) == 0x04;
}

bool ui_is_chinese() {
    return language_is_chinese(current_language_id());
}

std::string localized(std::string_view chinese, std::string_view english) {
    return std::string(ui_is_chinese() ? chinese : english);
}

std::string about_text() {
    if (ui_is_chinese()) {
        return join("Kelpa TUN\n版本 ", kVersion, "\n\n纯 TUN。独立客户端，与 Xray 无隶属关系。");
    }
    return join("Kelpa TUN\nVersion ", kVersion, "\n\nPure TUN client. Not affiliated with Xray.");
}

std::string version_text() {
    return join(ui_is_chinese() ? "版本 " : "Version ", kVersion, "");
}

std::string update_ready_text(std::string_view version) {
    if (ui_is_chinese()) {
        return join("已下载版本 ", version, "。即将退出并安装更新。");
    }
    return join("Downloaded ", version, ". Kelpa will exit and install the update.");
}

std::string up_to_date_text(std::string_view version) {
    if (ui_is_chinese()) {
        return join("当前已是最新版本（", version, "）。");
    }
    return join("You are on the latest version (", version, ").");
}

std::string remote_read_error_text(std::string_view error) {
    return join(ui_is_chinese() ? "读取远程连接失败：" : "Could not read remote sessions: ", error, "");
}

std::string custom_rules_text(std::size_t count) {
    const std::string n = std::to_string(count);
    return ui_is_chinese() ? join("自定义分流（", n, " 条）") : join("Custom rules (", n, ")");
}

std::string remote_recorded_text(std::size_t count) {
    const std::string n = std::to_string(count);
    if (ui_is_chinese()) {
        return join("已记录 ", n, " 个远程地址，下次连接时排除。断开后失效。");
    }
    return join("Recorded ", n, " remote peer(s) for the next connect. Cleared when you disconnect.");
}

std::string clock_ahead_text(std::string_view duration) {
    if (ui_is_chinese()) {
        return join("本机时间快了约 ", duration, "，请到「设置 → 时间和语言 → 日期和时间」校正后再试。");
    }
    return join("System time is about ", duration,
                " ahead. Fix date & time in Windows Settings and try again.");
}

std::string busy_word(BusyWord word) {
    const BusyPair& pair = kBusyWords[static_cast<std::size_t>(word)];
    return localized(pair.chinese, pair.english);
}

bool is_busy_status_text(std::string_view text) {
    const bool chinese = ui_is_chinese();
    for (const BusyPair& pair : kBusyWords) {
        if (text == (chinese ? pair.chinese : pair.english)) {
            return true;
        }
    }
    return false;
}

#ifdef KELPA_TEST_HOOKS
ScopedUiLanguage::ScopedUiLanguage(std::uint16_t language_id) {
    const int before = g_language_override.exchange(language_id);
    if (before >= 0) {
        previous_ = static_cast<std::uint16_t>(before);
    }
}

ScopedUiLanguage::~ScopedUiLanguage() {
    g_language_override.store(previous_ ? *previous_ : -1);
}
#endif

std::string no_subscription_text() {
    return localized("无订阅", "No subscription");
}

std::string node_count_text(std::size_t count) {
    return std::to_string(count) + localized(" 个节点", " nodes");
}

std::string settings_button_text() {
    return localized("设置", "Settings");
}

std::string test_button_text() {
    return localized("测试延迟", "Test");
}

std::string auto_connect_text() {
    return localized("启动时自动连接", "Connect on launch");
}

std::string copy_button_text() {
    return localized("复制", "Copy");
}

std::string no_nodes_hint_text() {
    return localized(
        "暂无节点。请点击右侧「+」。个别网络无法访问订阅服务器时，可换手机热点后再导入。",
        "No nodes yet. Tap + on the right. If your network cannot reach the subscription server, "
        "try a phone hotspot and import again.");
}

std::string expires_prefix_text() {
    return localized("到期：", "Expires: ");
}

std::string rule_word() {
    return localized("规则", "Rule");
}

std::string global_word() {
    return localized("全局", "Global");
}

// ---- The main window's workers, commands and tray menu ----
std::string import_first_text() {
    return localized("请先导入订阅", "Import a subscription first");
}
std::string connect_failed_prefix() {
    return localized("连接失败：", "Connect failed: ");
}
std::string import_failed_prefix() {
    return localized("导入失败：", "Import failed: ");
}
std::string save_subscription_failed_text() {
    return localized("保存订阅失败", "Could not save subscription");
}
std::string reconnect_after_import_text() {
    return localized("已断开，导入后需要重新连接", "Disconnected. Reconnect after import.");
}
std::string imported_toast_text() {
    return localized("导入成功", "Imported");
}
std::string refreshed_toast_text() {
    return localized("已刷新", "Refreshed");
}
std::string connect_first_to_test_text() {
    return localized("连接后才能测延迟", "Connect first to test latency");
}
std::string browser_failed_text() {
    return localized("无法打开浏览器", "Could not open the browser");
}
std::string no_mac_address_text() {
    return localized("未获取到 MAC 地址。", "Could not read a MAC address.");
}
std::string clipboard_failed_text() {
    return localized("复制到剪贴板失败。", "Could not copy to the clipboard.");
}
std::string copied_toast_text() {
    return localized("已复制", "Copied");
}
std::string tray_show_hide_text() {
    return localized("显示 / 隐藏", "Show / Hide");
}
std::string tray_exit_text() {
    return localized("退出", "Exit");
}
