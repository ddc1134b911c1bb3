#pragma once
// The client's entry: prepares folders and log, picks the process's role from its arguments, and
// turns any error that reaches it into a log line, an error box and exit code 1.
#include <string>
#include <vector>

[[nodiscard]] int app_main();

// Roles that are decided before the single-instance check.
enum class EarlyRole {
    ImmediateCli,   // "--cli remote" and "--cli disconnect" also run beside a running instance
    ApplyUpdate,    // "--apply-update" never touches the single-instance mutex
    SingleInstance, // everything else goes through the mutex first
};
[[nodiscard]] EarlyRole early_role(const std::vector<std::string>& args);

inline constexpr const wchar_t* kSingleInstanceMutex = L"Local\\KelpaTun_SingleInstance";
