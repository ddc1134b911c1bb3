#pragma once
// The custom-routing dialog (KelpaTunRoute) and its add-rule dialog (KelpaTunRule).
#include <windows.h>

void open_route_dialog(HWND settings);
// Reconnects when the routing mode is rule and the engine is connected.
void reconnect_if_rule_mode();

LRESULT CALLBACK route_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK rule_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Rebuilds list 2101 from the saved rules.
void fill_route_list(HWND route_dialog);
// Adds the typed rule as direct or proxy; an error keeps the dialog open with the text.
void add_rule_from_dialog(HWND rule_dialog, bool to_proxy);
