#include "ui/tray.h"

#include <algorithm>

#include "base/version.h"

std::string tray_tip_text() {
    return "Kelpa TUN " + std::string(kProgramVersion);
}

std::array<char16_t, kTrayTipUnits> tray_tip_units(std::u16string_view text) {
    std::array<char16_t, kTrayTipUnits> out{};
    const std::size_t n = std::min(text.size(), kTrayTipUnits - 1);
    std::copy_n(text.begin(), n, out.begin());
    return out;
}

TrayAction tray_action(unsigned mouse_message) {
    switch (mouse_message) {
    case kMouseLeftButtonUp:
        return TrayAction::ToggleWindow;
    case kMouseRightButtonUp:
        return TrayAction::Menu;
    default:
        return TrayAction::None;
    }
}
