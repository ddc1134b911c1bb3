// The window ports on real controls: the status label read back into 256 units, enabling, the node
// list's selection, hiding and showing; and the tray's answers that open no menu.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "ui/chrome_win.h"
#include "ui/ids.h"
#include "ui/tray_win.h"
#include "ui/window_ports_win.h"

namespace {

bool have_display() {
    wchar_t buf[64] = {};
    return ::GetEnvironmentVariableW(L"DISPLAY", buf, 64) > 0;
}

LRESULT CALLBACK plain_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return ::DefWindowProcW(w, m, wp, lp);
}

class WindowPortsWin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) {
            GTEST_SKIP() << "no display";
        }
        WNDCLASSW wc{};
        wc.lpfnWndProc = plain_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KelpaTunTestPorts";
        (void)::RegisterClassW(&wc);
        main_ = ::CreateWindowExW(0, L"KelpaTunTestPorts", L"ports", WS_CAPTION | WS_SYSMENU, 0, 0, 400, 300,
                                  nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(main_, nullptr);
        ASSERT_TRUE(create_child_control(main_, L"STATIC", "Disconnected", WS_CHILD | WS_VISIBLE, 10, 10, 200,
                                         20, kIdStatus));
        ASSERT_TRUE(create_child_control(main_, L"LISTBOX", "", WS_CHILD | WS_VISIBLE | LBS_NOTIFY, 10, 40,
                                         200, 100, kIdNodeList));
    }
    void TearDown() override {
        if (main_ != nullptr) {
            (void)::DestroyWindow(main_);
        }
    }
    HWND main_ = nullptr;
};

TEST_F(WindowPortsWin, StatusLabelIsReadBackIntoTwoHundredFiftySixUnits) {
    SystemWindowPorts& ports = system_window_ports();
    ports.set_control_text(main_, kIdStatus, "连接中");
    EXPECT_EQ(ports.control_text(main_, kIdStatus), "连接中");
    // A longer text is compared as its first 255 units, as the label reads it back.
    ports.set_control_text(main_, kIdStatus, std::string(300, 'x'));
    EXPECT_EQ(ports.control_text(main_, kIdStatus), std::string(255, 'x'));
    EXPECT_EQ(ports.control_text(main_, 4242), "");
}

TEST_F(WindowPortsWin, EnablingSelectionAndVisibility) {
    SystemWindowPorts& ports = system_window_ports();
    HWND list = dialog_item(main_, kIdNodeList);
    ports.enable_control(main_, kIdNodeList, false);
    EXPECT_FALSE(::IsWindowEnabled(list));
    ports.enable_control(main_, kIdNodeList, true);
    EXPECT_TRUE(::IsWindowEnabled(list));
    ports.enable_control(main_, 4242, false);  // a missing control is ignored

    EXPECT_EQ(ports.list_selection(main_), std::nullopt);
    for (const wchar_t* name : {L"Alpha", L"Beta"}) {
        ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    }
    ::SendMessageW(list, LB_SETCURSEL, 1, 0);
    EXPECT_EQ(ports.list_selection(main_), std::optional<int>(1));

    EXPECT_FALSE(ports.window_shown(main_));
    ports.show_window(main_);
    EXPECT_TRUE(ports.window_shown(main_));
    ::ShowWindow(main_, SW_MINIMIZE);
    EXPECT_FALSE(ports.window_shown(main_));  // minimised counts as not shown, so Show restores it
    ports.show_window(main_);
    EXPECT_TRUE(ports.window_shown(main_));
    ports.hide_window(main_);
    EXPECT_FALSE(::IsWindowVisible(main_));
}

// No icon is added here: Wine's tray box would stay on the shared desktop of the other window tests
// (the icon itself is tried by the end-to-end suite, in a prefix of its own).
TEST_F(WindowPortsWin, TrayAnswersWithoutAMenu) {
    EXPECT_EQ(tray_event(main_, WM_LBUTTONUP), std::optional<int>(kIdTrayShowHide));
    for (UINT message : {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_MOUSEMOVE}) {
        EXPECT_EQ(tray_event(main_, message), std::nullopt) << message;
    }
    tray_remove(main_);  // deleting an icon that is not there is harmless
}

}  // namespace
