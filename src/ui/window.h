#pragma once
// The main window of class KelpaTunWnd.
#include "base/error.h"

// Creates the window and runs its message loop; returns when the loop has ended.
[[nodiscard]] Result<> run_main_window();
// Shows the running instance's main window and brings it to the front.
[[nodiscard]] Result<> activate_running_instance();
