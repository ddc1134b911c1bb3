#include "ui/commands.h"

#include <atomic>

#include "ui/ui_state.h"

// Stubs of the skeleton: the workers engineer builds the commands.

bool is_rule_mode() {
    auto ui = lock_ui_state();
    return ui.state && ui.state->settings.mode == "rule";
}

bool is_quitting() {
    return false;
}
