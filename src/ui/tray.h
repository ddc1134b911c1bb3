#pragma once
// The tray icon's portable decisions: its tip and what a mouse message on it does.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// NOTIFYICONDATAW's szTip, in UTF-16 units with the terminating NUL.
inline constexpr std::size_t kTrayTipUnits = 128;

// "Kelpa TUN " and the version.
[[nodiscard]] std::string tray_tip_text();
// The text's first units, at most 127, and a NUL: a longer text is cut rather than dropped.
[[nodiscard]] std::array<char16_t, kTrayTipUnits> tray_tip_units(std::u16string_view text);

// The classic callback (no NIM_SETVERSION): lParam of WM_APP + 1 is the mouse message itself.
inline constexpr unsigned kMouseLeftButtonUp = 0x0202;   // WM_LBUTTONUP
inline constexpr unsigned kMouseRightButtonUp = 0x0205;  // WM_RBUTTONUP
enum class TrayAction { None, ToggleWindow, Menu };
// Only button-up messages count, so a double click toggles twice and ends as it was.
[[nodiscard]] TrayAction tray_action(unsigned mouse_message);
