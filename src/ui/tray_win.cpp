#include "ui/tray_win.h"

#include <shellapi.h>

#include <cstring>

#include "base/text.h"
#include "base/texts.h"
#include "base/win.h"
#include "ui/chrome_win.h"
#include "ui/ids.h"
#include "ui/messages.h"
#include "ui/tray.h"

// The full current structure, as the build's _WIN32_WINNT of Windows 10 gives it.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t) == kTrayTipUnits);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace {
constexpr UINT kTrayIconId = 1;

NOTIFYICONDATAW icon_data(HWND main) {
    NOTIFYICONDATAW data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    data.hWnd = main;
    data.uID = kTrayIconId;
    return data;
}
}  // namespace

void tray_add(HWND main) {
    NOTIFYICONDATAW data = icon_data(main);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kMsgTrayIcon;
    data.hIcon = app_icon();
    const auto tip = tray_tip_units(utf8_to_utf16(tray_tip_text()));
    std::memcpy(data.szTip, tip.data(), sizeof data.szTip);
    (void)::Shell_NotifyIconW(NIM_ADD, &data);
}

void tray_remove(HWND main) {
    NOTIFYICONDATAW data = icon_data(main);
    (void)::Shell_NotifyIconW(NIM_DELETE, &data);
}

std::optional<int> tray_event(HWND main, UINT mouse_message) {
    switch (tray_action(mouse_message)) {
    case TrayAction::ToggleWindow:
        return kIdTrayShowHide;
    case TrayAction::None:
        return std::nullopt;
    case TrayAction::Menu:
        break;
    }
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) {
        return std::nullopt;
    }
    (void)::AppendMenuW(menu, MF_STRING, kIdTrayShowHide, wide(tray_show_hide_text()).c_str());
    (void)::AppendMenuW(menu, MF_STRING, kIdTrayExit, wide(tray_exit_text()).c_str());
    POINT cursor{};
    (void)::GetCursorPos(&cursor);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    (void)::SetForegroundWindow(main);
    (void)::TrackPopupMenu(menu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, main, nullptr);
    // The shell's documented companion of the above: lets the menu's own loop end cleanly.
    (void)::PostMessageW(main, WM_COMMAND, 0, 0);
    (void)::DestroyMenu(menu);
    return std::nullopt;
}
