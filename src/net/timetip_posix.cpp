// Natively there is no window to post to: the hint stays in the slot.
#include "net/timetip.h"

bool post_time_tip_message(WindowHandle) {
    return false;
}
