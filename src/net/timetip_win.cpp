#include <windows.h>

#include "net/timetip.h"

static_assert(kTimeTipMessage == WM_APP + 5);

bool post_time_tip_message(WindowHandle window) {
    return ::PostMessageW(static_cast<HWND>(window), kTimeTipMessage, 0, 0) != 0;
}
