#include "ui/import_dialog_win.h"

// Stub of the skeleton: the dialogs engineer builds the import dialog.

void open_import_dialog(HWND) {}
