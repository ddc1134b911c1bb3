#pragma once
// The few file and process facts the portable modules need, with one implementation for Windows
// (fs_win.cpp) and one for the native test tree (fs_posix.cpp). Errors carry the system's own text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

using Path = std::filesystem::path;

[[nodiscard]] Path path_from_utf8(std::string_view s);
[[nodiscard]] std::string path_to_utf8(const Path& p);

// Windows attribute bits; the native stand-in maps read-only to the owner's write permission.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrNotContentIndexed = 0x2000;

// The system's text for an error code, followed by " (os error N)".
[[nodiscard]] std::string system_error_text(std::uint32_t code);
[[nodiscard]] Error last_system_error();

[[nodiscard]] Result<> create_dir_all(const Path& dir);
[[nodiscard]] std::optional<std::uint64_t> query_file_size(const Path& file);
[[nodiscard]] std::optional<std::uint32_t> file_attributes(const Path& file);
[[nodiscard]] Result<> set_file_attributes(const Path& file, std::uint32_t attributes);
// Opened sharing reading, writing and deletion, so a reader never makes another process's save fail.
[[nodiscard]] Result<std::string> read_whole_file(const Path& file);
// One appending write on a handle shared for reading, writing and deletion: several processes may
// append to one file and the file can be moved or deleted while the client runs.
[[nodiscard]] Result<> append_to_file(const Path& file, std::string_view bytes);
// Writes a temporary file beside the target, flushes it and moves it over the target in one step, so
// an interrupted save leaves either the old or the new content. The temporary file never survives a
// failed call.
[[nodiscard]] Result<> replace_file_atomically(const Path& file, std::string_view bytes);
[[nodiscard]] Result<> copy_file_to(const Path& from, const Path& to);
[[nodiscard]] Result<> delete_file(const Path& file);
// Entry names of a folder (files and folders, without "." and ".."); names that are not valid UTF-16
// get U+FFFD in place of the bad units.
[[nodiscard]] Result<std::vector<std::string>> list_folder(const Path& dir);

[[nodiscard]] std::optional<std::string> env_var(const char* name);
[[nodiscard]] Result<Path> running_program_path();

struct LocalTime {
    int year, month, day, hour, minute, second;
};
[[nodiscard]] LocalTime local_time_now();
// Seconds since 1970-01-01 00:00 UTC; negative before it.
[[nodiscard]] std::int64_t unix_seconds_now();
