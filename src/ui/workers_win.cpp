#include "ui/workers_win.h"

// Stubs of the skeleton: the workers engineer builds the worker threads and the busy protocol.

bool begin_busy(HWND, std::string_view) {
    return false;
}

void set_controls_busy(HWND, bool) {}

void start_connect(HWND) {}

void start_reconnect(HWND) {}

void start_disconnect(HWND) {}

void start_import(HWND, std::string, bool) {}

void spawn_connect_thread(HWND, bool) {}

void on_worker_event(HWND) {}

void on_cli_stop_seen(HWND) {}

void keep_alive_tick(HWND) {}

void start_cli_stop_watcher(HWND) {}
