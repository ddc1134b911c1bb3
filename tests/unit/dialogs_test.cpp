#include <gtest/gtest.h>

#include "base/texts.h"
#include "ui/dialogs.h"
#include "ui/ids.h"

TEST(Dialogs, CenteredOnTheOwnerAndKeptInsideTheWorkArea) {
    const ScreenRect screen{0, 0, 1280, 1024};
    struct Case {
        const char* name;
        ScreenRect owner;
        ScreenRect dialog;
        std::optional<ScreenRect> work;
        ScreenPoint want;
    } cases[] = {
        {"centred", {100, 100, 620, 660}, {0, 0, 460, 220}, screen, {130, 270}},
        // The division cuts toward zero: (100 - 105) / 2 is -2, not -3.
        {"dialog wider than its owner", {300, 300, 400, 400}, {0, 0, 105, 100}, screen, {298, 300}},
        {"overflow right and bottom", {1000, 900, 1280, 1100}, {0, 0, 460, 220}, screen, {820, 804}},
        {"overflow left and top", {-200, -300, 100, 100}, {0, 0, 460, 220}, screen, {0, 0}},
        // Right and bottom are pulled in first; then left and top win.
        {"larger than the work area", {400, 300, 1200, 900}, {0, 0, 1400, 1100}, screen, {0, 0}},
        {"larger, work area elsewhere",
         {2000, 100, 2400, 500},
         {0, 0, 900, 700},
         ScreenRect{1920, 40, 2720, 640},
         {1920, 40}},
        // A monitor left of and above the primary one.
        {"negative coordinates",
         {-1000, -700, -400, -200},
         {0, 0, 360, 320},
         ScreenRect{-1280, -1024, 0, 0},
         {-880, -610}},
        {"negative, overflowing its right edge",
         {-300, -600, 0, -100},
         {0, 0, 460, 220},
         ScreenRect{-1280, -1024, 0, 0},
         {-460, -460}},
        {"no work area: the centred place stays",
         {1000, 900, 1280, 1100},
         {0, 0, 460, 220},
         std::nullopt,
         {910, 890}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(centered_position(c.owner, c.dialog, c.work), c.want) << c.name;
    }
}

TEST(Dialogs, ShapesAndTitles) {
    struct Case {
        DialogKind kind;
        const wchar_t* class_name;
        int outer_w, outer_h, client_w, client_h, focus;
        const char* zh;
        const char* en;
    } cases[] = {
        {DialogKind::Import, L"KelpaTunImport", 460, 220, 448, 170, kIdImportUrl, "导入订阅",
         "Import subscription"},
        {DialogKind::Settings, L"KelpaTunSettings", 360, 320, 336, 292, kIdSetMtu, "设置", "Settings"},
        {DialogKind::Route, L"KelpaTunRoute", 420, 320, 392, 260, 0, "自定义分流", "Custom routing"},
        {DialogKind::Rule, L"KelpaTunRule", 420, 180, 392, 128, kIdRuleDomain, "添加规则", "Add rule"},
    };
    for (const auto& c : cases) {
        const DialogShape& s = dialog_shape(c.kind);
        EXPECT_EQ(std::wstring(s.class_name), c.class_name);
        EXPECT_EQ(s.outer_width, c.outer_w);
        EXPECT_EQ(s.outer_height, c.outer_h);
        EXPECT_EQ(s.client_width, c.client_w);
        EXPECT_EQ(s.client_height, c.client_h);
        EXPECT_EQ(s.first_focus, c.focus);
#ifdef KELPA_TEST_HOOKS
        {
            ScopedUiLanguage zh(0x0804);
            EXPECT_EQ(dialog_title(c.kind), c.zh);
        }
        {
            ScopedUiLanguage en(0x0409);
            EXPECT_EQ(dialog_title(c.kind), c.en);
        }
#endif
    }
}
