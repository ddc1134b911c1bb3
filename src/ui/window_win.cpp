#include "ui/window.h"

Result<> run_main_window() { return fail(not_built_yet("main window")); }

Result<> activate_running_instance() { return fail(not_built_yet("window activation")); }
