#include "ui/route_dialog_win.h"

// Stubs of the skeleton: the dialogs engineer builds the two dialogs.

void open_route_dialog(HWND) {}

void reconnect_if_rule_mode() {}
