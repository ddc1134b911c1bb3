#pragma once
// The texts the windows, boxes and tray menu show, each in a Chinese and an English form. The
// language is asked afresh for every text, so a text built after the user switched the Windows
// display language follows the new language; nothing caches the answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// True when the primary language of a Windows language id is Chinese (simplified or traditional).
[[nodiscard]] bool language_is_chinese(std::uint16_t language_id);
// The user's interface language, from the system (GetUserDefaultUILanguage on Windows).
[[nodiscard]] std::uint16_t ui_language_id();
[[nodiscard]] bool ui_is_chinese();
// The form of a text in the language of this moment.
[[nodiscard]] std::string localized(std::string_view chinese, std::string_view english);

[[nodiscard]] std::string about_text();
[[nodiscard]] std::string version_text();
[[nodiscard]] std::string update_ready_text(std::string_view version);
[[nodiscard]] std::string up_to_date_text(std::string_view version);
[[nodiscard]] std::string remote_read_error_text(std::string_view error);
[[nodiscard]] std::string custom_rules_text(std::size_t count);
[[nodiscard]] std::string remote_recorded_text(std::size_t count);
[[nodiscard]] std::string clock_ahead_text(std::string_view duration);

// The words the status label shows while an operation runs.
enum class BusyWord { Connecting, Disconnecting, Importing, Testing };
[[nodiscard]] std::string busy_word(BusyWord word);
// True when the text is, byte for byte, one of the busy words of the current language only.
[[nodiscard]] bool is_busy_status_text(std::string_view text);

#ifdef KELPA_TEST_HOOKS
// Makes ui_language_id answer with the given id for as long as the object lives (tests only).
class ScopedUiLanguage {
public:
    explicit ScopedUiLanguage(std::uint16_t language_id);
    ~ScopedUiLanguage();
    ScopedUiLanguage(const ScopedUiLanguage&) = delete;
    ScopedUiLanguage& operator=(const ScopedUiLanguage&) = delete;

private:
    std::optional<std::uint16_t> previous_;
};
#endif

// ---- The main window ----
[[nodiscard]] std::string no_subscription_text();  // the subscription label without a subscription
[[nodiscard]] std::string node_count_text(std::size_t count);
[[nodiscard]] std::string settings_button_text();
[[nodiscard]] std::string test_button_text();
[[nodiscard]] std::string auto_connect_text();
[[nodiscard]] std::string copy_button_text();
[[nodiscard]] std::string no_nodes_hint_text();
[[nodiscard]] std::string expires_prefix_text();  // before the expiry date
[[nodiscard]] std::string rule_word();
[[nodiscard]] std::string global_word();

// ---- The main window's workers, commands and tray menu ----
[[nodiscard]] std::string import_first_text();              // a connect without a stored subscription
[[nodiscard]] std::string connect_failed_prefix();          // before the error's outermost text
[[nodiscard]] std::string import_failed_prefix();           // before the error's outermost text
[[nodiscard]] std::string save_subscription_failed_text();  // storing the new subscription failed
[[nodiscard]] std::string reconnect_after_import_text();    // the import stopped a connection
[[nodiscard]] std::string imported_toast_text();
[[nodiscard]] std::string refreshed_toast_text();
[[nodiscard]] std::string connect_first_to_test_text();
[[nodiscard]] std::string browser_failed_text();
[[nodiscard]] std::string no_mac_address_text();
[[nodiscard]] std::string clipboard_failed_text();
[[nodiscard]] std::string copied_toast_text();
[[nodiscard]] std::string tray_show_hide_text();
[[nodiscard]] std::string tray_exit_text();
