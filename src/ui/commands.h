#pragma once
// What the main window does when the user works its controls or the tray menu: the commands by id,
// the mode change, the Test button's enabling rule and the exit. Written against `CommandPorts` (the
// worker ports plus the window's own calls), so the native tree runs every command with fakes;
// commands_win.cpp binds them to the real window.
#include <optional>
#include <string>
#include <string_view>

#include "ui/workers.h"

// The saved mode is "rule" (exactly four characters, ASCII case ignored), or there is no model yet.
[[nodiscard]] bool is_rule_mode();
// The tray's Exit is under way: the close box then destroys the window instead of hiding it.
[[nodiscard]] bool is_quitting();

// The dialogs a command may bring forward instead of opening another one.
enum class OpenDialog { Import, Settings };

class CommandPorts : public WorkerPorts {
public:
    // The selected index of the node list, or none.
    [[nodiscard]] virtual std::optional<int> list_selection(WindowHandle window) = 0;
    // Visible and not minimised.
    [[nodiscard]] virtual bool window_shown(WindowHandle window) = 0;
    virtual void hide_window(WindowHandle window) = 0;
    // Restored, shown and brought to the front.
    virtual void show_window(WindowHandle window) = 0;
    virtual void destroy_window(WindowHandle window) = 0;
    // True when that dialog is open and visible; it is then brought to the front.
    [[nodiscard]] virtual bool focus_open_dialog(OpenDialog dialog) = 0;
    virtual void open_import_dialog(WindowHandle window) = 0;
    virtual void open_settings_window(WindowHandle window) = 0;
    [[nodiscard]] virtual bool open_url_in_browser(std::string_view address) = 0;
    [[nodiscard]] virtual std::string first_mac_address() = 0;
    [[nodiscard]] virtual bool set_clipboard_text(std::string_view text) = 0;
    virtual void clear_session_intent() = 0;
    virtual void tray_remove(WindowHandle window) = 0;
};

// ---- The commands with given ports (window thread) ----
void main_command_with(CommandPorts& ports, WindowHandle window, int id);
void set_mode_with(CommandPorts& ports, WindowHandle window, bool global);
void quit_app_with(CommandPorts& ports, WindowHandle window);

// The two link buttons' addresses: "https://" with the built-in hosts, the search one with "/ncr",
// which switches its country redirect off.
[[nodiscard]] std::string messaging_link_address();
[[nodiscard]] std::string search_link_address();

#ifdef KELPA_TEST_HOOKS
// Tests only: `quitting` as at start.
void reset_quitting_for_tests();
#endif
