#pragma once
// What the main window's commands leave for others to read.

// The saved mode is "rule".
[[nodiscard]] bool is_rule_mode();
// The tray's Exit is under way: the close box then destroys the window instead of hiding it.
[[nodiscard]] bool is_quitting();
