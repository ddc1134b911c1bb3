// The dialog framework with real windows under Wine: the owner chain, the slots, the placement.
#include <gtest/gtest.h>

#include "base/win.h"
#include "ui/chrome_win.h"
#include "ui/dialogs_win.h"

namespace {

constexpr wchar_t kClass[] = L"KelpaTunDialogTest";

// Each test window runs dialog_closed with the slot kept in its user data (slot + 1; 0 for none).
LRESULT CALLBACK test_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        if (const LONG_PTR slot = ::GetWindowLongPtrW(window, GWLP_USERDATA); slot > 0) {
            dialog_closed(window, static_cast<DialogSlot>(slot - 1));
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

HINSTANCE module() {
    return ::GetModuleHandleW(nullptr);
}

void register_class() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = test_proc;
    wc.hInstance = module();
    wc.lpszClassName = kClass;
    (void)::RegisterClassW(&wc);
}

HWND open(HWND owner, DialogSlot slot, int width = 420, int height = 320) {
    auto made = create_dialog_window(kClass, "dialog", width, height, owner, module());
    if (!made) {
        ADD_FAILURE() << made.error().full();
        return nullptr;
    }
    ::SetWindowLongPtrW(*made, GWLP_USERDATA, static_cast<LONG_PTR>(slot) + 1);
    ::ShowWindow(*made, SW_SHOW);
    register_open_dialog(owner, *made, slot);
    return *made;
}

struct Chain {
    HWND main = nullptr;
    HWND settings = nullptr;
    HWND route = nullptr;
    HWND rule = nullptr;
};

Chain open_chain() {
    register_class();
    Chain c;
    c.main = ::CreateWindowExW(0, kClass, L"main", WS_CAPTION | WS_SYSMENU, 100, 100, 520, 560, nullptr,
                               nullptr, module(), nullptr);
    EXPECT_NE(c.main, nullptr);
    ::ShowWindow(c.main, SW_SHOW);
    c.settings = open(c.main, DialogSlot::Settings, 360, 320);
    c.route = open(c.settings, DialogSlot::Route);
    c.rule = open(c.route, DialogSlot::Rule, 420, 180);
    return c;
}

bool enabled(HWND w) {
    return ::IsWindowEnabled(w) != FALSE;
}

}  // namespace

TEST(DialogsWin, CreatedAsAnOwnedCaptionWindowOfTheGivenOuterSize) {
    register_class();
    HWND owner = ::CreateWindowExW(0, kClass, L"owner", WS_CAPTION, 0, 0, 300, 300, nullptr, nullptr,
                                   module(), nullptr);
    ASSERT_NE(owner, nullptr);
    auto made = create_dialog_window(kClass, "导入订阅", 460, 220, owner, module());
    ASSERT_TRUE(made) << made.error().full();
    RECT r{};
    ASSERT_TRUE(::GetWindowRect(*made, &r));
    EXPECT_EQ(r.right - r.left, 460);
    EXPECT_EQ(r.bottom - r.top, 220);
    EXPECT_EQ(::GetWindow(*made, GW_OWNER), owner);
    const LONG style = ::GetWindowLongW(*made, GWL_STYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), WS_CAPTION | WS_SYSMENU);
    EXPECT_EQ(style & (WS_THICKFRAME | WS_CHILD), 0);
    wchar_t title[32] = {};
    ::GetWindowTextW(*made, title, 32);
    EXPECT_EQ(narrow(title), "导入订阅");

    auto bad = create_dialog_window(L"KelpaTunNoSuchClass", "x", 10, 10, owner, module());
    EXPECT_FALSE(bad);
    ::DestroyWindow(owner);  // takes the owned dialog along
    EXPECT_FALSE(::IsWindow(*made));
}

TEST(DialogsWin, OwnerChainDisablesEachOwnerAndClosingReEnablesOnlyTheNextOne) {
    Chain c = open_chain();
    ASSERT_TRUE(c.main && c.settings && c.route && c.rule);
    EXPECT_EQ(dialog_slot(DialogSlot::Settings).get(), c.settings);
    EXPECT_EQ(dialog_slot(DialogSlot::Route).get(), c.route);
    EXPECT_EQ(dialog_slot(DialogSlot::Rule).get(), c.rule);
    EXPECT_FALSE(enabled(c.main));
    EXPECT_FALSE(enabled(c.settings));
    EXPECT_FALSE(enabled(c.route));
    EXPECT_TRUE(enabled(c.rule));

    ASSERT_TRUE(::DestroyWindow(c.rule));
    EXPECT_EQ(dialog_slot(DialogSlot::Rule).get(), nullptr);
    EXPECT_TRUE(enabled(c.route));
    EXPECT_FALSE(enabled(c.settings));
    EXPECT_FALSE(enabled(c.main));

    ASSERT_TRUE(::DestroyWindow(c.route));
    EXPECT_EQ(dialog_slot(DialogSlot::Route).get(), nullptr);
    EXPECT_TRUE(enabled(c.settings));
    EXPECT_FALSE(enabled(c.main));

    ASSERT_TRUE(::DestroyWindow(c.settings));
    EXPECT_EQ(dialog_slot(DialogSlot::Settings).get(), nullptr);
    EXPECT_TRUE(enabled(c.main));
    ::DestroyWindow(c.main);
}

TEST(DialogsWin, ClosingAnOwnerClosesItsDialogsAndEmptiesTheirSlots) {
    Chain c = open_chain();
    ASSERT_TRUE(c.main && c.settings && c.route && c.rule);
    ASSERT_TRUE(::DestroyWindow(c.settings));
    for (DialogSlot s : {DialogSlot::Settings, DialogSlot::Route, DialogSlot::Rule}) {
        EXPECT_EQ(dialog_slot(s).get(), nullptr) << static_cast<int>(s);
    }
    EXPECT_FALSE(::IsWindow(c.rule));
    EXPECT_TRUE(enabled(c.main));
    ::DestroyWindow(c.main);
}

TEST(DialogsWin, FocusOpenDialogOnlyForAVisibleWindow) {
    register_class();
    EXPECT_FALSE(focus_open_dialog(DialogSlot::Import));  // empty
    HWND w =
        ::CreateWindowExW(0, kClass, L"w", WS_CAPTION, 0, 0, 100, 100, nullptr, nullptr, module(), nullptr);
    ASSERT_NE(w, nullptr);
    dialog_slot(DialogSlot::Import).set(w);
    EXPECT_FALSE(focus_open_dialog(DialogSlot::Import));  // not shown yet
    ::ShowWindow(w, SW_SHOW);
    EXPECT_TRUE(focus_open_dialog(DialogSlot::Import));
    dialog_slot(DialogSlot::Import).set(nullptr);
    ::DestroyWindow(w);
}

TEST(DialogsWin, CentredOnTheOwnerInsideTheWorkArea) {
    register_class();
    HWND owner = ::CreateWindowExW(0, kClass, L"owner", WS_CAPTION, 100, 100, 520, 560, nullptr, nullptr,
                                   module(), nullptr);
    ASSERT_NE(owner, nullptr);
    auto made = create_dialog_window(kClass, "d", 460, 220, owner, module());
    ASSERT_TRUE(made);
    ASSERT_TRUE(center_on_owner(owner, *made));
    RECT r{};
    ::GetWindowRect(*made, &r);
    EXPECT_EQ(r.left, 130);
    EXPECT_EQ(r.top, 270);
    EXPECT_EQ(r.right - r.left, 460);  // the size stays

    // An owner near the bottom-right corner: the dialog's right and bottom edges stay inside.
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &info));
    const RECT work = info.rcWork;
    ::SetWindowPos(owner, nullptr, work.right - 200, work.bottom - 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(center_on_owner(owner, *made));
    ::GetWindowRect(*made, &r);
    EXPECT_EQ(r.right, work.right);
    EXPECT_EQ(r.bottom, work.bottom);

    // A destroyed owner: the error comes back and the dialog stays where it is.
    HWND gone =
        ::CreateWindowExW(0, kClass, L"gone", WS_CAPTION, 0, 0, 10, 10, nullptr, nullptr, module(), nullptr);
    ::DestroyWindow(gone);
    EXPECT_FALSE(center_on_owner(gone, *made));
    RECT same{};
    ::GetWindowRect(*made, &same);
    EXPECT_EQ(same.left, r.left);
    ::DestroyWindow(owner);
}

TEST(DialogsWin, AnOpeningThatCannotMakeItsWindowLeavesTheSlotEmpty) {
    register_class();
    HWND gone =
        ::CreateWindowExW(0, kClass, L"gone", WS_CAPTION, 0, 0, 10, 10, nullptr, nullptr, module(), nullptr);
    ::DestroyWindow(gone);
    // Its owner does not exist, so CreateWindowExW fails.
    EXPECT_EQ(open_dialog(DialogKind::Route, DialogSlot::Route, gone, test_proc, {}), nullptr);
    EXPECT_EQ(dialog_slot(DialogSlot::Route).get(), nullptr);
}
