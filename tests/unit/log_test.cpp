#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/folders.h"
#include "base/log.h"
#include "base/text.h"
#include "support.h"

TEST(Log, LineFormat) {
    EXPECT_EQ(format_log_line({2025, 3, 7, 4, 5, 6}, "INFO", "a b 中 C:\\x"),
              "2025-03-07 04:05:06 INFO a b 中 C:\\x\n");
    EXPECT_EQ(log_date_text({987, 12, 31, 23, 59, 59}), "0987-12-31");
}

// Whatever a message holds, a call writes exactly one line: no outside text can start a line that
// reads as the program's own.
TEST(Log, ControlCharactersCannotBreakALine) {
    using namespace std::string_literals;
    const LocalTime t{2026, 12, 31, 0, 0, 0};
    struct Case {
        std::string message;
        std::string written;
    } cases[] = {
        {"runXray node=east\r\n2026-12-31 00:00:00 ERROR forged",
         R"(runXray node=east\r\n2026-12-31 00:00:00 ERROR forged)"},
        {"a\nb", R"(a\nb)"},
        {"tab\there", R"(tab\there)"},
        {"nul\0bell\aesc\x1b[31mdel\x7f"s, R"(nul\x00bell\x07esc\x1b[31mdel\x7f)"},
        {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", R"(nel\u0085ls\u2028ps\u2029)"},
        {"中文 é \xE2\x80\xA6 kept", "中文 é \xE2\x80\xA6 kept"},
        {"cut \xE2\x80", "cut \xE2\x80"},
    };
    for (const auto& c : cases) {
        const std::string line = format_log_line(t, "INFO", c.message);
        EXPECT_EQ(line, "2026-12-31 00:00:00 INFO " + c.written + "\n") << c.written;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.written;
        EXPECT_EQ(line.find('\r'), std::string::npos) << c.written;
    }

    // Through the real writer, with a node name as a hostile subscription would give it.
    ScopedProgramData pd;
    ASSERT_TRUE(init_log());
    log_line(kInfo, "runXray node=east\r\n2026-12-31 00:00:00 ERROR forged");
    const auto names = list_folder(log_dir());
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    const std::string text = read_text(log_dir() / (*names)[0]);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(R"( INFO runXray node=east\r\n2026-12-31 00:00:00 ERROR forged)"), std::string::npos)
        << text;
}

TEST(Log, FileChoice) {
    const Path dir = "logs";
    auto name = [&](const char* n) { return dir / n; };
    struct Case {
        const char* why;
        std::map<std::string, std::uint64_t> sizes;
        const char* want;
    } cases[] = {
        {"first line of the day", {}, "app-2025-01-02.log"},
        {"day file one byte short of full", {{"app-2025-01-02.log", kLogFileFull - 1}}, "app-2025-01-02.log"},
        {"day file exactly full", {{"app-2025-01-02.log", kLogFileFull}}, "app-2025-01-02.1.log"},
        {"parts 1-3 full, 4 missing",
         {{"app-2025-01-02.log", kLogFileFull},
          {"app-2025-01-02.1.log", kLogFileFull},
          {"app-2025-01-02.2.log", kLogFileFull},
          {"app-2025-01-02.3.log", kLogFileFull}},
         "app-2025-01-02.4.log"},
        {"part 2 deleted later",
         {{"app-2025-01-02.log", kLogFileFull},
          {"app-2025-01-02.1.log", kLogFileFull},
          {"app-2025-01-02.3.log", kLogFileFull}},
         "app-2025-01-02.2.log"},
        {"a full day file of another day does not count",
         {{"app-2025-01-01.log", kLogFileFull}},
         "app-2025-01-02.log"},
    };
    for (const auto& c : cases) {
        auto got = choose_log_file(dir, "2025-01-02", [&](const Path& p) -> std::optional<std::uint64_t> {
            auto it = c.sizes.find(p.filename().string());
            return it == c.sizes.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
        });
        EXPECT_EQ(got, name(c.want)) << c.why;
    }
    // All 49 parts full: back to the day file.
    auto all_full = [](const Path&) -> std::optional<std::uint64_t> { return kLogFileFull + 10; };
    EXPECT_EQ(choose_log_file(dir, "2025-01-02", all_full), name("app-2025-01-02.log"));
}

TEST(Log, FileDayFromName) {
    const std::int64_t d = days_from_civil(2025, 1, 5);
    struct Case {
        const char* name;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"app-2025-01-05.log", d},
        {"app-2025-01-05.3.log", d},
        {"app-2025-01-05", d},               // exactly 14 bytes
        {"app-2025-01-0", std::nullopt},     // 13 bytes
        {"app-2025-1-5.log", std::nullopt},  // the ten bytes are "2025-1-5.l"
        {"app-abcd-01-05.log", std::nullopt},
        {"app-+025-01-05.log", days_from_civil(25, 1, 5)},
        {"app-2025-13-05.log", days_from_civil(2025, 13, 5)},  // used as parsed, no range test
        {"cli-status.txt", std::nullopt},
        {"App-2025-01-05.log", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_file_day(c.name), c.want) << c.name;
    }
}

TEST(Log, CleanupCutoff) {
    const std::int64_t now = 20000 * 86400LL + 3600;  // an hour into day 20000 (UTC)
    EXPECT_EQ(log_cutoff_day(now), 19993);
    EXPECT_EQ(log_cutoff_day(-5), -7);

    TempDir dir;
    auto date_name = [](std::int64_t day, const char* tail) {
        auto c = civil_from_days(day);
        char buf[64];
        std::snprintf(buf, sizeof buf, "app-%04lld-%02u-%02u%s", static_cast<long long>(c.year), c.month,
                      c.day, tail);
        return std::string(buf);
    };
    const std::string keep7 = date_name(20000 - 7, ".log"), keep0 = date_name(20000, ".log");
    const std::string drop8 = date_name(20000 - 8, ".log"), drop8part = date_name(20000 - 8, ".2.log");
    for (const auto& n :
         {keep7, keep0, drop8, drop8part, std::string("cli-status.txt"), std::string("app-x")}) {
        write_text(dir.path() / n, "x");
    }
    delete_old_logs(dir.path(), log_cutoff_day(now));
    for (const auto& n : {keep7, keep0, std::string("cli-status.txt"), std::string("app-x")}) {
        EXPECT_TRUE(std::filesystem::exists(dir.path() / n)) << n;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / drop8));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / drop8part));
}

TEST(Log, LinesAppendToTheDayFile) {
    ScopedProgramData pd;
    ASSERT_TRUE(init_log());
    log_line(kInfo, "first");
    log_line(kError, "second");
    auto names = list_folder(log_dir());
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    const std::string text = read_text(log_dir() / (*names)[0]);
    EXPECT_NE(text.find(" INFO first\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" ERROR second\n")) << text;
    EXPECT_EQ(text.size(), 2 * std::string("2025-01-01 00:00:00 ").size() + 11 + 13);

    // A vanished log folder loses lines silently.
    std::filesystem::remove_all(log_dir());
    log_line(kInfo, "lost");
    EXPECT_FALSE(std::filesystem::exists(log_dir()));
}
