// The real post: PostMessageW to a window of this thread, and never to the thread's own queue.
#include <gtest/gtest.h>
#include <windows.h>

#include "ui/messages.h"

TEST(MessagesWin, PostsReachTheWindowWithZeroParameters) {
    HWND window =
        ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_TRUE(post_app_message(window, kMsgBatchLatency));
    ASSERT_TRUE(::PeekMessageW(&msg, window, kWmApp, kWmApp + 8, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 7));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_EQ(msg.lParam, 0);

    // A null window fails instead of landing in this thread's queue.
    EXPECT_FALSE(post_app_message(nullptr, kMsgCurrentLatency));
    EXPECT_FALSE(::PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));

    ::DestroyWindow(window);
    EXPECT_FALSE(post_app_message(window, kMsgWorkerEvent));
}
