#include <windows.h>

#include "ui/messages.h"

static_assert(kWmApp == WM_APP);

bool platform_post_app_message(WindowHandle window, unsigned message) {
    // PostMessageW with a null window would post to this thread's own queue instead.
    return window != nullptr && ::PostMessageW(static_cast<HWND>(window), message, 0, 0) != FALSE;
}
