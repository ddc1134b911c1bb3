#pragma once
// The client's one log: a file a day in the log folder, written by every thread and every process.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kError = "ERROR";

// Appends one line; never fails, and a line that cannot be written is lost.
void log_line(std::string_view level, std::string_view message);
// Creates the log folder and deletes day files older than seven days.
[[nodiscard]] Result<> init_log();

// The pieces below are the log's decisions, kept apart from the clock and the disk for tests.
inline constexpr std::uint64_t kLogFileFull = 2097152;
inline constexpr int kLogParts = 49;

[[nodiscard]] std::string format_log_line(const LocalTime& t,
                                          std::string_view level,
                                          std::string_view message);
[[nodiscard]] std::string log_date_text(const LocalTime& t);
using FileSizeQuery = std::function<std::optional<std::uint64_t>(const Path&)>;
[[nodiscard]] Path choose_log_file(const Path& dir, std::string_view date, const FileSizeQuery& size);
// The day number a log file's name carries, or nothing when the name is not one of the log's.
[[nodiscard]] std::optional<std::int64_t> log_file_day(std::string_view name);
// Files dated before this day are deleted at start-up; counted in UTC days.
[[nodiscard]] std::int64_t log_cutoff_day(std::int64_t unix_seconds);
void delete_old_logs(const Path& dir, std::int64_t cutoff_day);
