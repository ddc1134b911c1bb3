#include "ui/messages.h"

// The native tree has no window system: there is never a window to post to.
bool platform_post_app_message(WindowHandle, unsigned) {
    return false;
}
