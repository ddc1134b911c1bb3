// The updater's Win32 calls under Wine: what a held update file keeps out, moves that never replace,
// and the settings window's message.
#include <gtest/gtest.h>

#include "base/win.h"

#include "net/updater.h"
#include "support.h"
#include "ui/messages.h"

namespace {

DWORD open_error(const Path& file, DWORD access, DWORD share) {
    UniqueHandle h(::CreateFileW(file.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr));
    return h.valid() ? 0 : ::GetLastError();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

TEST(UpdaterWin, HeldFileCanBeReadButNotChangedMovedOrDeleted) {
    TempDir dir;
    const Path file = dir.path() / "Kelpa-TUN-Setup.exe";
    const Path moved = dir.path() / "moved.exe";
    write_text(file, "verified bytes");
    auto held = UpdateFile::open_held(file);
    ASSERT_TRUE(held) << held.error().full();

    EXPECT_EQ(open_error(file, GENERIC_WRITE, kShareAll), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(open_error(file, DELETE, kShareAll), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::DeleteFileW(file.c_str()));
    EXPECT_FALSE(::MoveFileExW(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(open_error(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE),
              0u);  // as a start opens it
    std::array<char, 64> buf{};
    auto n = held->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.data(), *n), "verified bytes");

    // A file someone else may still write to cannot be held.
    UniqueHandle writer(
        ::CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    held->close();
    UniqueHandle other(
        ::CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other.valid());
    EXPECT_FALSE(UpdateFile::open_held(file));
    other.reset();
    writer.reset();

    // Declining ends the hold before the file is deleted.
    auto again = UpdateFile::open_held(file);
    ASSERT_TRUE(again);
    discard_update(VerifiedUpdate(file, std::move(*again)));
    EXPECT_EQ(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(UpdaterWin, FileBeingWrittenIsNewAndOnlyReadableByOthers) {
    TempDir dir;
    const Path file = dir.path() / "Kelpa-TUN.exe.new";
    write_text(file, "someone else's");
    EXPECT_FALSE(UpdateFile::create_for_writing(file));  // never follows a name put back meanwhile
    EXPECT_EQ(read_text(file), "someone else's");
    ASSERT_TRUE(::DeleteFileW(file.c_str()));

    auto writer = UpdateFile::create_for_writing(file);
    ASSERT_TRUE(writer) << writer.error().full();
    ASSERT_TRUE(writer->write("abc"));
    EXPECT_EQ(open_error(file, GENERIC_WRITE, kShareAll), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::DeleteFileW(file.c_str()));
    writer->close();
    EXPECT_EQ(read_text(file), "abc");
}

TEST(UpdaterWin, MovesAndCopiesNeverReplace) {
    TempDir dir;
    const Path a = dir.path() / "a";
    const Path b = dir.path() / "b";
    write_text(a, "A");
    write_text(b, "B");
    EXPECT_FALSE(move_file_no_replace(a, b));
    EXPECT_FALSE(copy_file_no_replace(a, b));
    EXPECT_EQ(read_text(b), "B");
    ASSERT_TRUE(::DeleteFileW(b.c_str()));
    ASSERT_TRUE(copy_file_no_replace(a, b));
    EXPECT_EQ(read_text(b), "A");
    const Path c = dir.path() / "c";
    ASSERT_TRUE(move_file_no_replace(a, c));
    EXPECT_EQ(read_text(c), "A");
    EXPECT_EQ(::GetFileAttributesW(a.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(UpdaterWin, EventsArePostedToTheWindowAndNeverToTheThread) {
    HWND window =
        ::CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    MSG msg{};
    (void)take_update_event();
    end_update_run();

    ASSERT_TRUE(begin_update_run());
    post_update_event({UpdateEvent::Progress{"p"}}, notify_window(window, kMsgUpdateEvent));
    EXPECT_TRUE(update_run_active());
    ASSERT_TRUE(::PeekMessageW(&msg, window, kMsgUpdateEvent, kMsgUpdateEvent, PM_REMOVE));
    EXPECT_EQ(msg.message, 0x8008u);
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_EQ(msg.lParam, 0);
    ASSERT_TRUE(take_update_event());

    // A null window: Windows would post to this thread; nothing may arrive anywhere, and the run
    // stays the thread's to end.
    post_update_event({UpdateEvent::Failed{"f"}}, notify_window(nullptr, kMsgUpdateEvent));
    EXPECT_TRUE(update_run_active());
    EXPECT_FALSE(::PeekMessageW(&msg, nullptr, kMsgUpdateEvent, kMsgUpdateEvent, PM_REMOVE));
    (void)take_update_event();

    // A window that was closed meanwhile: the post fails, the event stays, and the thread still
    // ends the run as its last act.
    ASSERT_TRUE(::DestroyWindow(window));
    run_update_thread({[] { return UpdateCheck(std::nullopt); }, nullptr},
                      notify_window(window, kMsgUpdateEvent));
    EXPECT_FALSE(update_run_active());
    EXPECT_FALSE(::PeekMessageW(&msg, nullptr, kMsgUpdateEvent, kMsgUpdateEvent, PM_REMOVE));
    auto left = take_update_event();
    ASSERT_TRUE(left);
    EXPECT_TRUE(std::holds_alternative<UpdateEvent::UpToDate>(left->value));
}
