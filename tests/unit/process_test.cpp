// The one quoting rule for the command lines of system programs.
#include <gtest/gtest.h>

#include "base/process.h"

namespace {

TEST(ProcessCommandLine, QuotedAsCommandLineToArgvWReadsThem) {
    struct Case {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"/WAITPID", "/WAITPID"},
        {"https://a.example/p?x=1&y=2", "https://a.example/p?x=1&y=2"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"C:\\no\\blanks\\", "C:\\no\\blanks\\"},
        {"C:\\Program Files\\Kelpa TUN\\", "\"C:\\Program Files\\Kelpa TUN\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"a\\b c", "\"a\\b c\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
    }
}

TEST(ProcessCommandLine, ProgramQuotedThenArgumentsThenTheVerbatimTail) {
    EXPECT_EQ(windows_command_line("C:\\Program Files\\Kelpa TUN\\Kelpa-TUN.exe", {"--apply-update", "42"}),
              "\"C:\\Program Files\\Kelpa TUN\\Kelpa-TUN.exe\" --apply-update 42");
    EXPECT_EQ(windows_command_line("C:\\b.exe", {}), "\"C:\\b.exe\"");
    // A quote cannot be passed inside the program's name: nothing is started in its place.
    EXPECT_EQ(windows_command_line("C:\\a\"b.exe", {}), std::nullopt);
    EXPECT_EQ(program_command_line({"C:\\a\"b.exe", {}, "x"}), std::nullopt);

    EXPECT_EQ(
        program_command_line({"C:\\Windows\\system32\\cmd.exe", {"/C"}, "del /F /Q \"C:\\a b\\x\" >nul"}),
        "\"C:\\Windows\\system32\\cmd.exe\" /C del /F /Q \"C:\\a b\\x\" >nul");
    EXPECT_EQ(program_command_line({"C:\\t.exe", {"a b"}}), "\"C:\\t.exe\" \"a b\"");
}

}  // namespace
