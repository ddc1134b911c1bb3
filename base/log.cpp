#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/folders.h"
#include "base/text.h"

namespace {
std::mutex g_log_mutex;
}

std::string log_date_text(const LocalTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
}

namespace {

// Messages carry outside text (node names, tags, addresses, server answers) that no caller can be
// trusted to clean, so the writer itself keeps every line one line: control characters become
// visible escapes, and so do the three characters some viewers break lines at (NEL, LS, PS).
void append_escaped(std::string& line, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            line += buf;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            line += "\\u0085";
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            line += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            line += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string format_log_line(const LocalTime& t, std::string_view level, std::string_view message) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%s %02d:%02d:%02d ", log_date_text(t).c_str(), t.hour, t.minute,
                  t.second);
    std::string line = stamp;
    append_escaped(line, level);
    line += ' ';
    append_escaped(line, message);
    line += '\n';
    return line;
}

Path choose_log_file(const Path& dir, std::string_view date, const FileSizeQuery& size) {
    auto has_room = [&](const Path& p) {
        auto n = size(p);
        return !n || *n < kLogFileFull;
    };
    const std::string stem = "app-" + std::string(date);
    Path day = dir / (stem + ".log");
    if (has_room(day)) {
        return day;
    }
    for (int i = 1; i <= kLogParts; ++i) {
        Path part = dir / (stem + "." + std::to_string(i) + ".log");
        if (has_room(part)) {
            return part;
        }
    }
    return day;
}

void log_line(std::string_view level, std::string_view message) {
    std::lock_guard lock(g_log_mutex);
    const LocalTime now = local_time_now();
    const std::string line = format_log_line(now, level, message);
    const Path file =
        choose_log_file(log_dir(), log_date_text(now), [](const Path& p) { return query_file_size(p); });
    (void)append_to_file(file, line);
}

std::optional<std::int64_t> log_file_day(std::string_view name) {
    if (!name.starts_with("app-") || name.size() < 14) {
        return std::nullopt;
    }
    std::string_view date = name.substr(4, 10);
    std::string_view parts[3];
    for (auto& part : parts) {
        if (date.data() == nullptr) {
            return std::nullopt;
        }
        size_t dash = date.find('-');
        part = date.substr(0, dash);
        date = dash == std::string_view::npos ? std::string_view() : date.substr(dash + 1);
    }
    auto year = parse_i32(parts[0]);
    auto month = parse_u32(parts[1]);
    auto day = parse_u32(parts[2]);
    if (!year || !month || !day) {
        return std::nullopt;
    }
    return days_from_civil(*year, *month, *day);
}

std::int64_t log_cutoff_day(std::int64_t unix_seconds) {
    if (unix_seconds < 0) {
        return -7;
    }
    return unix_seconds / 86400 - 7;
}

void delete_old_logs(const Path& dir, std::int64_t cutoff_day) {
    auto names = list_folder(dir);
    if (!names) {
        return;
    }
    for (const auto& name : *names) {
        auto day = log_file_day(name);
        if (day && *day < cutoff_day) {
            (void)delete_file(dir / path_from_utf8(name));
        }
    }
}

Result<> init_log() {
    const Path dir = log_dir();
    if (auto made = create_dir_all(dir); !made) {
        return fail(std::move(made.error()).context("无法创建日志目录"));
    }
    delete_old_logs(dir, log_cutoff_day(unix_seconds_now()));
    return {};
}
