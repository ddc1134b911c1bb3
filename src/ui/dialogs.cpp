#include "ui/dialogs.h"

#include "base/texts.h"
#include "ui/ids.h"

namespace {

// The settings window's client height depends on the mode (its layout sets it); this is rule mode's.
// It gets the keyboard focus on its MTU toggle, so the Space key works at once.
constexpr DialogShape kShapes[] = {
    {L"KelpaTunImport", "导入订阅", "Import subscription", 460, 220, 448, 170, kIdImportUrl},
    {L"KelpaTunSettings", "设置", "Settings", 360, 320, 336, 292, kIdSetMtu},
    {L"KelpaTunRoute", "自定义分流", "Custom routing", 420, 320, 392, 260, 0},
    {L"KelpaTunRule", "添加规则", "Add rule", 420, 180, 392, 128, kIdRuleDomain},
};

}  // namespace

ScreenPoint centered_position(const ScreenRect& owner,
                              const ScreenRect& dialog,
                              const std::optional<ScreenRect>& work_area) {
    const int dw = dialog.width();
    const int dh = dialog.height();
    // Integer division cuts toward zero, also for a dialog wider than its owner.
    int x = owner.left + (owner.width() - dw) / 2;
    int y = owner.top + (owner.height() - dh) / 2;
    if (work_area) {
        if (x + dw > work_area->right) {
            x = work_area->right - dw;
        }
        if (x < work_area->left) {
            x = work_area->left;
        }
        if (y + dh > work_area->bottom) {
            y = work_area->bottom - dh;
        }
        if (y < work_area->top) {
            y = work_area->top;
        }
    }
    return {x, y};
}

const DialogShape& dialog_shape(DialogKind kind) {
    return kShapes[static_cast<int>(kind)];
}

std::string dialog_title(DialogKind kind) {
    const DialogShape& shape = dialog_shape(kind);
    return localized(shape.title_chinese, shape.title_english);
}
