/*
 * Checks the owner-drawn buttons and the mode switch on real windows, through the messages those
 * windows receive. SendMessageW returns only after the window has handled the message, so each
 * expectation reads the state left by the line before it. The parent's window procedure and a
 * subclass on the switch record commands and key presses in file-level vectors, which outlive a
 * single test and must be cleared before the part that is measured. Destroying the parent at the
 * end of a test takes its child controls with it.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <vector>

#include "support.h"
#include "ui/actionbtn_win.h"
#include "ui/ids.h"
#include "ui/modeswitch.h"
#include "ui/modeswitch_win.h"
#include "ui/ui_state.h"

namespace {

// GetEnvironmentVariableW returns the needed size when the buffer is too small, so a long value
// still counts as set. Unset and empty both give 0.
bool have_display() {
    wchar_t buf[64] = {};
    return ::GetEnvironmentVariableW(L"DISPLAY", buf, 64) > 0;
}

std::vector<WPARAM> g_commands;

LRESULT CALLBACK recording_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_COMMAND) {
        g_commands.push_back(wp);
    }
    return ::DefWindowProcW(w, m, wp, lp);
}

// Every call registers the class again. From the second call in one process RegisterClassW fails
// because the name is taken; the result is dropped since the first registration still serves.
HWND make_parent() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = recording_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelpaTunDrawTest";
    (void)::RegisterClassW(&wc);
    // Without WS_VISIBLE the window starts hidden; a test that needs keyboard focus shows it
    // itself.
    return ::CreateWindowExW(0, L"KelpaTunDrawTest", L"test", WS_CAPTION | WS_SYSMENU, 0, 0, 400, 200,
                             nullptr, nullptr, wc.hInstance, nullptr);
}

HWND make_button(HWND parent, int id, int x) {
    // For a WS_CHILD window the menu argument carries the control id, hence the cast through
    // INT_PTR to pointer width.
    HWND b = ::CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, x, 10, 50, 28, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                               nullptr);
    if (b != nullptr) {
        track_hover(b);
    }
    return b;
}

std::vector<UINT> g_switch_keys;

// Subclass procedures run newest first, so this one sees a key before the switch does.
// DefSubclassProc must still pass it on, or the switch would stop answering.
LRESULT CALLBACK key_recorder(HWND w, UINT m, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    if (m == WM_KEYDOWN) {
        g_switch_keys.push_back(static_cast<UINT>(wp));
    }
    return ::DefSubclassProc(w, m, wp, lp);
}

}  // namespace

TEST(ActionButtonsWin, HoverFollowsTheMouseAndALateLeaveChangesNothing) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    HWND parent = make_parent();
    ASSERT_NE(parent, nullptr);
    HWND a = make_button(parent, kIdTest, 10);
    HWND b = make_button(parent, kIdSettings, 80);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(hovered_control(), nullptr);
    ::SendMessageW(a, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(hovered_control(), a);
    ::SendMessageW(b, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(hovered_control(), b);
    ::SendMessageW(a, WM_MOUSELEAVE, 0, 0);  // the old one's leave, late
    // Leaving a control clears the hover only if that control still holds it; otherwise moving
    // from a to b would end with nothing hovered.
    EXPECT_EQ(hovered_control(), b);
    ::SendMessageW(b, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(hovered_control(), nullptr);
    // Destroying a subclassed button takes its subclass away cleanly.
    ::SendMessageW(a, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    ::DestroyWindow(parent);
    EXPECT_EQ(hovered_control(), a);  // a stale handle is only compared and invalidated
    ::SendMessageW(b, WM_MOUSELEAVE, 0, 0);
}

TEST(ModeSwitchWin, EnterReachesTheSwitchThroughTheDialogManager) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    ScopedProgramData data;
    set_ui_state(UiState{});
    HWND parent = make_parent();
    ASSERT_NE(parent, nullptr);
    auto sw = create_mode_switch(parent, 10, 60);
    ASSERT_TRUE(sw) << sw.error().full();
    // The removal at the end must name the same procedure and the same id, 7, to find this entry.
    ASSERT_TRUE(::SetWindowSubclass(*sw, key_recorder, 7, 0));
    MSG enter{*sw, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    MSG tab{*sw, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_EQ(::SendMessageW(*sw, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&enter)),
              DLGC_WANTARROWS | DLGC_WANTCHARS | DLGC_WANTMESSAGE);
    // Tab is not claimed, so the dialog manager can still use it to move the focus.
    EXPECT_EQ(::SendMessageW(*sw, WM_GETDLGCODE, VK_TAB, reinterpret_cast<LPARAM>(&tab)),
              DLGC_WANTARROWS | DLGC_WANTCHARS);
    // A query may come without a message; the zero lParam must then not be read as a MSG pointer.
    EXPECT_EQ(::SendMessageW(*sw, WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS | DLGC_WANTCHARS);

    ::ShowWindow(parent, SW_SHOW);
    ::SetFocus(*sw);
    ASSERT_EQ(::GetFocus(), *sw);
    // Creating, showing and focusing the controls may already have recorded something, so
    // recording starts afresh just before the key.
    g_commands.clear();
    g_switch_keys.clear();
    // IsDialogMessageW asks the focused control through WM_GETDLGCODE first. Without
    // DLGC_WANTMESSAGE in the reply it would turn Enter into a command for the default button.
    EXPECT_TRUE(::IsDialogMessageW(parent, &enter));
    // The control got the key; the parent no default-button command 1.
    EXPECT_EQ(g_switch_keys, std::vector<UINT>{VK_RETURN});
    for (WPARAM c : g_commands) {
        EXPECT_NE(LOWORD(c), IDOK);
    }
    ::RemoveWindowSubclass(*sw, key_recorder, 7);
    ::DestroyWindow(parent);
}

TEST(ModeSwitchWin, PressAndReleaseFollowTheMouseAndADisabledSwitchIgnoresInput) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    ScopedProgramData data;
    set_ui_state(UiState{});
    HWND parent = make_parent();
    ASSERT_NE(parent, nullptr);
    auto sw = create_mode_switch(parent, 10, 60);
    ASSERT_TRUE(sw) << sw.error().full();
    ::SendMessageW(*sw, WM_MOUSEMOVE, 0, MAKELPARAM(150, 5));
    EXPECT_EQ(mode_switch_hover(), kModeHalfGlobal);
    ::SendMessageW(*sw, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 5));
    EXPECT_EQ(mode_switch_pressed(), kModeHalfGlobal);
    // The capture brings the button's release to the switch even when the mouse has left it by
    // then.
    EXPECT_EQ(::GetCapture(), *sw);
    ::SendMessageW(*sw, WM_LBUTTONUP, 0, MAKELPARAM(20, 5));
    // The release comes at x = 20, in the other half than the press at x = 150, and still ends
    // both the press and the capture.
    EXPECT_EQ(mode_switch_pressed(), kModeHalfNone);
    EXPECT_NE(::GetCapture(), *sw);
    ::SendMessageW(*sw, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(mode_switch_hover(), kModeHalfNone);
    ::EnableWindow(*sw, FALSE);
    ::SendMessageW(*sw, WM_MOUSEMOVE, 0, MAKELPARAM(20, 5));
    ::SendMessageW(*sw, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 5));
    // Windows withholds real mouse input from a disabled window, but SendMessageW delivers
    // regardless, so this shows that the switch itself checks for being disabled.
    EXPECT_EQ(mode_switch_hover(), kModeHalfNone);
    EXPECT_EQ(mode_switch_pressed(), kModeHalfNone);
    EXPECT_NE(::GetCapture(), *sw);
    ::DestroyWindow(parent);
}
