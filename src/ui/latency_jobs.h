#pragma once
// The latency threads as the main window starts them: their reports bound to the window's messages
// (WM_APP + 7 and + 2 for a batch, + 4 for the current node) and a failed current-node test bound to
// the clock-skew hint.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/latency_window.h"
#include "ui/messages.h"

[[nodiscard]] BatchReport window_batch_report(WindowHandle window);
[[nodiscard]] CurrentReport window_current_report(std::uint64_t request, WindowHandle window);

[[nodiscard]] Result<> spawn_latency_batch_thread(std::vector<std::string> names, WindowHandle window);
[[nodiscard]] Result<> spawn_auto_latency_thread(std::string name,
                                                 std::uint64_t request,
                                                 WindowHandle window);
