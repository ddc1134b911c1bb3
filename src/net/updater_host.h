#pragma once
// The few platform calls of the updater, one implementation for Windows (updater_win.cpp) and a
// native stand-in (updater_posix.cpp). Everything that decides lives in updater.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

// One open file with a single owner. A file opened by the updater lets other programs read it but
// never write, rename or delete it while it is open: an update file lives in the user's temporary
// folder, where every program of the user may write, and it is run with administrator rights.
class UpdateFile {
public:
    UpdateFile() = default;
    UpdateFile(const UpdateFile&) = delete;
    UpdateFile& operator=(const UpdateFile&) = delete;
    UpdateFile(UpdateFile&& other) noexcept;
    UpdateFile& operator=(UpdateFile&& other) noexcept;
    ~UpdateFile() { close(); }

    // Creates the file or empties an existing one, for writing.
    [[nodiscard]] static Result<UpdateFile> create_for_writing(const Path& file);
    // Opens an existing file for reading only. Fails while another handle may write to it.
    [[nodiscard]] static Result<UpdateFile> open_held(const Path& file);

    [[nodiscard]] Result<> write(std::string_view bytes);
    // The number of bytes read; 0 at the end of the file.
    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);
    void close();
    [[nodiscard]] bool is_open() const { return native_ != kNone; }

private:
    static constexpr std::intptr_t kNone = -1;
    explicit UpdateFile(std::intptr_t native) : native_(native) {}
    std::intptr_t native_ = kNone;  // a HANDLE on Windows, a descriptor natively
};

// How a process is started: the program by its full path (never searched for), its arguments
// without the program name, and the working folder (the caller's when empty).
struct ProcessStart {
    Path program;
    std::vector<std::string> args;
    std::optional<Path> working_dir;
    std::uint32_t creation_flags = 0;

    bool operator==(const ProcessStart&) const = default;
};

// Starts the process and lets it go: its handles are closed at once and it is never waited for.
[[nodiscard]] Result<> start_detached_process(const ProcessStart& start);
[[nodiscard]] std::uint32_t current_process_id();
// Waits without a time limit for the process to end; returns at once when it cannot be opened
// (already ended, or access refused).
void wait_for_process_end(std::uint32_t pid);

// The user's temporary folder as the system reports it.
[[nodiscard]] Result<Path> user_temp_folder();

// Moves a file to a name that must not exist yet; an existing file there is never replaced.
[[nodiscard]] Result<> move_file_no_replace(const Path& from, const Path& to);
// Copies a file to a name that must not exist yet.
[[nodiscard]] Result<> copy_file_no_replace(const Path& from, const Path& to);
