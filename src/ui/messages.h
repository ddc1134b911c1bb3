#pragma once
// The program's private window messages, in one table, and the one way to post them. A worker never
// touches a window: it fills its mailbox and calls the Notify the window layer gave it, which posts
// one of these (both parameters 0); the window takes the value out when the message arrives.
#include <cstddef>
#include <vector>

#include "base/mailbox.h"

// A window handle as the portable code carries it (an HWND on Windows); null means "no window".
using WindowHandle = void*;

// The program's private window messages (WM_APP + n).
inline constexpr unsigned kWmApp = 0x8000;
inline constexpr unsigned kMsgTrayIcon = kWmApp + 1;
inline constexpr unsigned kMsgWorkerEvent = kWmApp + 2;
inline constexpr unsigned kMsgCliStop = kWmApp + 3;
inline constexpr unsigned kMsgCurrentLatency = kWmApp + 4;
inline constexpr unsigned kMsgTimeTip = kWmApp + 5;
inline constexpr unsigned kMsgReconnect = kWmApp + 6;
inline constexpr unsigned kMsgBatchLatency = kWmApp + 7;
inline constexpr unsigned kMsgUpdateEvent = kWmApp + 8;

// Posts the message with wParam 0 and lParam 0. False when the window is null or the post failed;
// a null window is never turned into a post to the calling thread's own queue.
bool post_app_message(WindowHandle window, unsigned message);
// The platform's own post behind it: PostMessageW on Windows; natively there is no window system and
// nothing is ever posted.
bool platform_post_app_message(WindowHandle window, unsigned message);

// A Notify that posts `message` to `window`.
[[nodiscard]] Notify notify_window(WindowHandle window, unsigned message);

#ifdef KELPA_TEST_HOOKS
// Tests only: while the object lives, post_app_message records every post (in both trees) instead
// of posting, and reports success for a non-null window.
class ScopedPostRecorder {
public:
    struct Post {
        WindowHandle window;
        unsigned message;
        bool operator==(const Post&) const = default;
    };
    ScopedPostRecorder();
    ~ScopedPostRecorder();
    ScopedPostRecorder(const ScopedPostRecorder&) = delete;
    ScopedPostRecorder& operator=(const ScopedPostRecorder&) = delete;

    [[nodiscard]] std::vector<Post> posts() const;
    [[nodiscard]] std::size_t count(unsigned message) const;
};
#endif
