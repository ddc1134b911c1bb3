#pragma once
// System programs: the one way the client, the core and the installer start another process, and the
// one quoting rule for its command line. The program is always named by its full path, so a search of
// the current or the program's folder (where a planted copy may wait) never takes place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Creation flags of CreateProcessW the callers name; spelled here so portable code can use them.
inline constexpr std::uint32_t kNoWindow = 0x08000000;         // CREATE_NO_WINDOW
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;  // DETACHED_PROCESS
inline constexpr std::uint32_t kNewProcessGroup = 0x00000200;  // CREATE_NEW_PROCESS_GROUP

struct ProgramRun {
    std::string program{};  // full path, UTF-8
    // Each read back by CommandLineToArgvW and the C runtime exactly as given.
    std::vector<std::string> args{};
    // Appended as it stands after the arguments: cmd.exe reads the text after /C by rules of its own,
    // which no quoting matches, so its callers build that text themselves.
    std::string verbatim_tail{};
    std::optional<std::string> working_dir{};  // the caller's when empty
    std::uint32_t creation_flags = kNoWindow;

    bool operator==(const ProgramRun&) const = default;
};

// One argument as CommandLineToArgvW reads it back.
[[nodiscard]] std::string quote_windows_argument(std::string_view arg);
// The program in quotes (its name is read by other rules, which have no escapes: a quote in it
// cannot be passed, and nothing is returned), then the quoted arguments.
[[nodiscard]] std::optional<std::string> windows_command_line(std::string_view program,
                                                              const std::vector<std::string>& args);
// The whole command line of a run: the quoted program and arguments, then the verbatim tail.
[[nodiscard]] std::optional<std::string> program_command_line(const ProgramRun& run);

// Windows only. Starts the program and lets it go: its handles are closed at once.
[[nodiscard]] Result<> start_program(const ProgramRun& run);
// Windows only. Starts the program, waits without a time limit for it to end and returns its exit code.
[[nodiscard]] Result<std::uint32_t> run_program_and_wait(const ProgramRun& run);
