#pragma once
// Worker threads and the busy protocol of the main window (window thread unless said otherwise).
#include <windows.h>

#include <string>
#include <string_view>

#include "ui/workers.h"

// True when the operation may start: busy is set, the controls are disabled and the status label
// shows `status_text`.
[[nodiscard]] bool begin_busy(HWND main, std::string_view status_text);
void set_controls_busy(HWND main, bool busy);

void start_connect(HWND main);
void start_reconnect(HWND main);
void start_disconnect(HWND main);
void start_import(HWND main, std::string address, bool refresh);
void spawn_connect_thread(HWND main, bool reconnect);

// WM_APP + 2, WM_APP + 3 and timer 2.
void on_worker_event(HWND main);
void on_cli_stop_seen(HWND main);
void keep_alive_tick(HWND main);

// Starts cli_stop_watcher once at start-up; a thread that cannot be started is logged and the
// window runs on.
void start_cli_stop_watcher(HWND main);

// Saves the intent false; a failure is logged.
void clear_session_intent();
// Gives the node list the focus unless a dialog is open.
void focus_first_control(HWND main);
