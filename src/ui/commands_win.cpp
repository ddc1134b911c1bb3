// The commands bound to the real main window: its visibility, the dialogs, the browser, the
// clipboard and the tray icon.
#include "ui/commands_win.h"

#include "ui/chrome_win.h"
#include "ui/desktop.h"
#include "ui/dialogs_win.h"
#include "ui/ids.h"
#include "ui/import_dialog_win.h"
#include "ui/settings_window_win.h"
#include "ui/tray_win.h"
#include "ui/window_ports_win.h"
#include "ui/workers_win.h"

namespace {
HWND as_hwnd(WindowHandle window) {
    return static_cast<HWND>(window);
}
}  // namespace

SystemWindowPorts& system_window_ports() {
    static SystemWindowPorts ports;
    return ports;
}

std::optional<int> SystemWindowPorts::list_selection(WindowHandle window) {
    HWND list = dialog_item(as_hwnd(window), kIdNodeList);
    if (list == nullptr) {
        return std::nullopt;
    }
    const LRESULT index = ::SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (index == LB_ERR || index < 0) {
        return std::nullopt;
    }
    return static_cast<int>(index);
}

bool SystemWindowPorts::window_shown(WindowHandle window) {
    return ::IsWindowVisible(as_hwnd(window)) && !::IsIconic(as_hwnd(window));
}

void SystemWindowPorts::hide_window(WindowHandle window) {
    (void)::ShowWindow(as_hwnd(window), SW_HIDE);
}

void SystemWindowPorts::show_window(WindowHandle window) {
    (void)::ShowWindow(as_hwnd(window), SW_RESTORE);
    (void)::ShowWindow(as_hwnd(window), SW_SHOW);
    (void)::SetForegroundWindow(as_hwnd(window));
}

void SystemWindowPorts::destroy_window(WindowHandle window) {
    (void)::DestroyWindow(as_hwnd(window));
}

bool SystemWindowPorts::focus_open_dialog(OpenDialog dialog) {
    return ::focus_open_dialog(dialog == OpenDialog::Import ? DialogSlot::Import : DialogSlot::Settings);
}

void SystemWindowPorts::open_import_dialog(WindowHandle window) {
    ::open_import_dialog(as_hwnd(window));
}

void SystemWindowPorts::open_settings_window(WindowHandle window) {
    ::open_settings_window(as_hwnd(window));
}

bool SystemWindowPorts::open_url_in_browser(std::string_view address) {
    return ::open_url_in_browser(address);
}

std::string SystemWindowPorts::first_mac_address() {
    return ::first_mac_address();
}

bool SystemWindowPorts::set_clipboard_text(std::string_view text) {
    return ::set_clipboard_text(text);
}

void SystemWindowPorts::clear_session_intent() {
    ::clear_session_intent();
}

void SystemWindowPorts::tray_remove(WindowHandle window) {
    ::tray_remove(as_hwnd(window));
}

// ---- The window's calls ----

void main_command(HWND main, int id) {
    main_command_with(system_window_ports(), main, id);
}

void set_mode(HWND main, bool global) {
    set_mode_with(system_window_ports(), main, global);
}

void update_test_button(HWND main) {
    update_test_button_with(system_window_ports(), main);
}

void quit_app(HWND main) {
    quit_app_with(system_window_ports(), main);
}
