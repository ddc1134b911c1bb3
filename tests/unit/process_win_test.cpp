// System programs under Wine: command lines as CommandLineToArgvW reads them back, exit codes, and
// programs that are not there.
#include <gtest/gtest.h>

#include "base/win.h"

#include <shellapi.h>

#include <chrono>
#include <thread>

#include "base/process.h"
#include "support.h"

namespace {

std::string system_program(const char* name) {
    wchar_t dir[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return narrow(std::wstring(dir, n)) + "\\" + name;
}

}  // namespace

TEST(ProcessWin, CommandLinesReadBackByCommandLineToArgvW) {
    const std::string program = "C:\\Program Files\\Kelpa TUN\\Kelpa-TUN.exe";
    const std::vector<std::string> args = {
        "--apply-update",
        "42",
        "C:\\Program Files\\Kelpa TUN\\Kelpa-TUN.exe.new",
        "C:\\dir with blank\\",
        "",
        "say \"hi\"",
        "a\\\\\"b",
        "back\\slash",
        "tab\tand\nline",
        "https://a.example/p?x=1&y=2",
        "中文 路径",
    };
    auto line = windows_command_line(program, args);
    ASSERT_TRUE(line);
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(wide(*line).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) {
        got.push_back(narrow(argv[i]));
    }
    ::LocalFree(argv);
    std::vector<std::string> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(got, want) << *line;
}

TEST(ProcessWin, WaitedRunGivesTheExitCode) {
    const std::string cmd = system_program("cmd.exe");
    for (std::uint32_t code : {0u, 3u, 77u}) {
        auto ran = run_program_and_wait({cmd, {"/C"}, "exit " + std::to_string(code)});
        ASSERT_TRUE(ran) << ran.error().full();
        EXPECT_EQ(*ran, code);
    }
}

TEST(ProcessWin, StartedRunIsNotWaitedFor) {
    TempDir dir;
    const Path mark = dir.path() / "mark.txt";
    ASSERT_TRUE(
        start_program({system_program("cmd.exe"), {"/C"}, "echo ran>\"" + path_to_utf8(mark) + "\""}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::GetFileAttributesW(mark.c_str()) == INVALID_FILE_ATTRIBUTES &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(::GetFileAttributesW(mark.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(ProcessWin, MissingOrUnquotableProgramIsAnError) {
    TempDir dir;
    const std::string missing = path_to_utf8(dir.path() / "no such.exe");
    EXPECT_FALSE(run_program_and_wait({missing, {}}));
    EXPECT_FALSE(start_program({missing, {}}));
    auto quoted = run_program_and_wait({"C:\\a\"b.exe", {}});
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().full(), "invalid program path");
}
