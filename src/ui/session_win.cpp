#include "base/log.h"
#include "base/state.h"
#include "ui/chrome_win.h"
#include "ui/ids.h"
#include "ui/workers_win.h"

void clear_session_intent() {
    if (auto saved = save_intent(false); !saved) {
        log_line(kError, "save intent: " + saved.error().full());
    }
}

void focus_first_control(HWND main) {
    for (DialogSlot slot : kDialogSlots) {
        if (dialog_slot(slot).get() != nullptr) {
            return;
        }
    }
    if (HWND list = dialog_item(main, kIdNodeList); list != nullptr && ::IsWindowEnabled(list)) {
        ::SetFocus(list);
    }
}
