// The installer's Win32 host where its behaviour is more than one call: the held copy, folder
// creation and the fresh log file.
#include <gtest/gtest.h>

#include "setup/setup_win.h"
#include "support.h"

namespace {

std::string utf8(const Path& p) {
    return path_to_utf8(p);
}

bool can_open_for_writing(const Path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(h);
    return true;
}

}  // namespace

TEST(SetupHostWin, HeldCopyCannotBeChangedUntilReleased) {
    TempDir dir;
    auto host = make_windows_setup_host();
    const Path source = dir.path() / L"source.exe";
    const Path copy = dir.path() / L"copy.exe";
    write_text(source, "program bytes");
    write_text(copy, "an older copy");
    auto held = host->copy_file_held(utf8(source), utf8(copy));
    ASSERT_TRUE(held) << held.error().full();
    EXPECT_EQ(read_text(copy), "program bytes");
    EXPECT_FALSE(can_open_for_writing(copy));
    EXPECT_FALSE(::DeleteFileW(copy.c_str()));
    EXPECT_FALSE(::MoveFileW(copy.c_str(), (dir.path() / L"moved.exe").c_str()));
    held->reset();
    EXPECT_TRUE(can_open_for_writing(copy));
    EXPECT_TRUE(::DeleteFileW(copy.c_str()));
}

TEST(SetupHostWin, FoldersAndFiles) {
    TempDir dir;
    auto host = make_windows_setup_host();
    const std::string deep = utf8(dir.path() / L"a" / L"b c" / L"geo");
    ASSERT_TRUE(host->create_folders(deep));
    EXPECT_TRUE(host->create_folders(deep + "\\"));
    EXPECT_TRUE(host->exists(deep));
    // A file where a folder should be is an error with the system's text.
    write_text(dir.path() / L"blocker", "x");
    auto blocked = host->create_folders(utf8(dir.path() / L"blocker" / L"geo"));
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().full().find("(os error"), std::string::npos) << blocked.error().full();

    const std::string log = utf8(dir.path() / L"Kelpa-TUN-Setup.log");
    ASSERT_TRUE(host->write_new_file(log, "first"));
    ASSERT_TRUE(host->write_new_file(log, "second, longer"));
    EXPECT_EQ(read_text(path_from_utf8(log)), "second, longer");
    const std::string file = deep + "\\geoip.dat";
    ASSERT_TRUE(host->write_file(file, "long content"));
    ASSERT_TRUE(host->write_file(file, "short"));
    EXPECT_EQ(read_text(path_from_utf8(file)), "short");
    EXPECT_FALSE(host->remove_empty_folder(deep));
    EXPECT_TRUE(host->delete_file(file));
    EXPECT_TRUE(host->remove_empty_folder(deep));
}
