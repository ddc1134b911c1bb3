#pragma once
// The main window's busy protocol, as the rest of the window reads it. The worker threads
// themselves, the connect atomics and the start_ and on_ operations are in workers_win.h.

// An operation started from the main window is running.
[[nodiscard]] bool is_busy();
// That operation is a connect, reconnect or disconnect: the status label is drawn blue and the
// connect switch shows its busy look.
[[nodiscard]] bool is_switching();
