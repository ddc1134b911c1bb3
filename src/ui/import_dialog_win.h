#pragma once
// The import dialog (KelpaTunImport): an address typed or pasted, or read from a QR picture.
#include <windows.h>

// Opens the dialog, or brings an open import or settings window to the front.
void open_import_dialog(HWND owner);
LRESULT CALLBACK import_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
