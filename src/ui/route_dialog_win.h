#pragma once
// The custom-routing dialog (KelpaTunRoute) and its add-rule dialog (KelpaTunRule).
#include <windows.h>

void open_route_dialog(HWND settings);
// Reconnects when the routing mode is rule and the engine is connected.
void reconnect_if_rule_mode();
