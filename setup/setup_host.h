#pragma once
// Everything the installer asks of Windows, behind one small interface: the flow in setup.cpp is
// portable and is tested against a recording fake, and setup_host_win.cpp is a thin layer over Win32.
// Paths are UTF-8 texts with Windows separators, exactly as they are shown and passed on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

enum class BoxStyle {
    Ok,     // MB_OK
    YesNo,  // MB_YESNO
    Error,  // MB_ICONERROR with its one OK button
};

enum class BoxAnswer { Yes, No, Ok, Other };

// The uninstall entry's key, open for writing; closed when the object goes.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // One REG_SZ value; the error is the system's text.
    [[nodiscard]] virtual Result<> set_text(std::string_view name, std::string_view text) = 0;
};

// A file held open so that nobody can write, rename or delete it while the object lives.
class HeldFile {
public:
    virtual ~HeldFile() = default;
};

class SetupHost {
public:
    virtual ~SetupHost() = default;

    // The whole command line, the program path first.
    [[nodiscard]] virtual std::vector<std::string> arguments() = 0;
    // A variable that is missing or empty gives nothing.
    [[nodiscard]] virtual std::optional<std::string> env(const char* name) = 0;
    [[nodiscard]] virtual std::optional<std::string> temp_folder() = 0;
    [[nodiscard]] virtual std::optional<std::string> system_folder() = 0;
    [[nodiscard]] virtual std::optional<std::string> running_program() = 0;

    [[nodiscard]] virtual bool exists(const std::string& path) = 0;
    // Creates the folder and every missing parent; the error is the system's text.
    [[nodiscard]] virtual Result<> create_folders(const std::string& dir) = 0;
    // Creates or truncates the file.
    [[nodiscard]] virtual Result<> write_file(const std::string& path, std::string_view bytes) = 0;
    // For a file in a folder that other users' programs may write: an existing entry is removed first
    // and the file is made new, so a planted link cannot redirect the write.
    [[nodiscard]] virtual Result<> write_new_file(const std::string& path, std::string_view bytes) = 0;
    [[nodiscard]] virtual Result<> copy_file(const std::string& from, const std::string& to) = 0;
    // Copies into a folder that other programs may write, then holds the copy open (reading shared,
    // writing and deletion denied) and makes sure it still equals the source.
    [[nodiscard]] virtual Result<std::unique_ptr<HeldFile>> copy_file_held(const std::string& from,
                                                                           const std::string& to) = 0;
    virtual bool delete_file(const std::string& path) = 0;
    // Removes the folder only when it is empty.
    virtual bool remove_empty_folder(const std::string& dir) = 0;

    // The shell link with its target and working folder; the error names the failed step.
    [[nodiscard]] virtual Result<> create_shortcut(const std::string& link,
                                                   const std::string& target,
                                                   const std::string& work_dir) = 0;
    // HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KelpaTUN in the 64-bit view.
    [[nodiscard]] virtual Result<std::unique_ptr<RegistryKey>> create_uninstall_key() = 0;
    virtual void delete_uninstall_key() = 0;

    // The program by its full path; its exit code is not examined.
    [[nodiscard]] virtual Result<> run_and_wait(const ProgramRun& run) = 0;
    [[nodiscard]] virtual Result<> start(const ProgramRun& run) = 0;
    // ShellExecuteW "open" with a working folder; its result is not examined.
    virtual void open_program(const std::string& file, const std::string& work_dir) = 0;
    // Opens the process for SYNCHRONIZE only and waits for it without limit; false when it could not
    // be opened.
    virtual bool wait_for_process(std::uint32_t pid) = 0;
    virtual void sleep_ms(unsigned ms) = 0;
    virtual BoxAnswer message_box(const std::string& text, BoxStyle style) = 0;
};
