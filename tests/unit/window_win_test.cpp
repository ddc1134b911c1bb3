#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "base/texts.h"
#include "engine/latency_window.h"
#include "net/timetip.h"
#include "ui/chrome.h"
#include "ui/chrome_win.h"
#include "ui/ids.h"
#include "ui/messages.h"
#include "ui/ui_state.h"
#include "ui/window_win.h"

namespace {

bool have_display() {
    wchar_t buf[64] = {};
    return ::GetEnvironmentVariableW(L"DISPLAY", buf, 64) > 0;
}

BOOL CALLBACK collect(HWND child, LPARAM data) {
    reinterpret_cast<std::vector<HWND>*>(data)->push_back(child);
    return TRUE;
}

std::vector<HWND> descendants(HWND window) {
    std::vector<HWND> out;
    ::EnumChildWindows(window, collect, reinterpret_cast<LPARAM>(&out));
    return out;
}

HFONT font_of(HWND w) {
    return reinterpret_cast<HFONT>(::SendMessageW(w, WM_GETFONT, 0, 0));
}

LRESULT CALLBACK plain_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return ::DefWindowProcW(w, m, wp, lp);
}

// A window in a dialog slot with controls made the way every dialog makes them.
HWND make_test_dialog() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelpaTunTestDialog";
    (void)::RegisterClassW(&wc);
    HWND dialog = ::CreateWindowExW(0, L"KelpaTunTestDialog", L"test", WS_CAPTION | WS_SYSMENU, 0, 0, 300,
                                    200, nullptr, nullptr, wc.hInstance, nullptr);
    if (dialog == nullptr) {
        return nullptr;
    }
    for (int id : {2001, 2006}) {
        (void)create_child_control(dialog, L"STATIC", "label", WS_CHILD | WS_VISIBLE, 10, 10 + (id % 10) * 10,
                                   100, 20, id);
    }
    (void)create_child_control(dialog, L"EDIT", "text", WS_CHILD | WS_VISIBLE, 10, 80, 100, 20, 2002);
    return dialog;
}

}  // namespace

// After a DPI change the main window and an open dialog hold only live fonts of the new DPI; the
// replaced fonts are gone.
TEST(MainWindowWin, DpiChangeLeavesNoControlWithADeletedFont) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    ScopedUiLanguage english(0x0409);
    set_ui_state(UiState{});
    auto main = create_main_window();
    ASSERT_TRUE(main) << main.error().full();
    main_window_slot().set(*main);
    HWND dialog = make_test_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog_slot(DialogSlot::Settings).set(dialog);

    std::set<HFONT> before;
    for (HWND w : descendants(*main)) {
        if (HFONT f = font_of(w)) {
            before.insert(f);
        }
    }
    const HFONT dialog_font = font_of(dialog_item(dialog, 2002));
    ASSERT_NE(dialog_font, nullptr);
    EXPECT_TRUE(before.contains(dialog_font));
    // The labels the layout re-fonts and the dialog's controls hold fonts of the slots.
    EXPECT_GE(before.size(), 3u);

    ::SendMessageW(*main, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
    EXPECT_EQ(current_dpi(), 144u);

    int checked = 0;
    for (HWND top : {*main, dialog}) {
        for (HWND w : descendants(top)) {
            HFONT f = font_of(w);
            if (f == nullptr) {
                continue;
            }
            LOGFONTW lf{};
            EXPECT_NE(::GetObjectW(f, sizeof lf, &lf), 0) << "control " << ::GetDlgCtrlID(w);
            EXPECT_FALSE(before.contains(f)) << "control " << ::GetDlgCtrlID(w) << " kept a replaced font";
            EXPECT_GE(lf.lfHeight, scale_at(16, 144)) << "control " << ::GetDlgCtrlID(w);
            ++checked;
        }
    }
    EXPECT_GE(checked, 10);
    // The replaced fonts were deleted.
    for (HFONT old : before) {
        LOGFONTW lf{};
        EXPECT_EQ(::GetObjectW(old, sizeof lf, &lf), 0);
    }
    LOGFONTW bold{};
    ASSERT_NE(::GetObjectW(font_of(dialog_item(*main, kIdSubscription)), sizeof bold, &bold), 0);
    EXPECT_EQ(bold.lfHeight, scale_at(18, 144));
    EXPECT_EQ(bold.lfWeight, FW_BOLD);

    // The window's client follows the DPI: s(492) × s(510).
    RECT client{};
    ::GetClientRect(*main, &client);
    EXPECT_EQ(client.right, 738);
    EXPECT_EQ(client.bottom, 765);

    // 72 DPI is raised to 96, 600 capped at 480.
    ::SendMessageW(*main, WM_DPICHANGED, MAKEWPARAM(72, 72), 0);
    EXPECT_EQ(current_dpi(), 96u);
    ::SendMessageW(*main, WM_DPICHANGED, MAKEWPARAM(600, 600), 0);
    EXPECT_EQ(current_dpi(), 480u);
    ::SendMessageW(*main, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);

    dialog_slot(DialogSlot::Settings).set(nullptr);
    main_window_slot().set(nullptr);
    ::DestroyWindow(dialog);
    ::DestroyWindow(*main);
}

TEST(MainWindowWin, TextWidthAndMoveRules) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    EXPECT_GE(text_width("", default_font()), 1);
    EXPECT_GT(text_width("Connect on launch", default_font()), text_width("Copy", default_font()));
    set_ui_state(UiState{});
    auto main = create_main_window();
    ASSERT_TRUE(main) << main.error().full();
    HWND label = dialog_item(*main, kIdNodeCount);
    RECT before{};
    ::GetWindowRect(label, &before);
    // A zero size never moves a control.
    move_dialog_item(*main, kIdNodeCount, 100, 100, 0, 20);
    move_dialog_item(*main, kIdNodeCount, 100, 100, 20, 0);
    RECT after{};
    ::GetWindowRect(label, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    move_dialog_item(*main, kIdNodeCount, 100, 100, 30, 20);
    ::GetWindowRect(label, &after);
    EXPECT_EQ(after.right - after.left, 30);
    // Set and read back UTF-8 through UTF-16.
    set_item_text(*main, kIdNodeCount, "3 个节点");
    wchar_t buf[32] = {};
    ::GetWindowTextW(label, buf, 32);
    EXPECT_EQ(std::wstring(buf), L"3 \u4e2a\u8282\u70b9");
    set_item_text(*main, 9999, "no such control");
    ::DestroyWindow(*main);
}

// The latency mailboxes: each message takes its values out; a later text for the same node wins; an
// empty mailbox changes nothing.
TEST(MainWindowWin, LatencyMailboxes) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    UiState state;
    state.store = SubscriptionStore{"https://127.0.0.1/sub/T", "{}", ""};
    state.nodes = {"a", "b", "c"};
    state.settings.node = "a";
    set_ui_state(state);
    auto main = create_main_window();
    ASSERT_TRUE(main) << main.error().full();
    (void)take_batch_latencies();
    (void)take_current_latency();

    put_current_latency({"c", "12"});
    ::SendMessageW(*main, kMsgCurrentLatency, 0, 0);
    EXPECT_EQ(latency_text_at(2), "12");
    EXPECT_FALSE(take_current_latency());
    // Empty now: a second message does nothing.
    ::SendMessageW(*main, kMsgCurrentLatency, 0, 0);
    EXPECT_EQ(latency_text_at(2), "12");

    append_batch_latency({"a", "Timeout"});
    append_batch_latency({"c", "7"});
    append_batch_latency({"nobody", "1"});
    ::SendMessageW(*main, kMsgBatchLatency, 0, 0);
    EXPECT_EQ(latency_text_at(0), "Timeout");
    EXPECT_EQ(latency_text_at(1), "");
    EXPECT_EQ(latency_text_at(2), "7");
    EXPECT_TRUE(take_batch_latencies().empty());
    // A time tip message with an empty slot shows no box (a box would block this call).
    (void)take_time_tip();
    EXPECT_EQ(::SendMessageW(*main, kMsgTimeTip, 0, 0), 0);
    ::DestroyWindow(*main);
    set_ui_state(UiState{});
}

// A refresh rebuilds the node list only when its items differ, names longer than 256 units included,
// so the list keeps what it had (here: item data, which a rebuild would drop).
TEST(MainWindowWin, RefreshKeepsAnUnchangedListWithLongNames) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    const std::string long_name = std::string(300, 'n') + "-1";
    UiState state;
    state.store = SubscriptionStore{"https://127.0.0.1/sub/T", "{}", ""};
    state.nodes = {"short", long_name};
    state.settings.node = long_name;
    set_ui_state(state);
    auto main = create_main_window();
    ASSERT_TRUE(main) << main.error().full();
    HWND list = dialog_item(*main, kIdNodeList);
    ASSERT_EQ(::SendMessageW(list, LB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(::SendMessageW(list, LB_GETTEXTLEN, 1, 0), 302);
    EXPECT_EQ(::SendMessageW(list, LB_GETCURSEL, 0, 0), 1);
    ::SendMessageW(list, LB_SETITEMDATA, 1, 77);
    refresh_main_window(*main);
    refresh_main_window(*main);
    EXPECT_EQ(::SendMessageW(list, LB_GETITEMDATA, 1, 0), 77);
    // Another name beyond unit 256 is a change: the list is rebuilt with it.
    {
        auto locked = lock_ui_state();
        locked.state->nodes[1] = std::string(300, 'n') + "-2";
    }
    refresh_main_window(*main);
    EXPECT_EQ(::SendMessageW(list, LB_GETITEMDATA, 1, 0), 0);
    std::vector<wchar_t> buf(400, L'\0');
    ::SendMessageW(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(buf.data()));
    EXPECT_EQ(std::wstring(buf.data()), std::wstring(300, L'n') + L"-2");
    ::DestroyWindow(*main);
    set_ui_state(UiState{});
}

// The toast shows its text until timer 1 fires, which empties and hides it.
TEST(MainWindowWin, ToastShowsUntilItsTimer) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    set_ui_state(UiState{});
    auto main = create_main_window();
    ASSERT_TRUE(main) << main.error().full();
    ::ShowWindow(*main, SW_SHOW);
    HWND toast = dialog_item(*main, kIdToast);
    EXPECT_FALSE(::IsWindowVisible(toast));
    show_toast(*main, "已复制");
    EXPECT_TRUE(::IsWindowVisible(toast));
    wchar_t buf[32] = {};
    ::GetWindowTextW(toast, buf, 32);
    EXPECT_EQ(std::wstring(buf), L"\u5df2\u590d\u5236");
    // Timer 2 is the keep-alive tick: it leaves the toast alone.
    ::SendMessageW(*main, WM_TIMER, kTimerKeepAlive, 0);
    EXPECT_TRUE(::IsWindowVisible(toast));
    ::SendMessageW(*main, WM_TIMER, kTimerToast, 0);
    EXPECT_FALSE(::IsWindowVisible(toast));
    EXPECT_EQ(::GetWindowTextLengthW(toast), 0);
    ::DestroyWindow(*main);
}

namespace {

// Runs the loop over what is queued now, then returns (WM_QUIT posted behind it).
void pump_loop() {
    ::PostQuitMessage(0);
    run_message_loop();
}

int focused_id() {
    HWND focus = ::GetFocus();
    return focus != nullptr ? ::GetDlgCtrlID(focus) : 0;
}

}  // namespace

// Keyboard navigation goes to an open dialog; the main window is offered as a dialog only while
// none is open.
TEST(MainWindowWin, MessageLoopOffersDialogsFirst) {
    if (!have_display()) {
        GTEST_SKIP() << "no display: scripts/test hands one over through KELPA_DISPLAY";
    }
    set_ui_state(UiState{});
    auto main = create_main_window();
    ASSERT_TRUE(main) << main.error().full();
    ::ShowWindow(*main, SW_SHOW);
    main_window_slot().set(*main);
    HWND dialog = make_test_dialog();
    ASSERT_NE(dialog, nullptr);
    HWND first =
        ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 120, 100, 20, dialog,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(2101)), nullptr, nullptr);
    HWND second =
        ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 150, 100, 20, dialog,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(2102)), nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ::ShowWindow(dialog, SW_SHOW);
    dialog_slot(DialogSlot::Import).set(dialog);

    // Tab in the open dialog moves its focus.
    ::SetFocus(first);
    ASSERT_EQ(focused_id(), 2101);
    ::PostMessageW(first, WM_KEYDOWN, VK_TAB, 0);
    pump_loop();
    EXPECT_EQ(focused_id(), 2102);

    // While it is open, Tab in the main window's list is not dialog navigation.
    HWND list = dialog_item(*main, kIdNodeList);
    ::SetFocus(list);
    ASSERT_EQ(focused_id(), kIdNodeList);
    ::PostMessageW(list, WM_KEYDOWN, VK_TAB, 0);
    pump_loop();
    EXPECT_EQ(focused_id(), kIdNodeList);

    // With no dialog open it is.
    dialog_slot(DialogSlot::Import).set(nullptr);
    ::PostMessageW(list, WM_KEYDOWN, VK_TAB, 0);
    pump_loop();
    EXPECT_EQ(focused_id(), kIdImport);

    main_window_slot().set(nullptr);
    ::DestroyWindow(dialog);
    ::DestroyWindow(*main);
}
