#pragma once
// Kelpa-TUN-Setup: installs, silently updates and uninstalls the client. One pass on one thread;
// every step goes through SetupHost, so the order of steps and their failures are testable natively.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/payload.h"
#include "setup/setup_host.h"

#ifndef KELPA_VERSION_TEXT
#error "KELPA_VERSION_TEXT comes from the build (the project version)"
#endif
// The same version text as the client's; shown in the install question and the uninstall entry.
inline constexpr std::string_view kSetupVersion = KELPA_VERSION_TEXT;

// The switches, read once from every argument (the program path included). Each is a whole argument
// compared without regard to ASCII case, at any position; anything else is ignored.
struct Switches {
    bool silent = false;     // "/S" or "-S"
    bool update = false;     // "/UPDATE"
    bool launch = false;     // "/LAUNCH"
    bool uninstall = false;  // "/UNINSTALL"
    bool from_temp = false;  // "/FROMTEMP"
    // A failure goes to the setup log rather than a box: "/S" in any case, or "-s" exactly.
    bool log_failure = false;
    // The number after the first "/WAITPID" that has a successor, when it is a strict unsigned
    // 32-bit decimal number (an optional "+", digits only).
    std::optional<std::uint32_t> wait_pid;
};
[[nodiscard]] Switches parse_switches(const std::vector<std::string>& args);

// A program file named "uninstall.exe" (ASCII case ignored) uninstalls without any switch.
[[nodiscard]] bool is_uninstaller_name(std::string_view program_path);

// `ProgramFiles` (or "C:\Program Files") joined with "Kelpa TUN"; never read back from the registry.
[[nodiscard]] std::string install_dir(SetupHost& host);
[[nodiscard]] std::string start_menu_shortcut_path(SetupHost& host);
[[nodiscard]] std::string desktop_shortcut_path(SetupHost& host);
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// A path may go into a cmd.exe text only as an absolute drive path without the characters that
// cmd.exe would expand or split on (% ^ & " !) and without line breaks.
[[nodiscard]] bool cmd_safe_path(std::string_view path);
// The texts after "/C"; `system_folder` names where ping.exe lives.
[[nodiscard]] std::string cleanup_command_text(std::string_view dir, std::string_view system_folder);
[[nodiscard]] std::string self_delete_command_text(std::string_view file, std::string_view system_folder);

// Asks a running client to disconnect, then ends every Kelpa-TUN.exe; never fails.
void stop_running_client(SetupHost& host, const std::string& dir);
[[nodiscard]] Result<> write_payload_file(SetupHost& host, const std::string& dir, const PayloadEntry& entry);
[[nodiscard]] Result<> set_uninstall_value(RegistryKey& key, std::string_view name, std::string_view text);
[[nodiscard]] Result<> write_uninstall_entry(SetupHost& host, const std::string& dir);

[[nodiscard]] Result<> install(SetupHost& host, const Switches& sw, const Payload& payload);
[[nodiscard]] Result<> uninstall(SetupHost& host, const Switches& sw);
[[nodiscard]] Result<> run_setup(SetupHost& host, const Payload& payload);
// Writes the setup log or shows the error box; gives the exit code 1.
[[nodiscard]] int report_setup_error(SetupHost& host, const std::string& text);
// The process's exit code: 0 after success or a declined question, 1 after an error.
[[nodiscard]] int setup_main(SetupHost& host, const Payload& payload);
