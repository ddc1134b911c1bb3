// The updater's decisions: versions, manifest, addresses, the mailbox, the hand-over, the apply
// step's plan and its retries and rollback over a disk made of a map.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/texts.h"
#include "net/updater.h"
#include "support.h"

namespace {

// Ends in a slash because file names are put straight after it.
constexpr std::string_view kBase = "https://u.test/apps/";

TEST(UpdaterVersion, ComparedWithTheRunningVersion) {
    struct Case {
        const char* offered;
        bool newer;
    } cases[] = {
        {"5.0.10", true},         {"5.0.2", true},    {"V5.1", true},   {" 5.0.2 ", true},
        {"5.0.1-beta.3", true},   {"6", true},        {"5.0.1", false}, {"V5.0.1", false},
        {"vV5.0.1", false},       {"5.0.1.0", false}, {"5.0", false},   {"4.9.9", false},
        {"99999999999.0", false}, {"5.x", false},     {"5.-1.9", true}, {"5. 1", false},
        {"2147483647", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_is_newer(c.offered, "5.0.1"), c.newer) << c.offered;
    }
    // The split is at dots only: "1-beta" gives 1 and "3" becomes a fourth part. That is why this
    // beta counts as newer than 5.0.1, whose fourth part is taken as zero.
    EXPECT_EQ(version_numbers("5.0.1-beta.3"), (std::vector<std::int32_t>{5, 0, 1, 3}));
    EXPECT_EQ(version_numbers("99999999999.0"), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(version_numbers("V5.x"), (std::vector<std::int32_t>{5, 0}));
    EXPECT_EQ(version_component("2147483647"), 2147483647);
    // One above the largest 32-bit signed value becomes 0 instead of wrapping, so an overflowing
    // part cannot make a version look newer.
    EXPECT_EQ(version_component("2147483648"), 0);
    EXPECT_EQ(version_component("+1"), 0);
    // Digits are read up to the first other character, and a leading zero does not mean octal.
    EXPECT_EQ(version_component("012rc"), 12);
}

TEST(UpdaterManifest, FileAddresses) {
    struct Case {
        const char* value;
        const char* want;
    } cases[] = {
        {"Kelpa-TUN-Setup.exe", "https://u.test/apps/Kelpa-TUN-Setup.exe"},
        {"a/b.exe", "https://u.test/apps/a/b.exe"},
        {"https://cdn.test/x/Setup.exe", "https://cdn.test/x/Setup.exe"},
        {"http://cdn.test/x/Setup.exe", "https://u.test/apps/Default.exe"},
        {"HTTPS://cdn.test/x.exe", "https://u.test/apps/Default.exe"},
        {"ftp://cdn.test/x.exe", "https://u.test/apps/Default.exe"},
        {"", "https://u.test/apps/Default.exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_file_url_at(kBase, c.value, "Default.exe"), c.want) << c.value;
    }
}

// A non-blank tunVersion wins over version even when it is older, so 4.0 beside 9.0 offers
// nothing. A non-blank tunSetup selects the installer and only tunSetupSha256; otherwise tunExe
// goes with tunSha256. The digests are not mixed: an installer with just tunSha256 ends up with an
// empty one. Values that are not strings count as absent, and a JSON array is valid JSON without a
// version.
TEST(UpdaterManifest, ReadingTheManifest) {
    struct Case {
        const char* text;
        const char* error;  // outermost text; empty for no error
        std::optional<UpdateInfo> want;
    } cases[] = {
        {R"({"tunVersion":" ","version":"5.0.2","tunSetup":"Kelpa-TUN-Setup.exe","tunSetupSha256":" AB12 "})",
         "", UpdateInfo{"5.0.2", "https://u.test/apps/Kelpa-TUN-Setup.exe", "ab12", true}},
        {R"({"tunVersion":" 6.0 ","version":"9","tunSetup":" https://cdn.test/s.exe ","tunSha256":"ff"})", "",
         UpdateInfo{"6.0", "https://cdn.test/s.exe", "", true}},
        {R"({"tunVersion":"5.1","tunSetup":"  ","tunExe":"","tunSha256":"CD","tunSetupSha256":"ee"})", "",
         UpdateInfo{"5.1", "https://u.test/apps/Kelpa-TUN.exe", "cd", false}},
        {R"({"version":"5.1","tunSetup":7,"tunExe":"http://x.test/k.exe"})", "",
         UpdateInfo{"5.1", "https://u.test/apps/Kelpa-TUN.exe", "", false}},
        {R"({"tunVersion":"5.0.1","tunSetup":"Kelpa-TUN-Setup.exe"})", "", std::nullopt},
        {R"({"tunVersion":"4.0","version":"9.0"})", "", std::nullopt},
        {R"({"tunVersion":6})", "更新清单没有版本号", std::nullopt},
        {R"({"tunVersion":"","version":"  "})", "更新清单没有版本号", std::nullopt},
        {R"(["5.1"])", "更新清单没有版本号", std::nullopt},
        {R"({"tunVersion":"5.1")", "更新清单不是 JSON", std::nullopt},
        {"", "更新清单不是 JSON", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_update_manifest(c.text, kBase);
        if (*c.error) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().outermost(), c.error) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text << ": " << got.error().full();
            // The comparison is between optionals: nullopt means the manifest was read but offers
            // nothing newer than the running version.
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
}

TEST(UpdaterManifest, HexDigest) {
    std::array<std::uint8_t, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The first byte is 0x0F, so a dropped leading zero would show. From i = 27 the sum passes
        // 255 and the cast wraps it: 27 * 9 + 15 = 258 becomes 02.
        digest[i] = static_cast<std::uint8_t>(i * 9 + 0x0F);
    }
    EXPECT_EQ(updater_hex_digest(digest), "0f18212a333c454e576069727b848d969fa8b1bac3ccd5dee7f0f9020b141d26");
}

#ifdef KELPA_TEST_HOOKS
// Both steps are replaced by lambdas, so the order of events is tested without a network. Progress
// appears only once the check has found an update, and each run closes with a single outcome.
TEST(UpdaterThread, AtMostOneProgressThenOneOutcome) {
    TempDir dir;
    const Path file = dir.path() / "Kelpa-TUN-Setup.exe";
    write_text(file, "x");
    const UpdateInfo info{"5.2", "https://u.test/apps/Kelpa-TUN-Setup.exe", "ab", true};
    struct Case {
        const char* name;
        // The check comes first, then the download. The download is nullptr in the rows where the
        // check already settles the outcome and nothing may be fetched.
        UpdateSteps steps;
        std::vector<std::string> want;  // kind and text of each event
    } cases[] = {
        {"check fails",
         {[] {
              // The context repeats the cause's text, and the event is expected to carry the
              // outermost text alone; the full chain would show "connection failed" twice.
              return UpdateCheck(fail(Error("connection failed").context("检查更新失败：connection failed")));
          },
          nullptr},
         {"failed 检查更新失败：connection failed"}},
        {"up to date", {[] { return UpdateCheck(std::nullopt); }, nullptr}, {"uptodate 5.0.1"}},
        {"download fails",
         {[&] { return UpdateCheck(info); },
          [](const UpdateInfo&) -> Result<VerifiedUpdate> { return fail("更新文件校验失败"); }},
         {"progress", "failed 更新文件校验失败"}},
        {"ready",
         {[&] { return UpdateCheck(info); },
          [&](const UpdateInfo& i) -> Result<VerifiedUpdate> {
              EXPECT_EQ(i, info);
              // The open file travels inside the result to the Ready event, where the test checks
              // that it is still held after being passed along.
              auto held = UpdateFile::open_held(file);
              if (!held) {
                  return fail(std::move(held.error()));
              }
              return VerifiedUpdate(file, std::move(*held));
          }},
         {"progress", "ready 5.2 " + path_to_utf8(file) + " held"}},
    };
    // Simplified Chinese and US English. Only the progress text follows the language here; the
    // expected failure texts are the same in both passes.
    for (std::uint16_t language : {0x0804, 0x0409}) {
        ScopedUiLanguage lang(language);
        for (auto& c : cases) {
            std::vector<std::string> got;
            run_update(c.steps, [&](UpdateEvent e) {
                std::visit(
                    [&](auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, UpdateEvent::Progress>) {
                            EXPECT_EQ(v.text, language == 0x0804 ? "正在下载…" : "Downloading…");
                            got.push_back("progress");
                        } else if constexpr (std::is_same_v<V, UpdateEvent::UpToDate>) {
                            got.push_back("uptodate " + v.version);
                        } else if constexpr (std::is_same_v<V, UpdateEvent::Ready>) {
                            got.push_back("ready " + v.version + " " + v.path +
                                          (v.file.is_held() ? " held" : " loose"));
                        } else {
                            // Failed is handled as the remaining case, so a new event kind with a
                            // text member would also be recorded as "failed".
                            got.push_back("failed " + v.text);
                        }
                    },
                    e.value);
            });
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
}
#endif

TEST(UpdaterThread, MailboxKeepsTheLatestEventAndOnlyTheThreadEndsTheRun) {
    (void)take_update_event();
    // The mailbox and the run flag outlive a single test, so both are cleared first; otherwise
    // begin_update_run could be refused because of an earlier test.
    end_update_run();
    ASSERT_TRUE(begin_update_run());
    EXPECT_FALSE(begin_update_run());  // a second press while one runs
    // No window takes the events (it was closed): they wait in the mailbox, and the run goes on,
    // since the thread may still be writing the file.
    int notified = 0;
    post_update_event({UpdateEvent::Progress{"p"}}, Notify{});
    // Returning false says that nobody took the event. It must neither drop the event nor end the
    // run.
    post_update_event({UpdateEvent::Progress{"p2"}}, [&] {
        ++notified;
        return false;
    });
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(update_run_active());
    // The outcome replaces the unread progress, so a window that looks late finds the result and
    // not "p" or "p2".
    post_update_event({UpdateEvent::Failed{"f"}}, Notify{});
    EXPECT_TRUE(update_run_active());
    auto event = take_update_event();
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<UpdateEvent::Failed>(event->value));
    EXPECT_EQ(std::get<UpdateEvent::Failed>(event->value).text, "f");
    // Taking an event empties the mailbox, so the same outcome cannot be shown twice.
    EXPECT_FALSE(take_update_event());
    // Even with the outcome posted and taken, a new run is refused until end_update_run is called.
    EXPECT_FALSE(begin_update_run());
    end_update_run();
    EXPECT_FALSE(update_run_active());
}

TEST(UpdaterThread, TheThreadEndsItsRunAfterItsLastEvent) {
    (void)take_update_event();
    end_update_run();
    ASSERT_TRUE(begin_update_run());
    std::vector<bool> active_at_post;
    const Notify notify = [&] {
        // Records the flag at the moment of posting, which tells "ended before the last event"
        // apart from "ended after it".
        active_at_post.push_back(update_run_active());
        return false;  // the window is gone
    };
    // Called directly on the test's own thread, so the run is over when the call returns and its
    // state can be checked without waiting.
    run_update_thread({[] { return UpdateCheck(std::nullopt); }, nullptr}, notify);
    // One entry that is true: a single event was posted, and the run was still active at that
    // time.
    EXPECT_EQ(active_at_post, std::vector<bool>{true});
    EXPECT_FALSE(update_run_active());
    auto event = take_update_event();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<UpdateEvent::UpToDate>(event->value));
}

// The file name alone decides, ignoring case. The setup program is started itself with the process
// id to wait for; for other names the installed program is started with --apply-update, the
// process id, the new file and the target, in the order plan_apply reads them.
TEST(UpdaterHandOver, InstallerOrApplyStep) {
    // Both folders contain spaces, and each path is expected as one unquoted list entry.
    const Path temp = Path("C:") / "Temp dir";
    const Path program = Path("C:") / "Program Files" / "Kelpa TUN" / "Kelpa-TUN.exe";
    for (const char* name : {"Kelpa-TUN-Setup.exe", "KELPA-TUN-SETUP.EXE", "kelpa-tun-setup.exe"}) {
        EXPECT_EQ(
            update_hand_over(temp / name, program, 4321),
            (ProcessStart{
                temp / name, {"/S", "/UPDATE", "/WAITPID", "4321", "/LAUNCH"}, std::nullopt, 0x8000208}))
            << name;
    }
    // Near misses: a longer name, a shorter name and the bare program's download must not be run
    // as an installer.
    for (const char* name : {"Kelpa-TUN-Setup.exe.new", "Kelpa-TUN-Setup.ex", "Kelpa-TUN.exe.new"}) {
        const Path file = temp / name;
        EXPECT_EQ(update_hand_over(file, program, 7),
                  (ProcessStart{program,
                                {"--apply-update", "7", path_to_utf8(file), path_to_utf8(program)},
                                std::nullopt,
                                0x8000208}))
            << name;
    }
}

// Case is ignored for ASCII letters only, so Ä and ä differ. Trailing slashes of both kinds are
// cut, which makes "\" equal to the empty path, but separators inside a path are not converted:
// "C:/A" is not "C:\A".
TEST(UpdaterApply, SameExePath) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"C:\\A b\\Kelpa-TUN.exe", "c:\\a B\\KELPA-TUN.EXE", true},
        {"C:\\A\\Kelpa-TUN.exe\\\\/", "C:\\A\\Kelpa-TUN.exe", true},
        {"C:\\A\\Kelpa-TUN.exe", "C:\\A\\Kelpa-TUN.exe.new", false},
        {"C:/A/k.exe", "C:\\A\\k.exe", false},
        {"C:\\Ä\\k.exe", "C:\\ä\\k.exe", false},
        {"C:\\Ä\\k.exe", "c:\\Ä\\K.EXE", true},
        {"\\", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_exe_path(c.a, c.b), c.same) << c.a << " | " << c.b;
    }
}

TEST(UpdaterApply, PlanFromTheArguments) {
    const std::string e = "C:\\Program Files\\Kelpa TUN\\Kelpa-TUN.exe";
    const std::string fresh = e + ".new";
    // Both side names are the full program path with a suffix added, so the new and old files lie
    // in the program's own folder.
    const ProgramFileNames files{path_from_utf8(e), path_from_utf8(fresh), path_from_utf8(e + ".old")};
    EXPECT_EQ(program_file_names(path_from_utf8(e)), files);
    struct Case {
        std::vector<std::string> args;
        // A process id that does not parse, or too few arguments, gives a refusal without text; a
        // wrong path gives one that names the path. The id is an unsigned 32-bit number with an
        // optional plus sign: 4294967295 passes and 4294967296 does not. Extra arguments are
        // ignored.
        ApplyPlan want;
    } cases[] = {
        {{}, ApplyRefused{}},
        {{"12x", fresh, e}, ApplyRefused{}},
        {{"-1", fresh, e}, ApplyRefused{}},
        {{" 42", fresh, e}, ApplyRefused{}},
        {{"4294967296", fresh, e}, ApplyRefused{}},
        {{"42", fresh}, ApplyRefused{}},
        {{"+42", fresh, e}, ApplyGo{42, files}},
        {{"4294967295", fresh, e, "more"}, ApplyGo{4294967295u, files}},
        {{"42", "c:\\program files\\kelpa tun\\KELPA-TUN.EXE.NEW",
          "C:\\PROGRAM FILES\\Kelpa TUN\\kelpa-tun.exe\\"},
         ApplyGo{42, files}},
        {{"42", fresh, "C:\\Other\\Kelpa-TUN.exe"}, ApplyRefused{"apply-update refused target"}},
        {{"42", "C:\\Temp\\Kelpa-TUN.exe.new", e}, ApplyRefused{"apply-update refused new path"}},
        {{"42", e, e}, ApplyRefused{"apply-update refused new path"}},
    };
    for (const auto& c : cases) {
        // The plan's names come from the running program's path, not from the arguments. The row
        // with different letter case and a trailing backslash therefore still yields files exactly
        // as built above.
        EXPECT_EQ(plan_apply(c.args, path_from_utf8(e)), c.want) << ::testing::PrintToString(c.args);
    }
    // Without knowing its own path the program cannot check the target, so even good arguments are
    // refused.
    EXPECT_EQ(plan_apply({"42", fresh, e}, std::nullopt), ApplyPlan(ApplyRefused{}));
}

// A disk of named contents whose moves, copies and deletions can be made to fail.
class FakeDisk : public ReplaceFileOps {
public:
    // Maps a path's text to the file's content; a missing key is a missing file.
    std::map<std::string, std::string> files;
    std::set<std::string> unmovable;  // moves away from these names fail
    std::set<std::string> uncopyable;
    std::set<std::string> undeletable;
    int half_copies = 0;  // this many copies stop half-way and fail
    int pauses = 0;
    std::chrono::milliseconds paused{0};

    bool exists(const Path& p) override { return files.contains(p.string()); }
    bool move_no_replace(const Path& from, const Path& to) override {
        // An existing target makes the move fail and nothing changes, so the code under test has
        // to free a name before using it again.
        if (!exists(from) || exists(to) || unmovable.contains(from.string())) {
            return false;
        }
        files[to.string()] = files[from.string()];
        files.erase(from.string());
        return true;
    }
    bool copy_no_replace(const Path& from, const Path& to) override {
        if (!exists(from) || exists(to)) {
            return false;
        }
        // Checked before uncopyable, so a copy that stops half-way leaves something behind, while
        // an uncopyable one leaves nothing.
        if (half_copies > 0) {
            --half_copies;
            // Two characters stay at the target, "NE" out of "NEWPROG". Unless they are removed,
            // the next copy fails because the target exists.
            files[to.string()] = files[from.string()].substr(0, 2);
            return false;
        }
        if (uncopyable.contains(from.string())) {
            return false;
        }
        files[to.string()] = files[from.string()];
        return true;
    }
    bool remove(const Path& p) override {
        if (undeletable.contains(p.string())) {
            return false;
        }
        // Deleting a file that is not there reports false, just like a deletion that fails.
        return files.erase(p.string()) == 1;
    }
    // Only adds up the waiting time, so rows with dozens of retries finish at once.
    void pause(std::chrono::milliseconds d) override {
        ++pauses;
        paused += d;
    }
};

// The program is moved aside to .old, then the new file is moved into place, or copied if the move
// fails; if neither works, .old is moved back. After a successful copy the new file is gone too,
// as the expected disks show. A leftover .old blocks the first step and is kept, although this
// disk would allow its deletion.
TEST(UpdaterApply, RetriesAndRollback) {
    const ProgramFileNames names{"K.exe", "K.exe.new", "K.exe.old"};
    const std::map<std::string, std::string> usual = {{"K.exe", "OLDPROG"}, {"K.exe.new", "NEWPROG"}};
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::set<std::string> unmovable, uncopyable, undeletable;
        // 1000 is more than the retries can use up, so each copy in those rows stops half-way;
        // with 2, the third one succeeds.
        int half_copies;
        ReplaceOutcome outcome;
        std::map<std::string, std::string> after;
        // Giving up on moving the program aside takes 39 pauses, and giving up on the new file
        // takes 40. If the way back fails as well, 39 more follow: 40 + 39 = 79. In that row "NE"
        // cannot be deleted and blocks the program's name, so the original stays under .old.
        int pauses;
    } cases[] = {
        {"renamed",
         usual,
         {},
         {},
         {},
         0,
         ReplaceOutcome::Replaced,
         {{"K.exe", "NEWPROG"}, {"K.exe.old", "OLDPROG"}},
         0},
        {"no program yet",
         {{"K.exe.new", "NEWPROG"}},
         {},
         {},
         {},
         0,
         ReplaceOutcome::Replaced,
         {{"K.exe", "NEWPROG"}},
         0},
        {"rename of the new file fails, copy works",
         usual,
         {"K.exe.new"},
         {},
         {},
         0,
         ReplaceOutcome::Replaced,
         {{"K.exe", "NEWPROG"}, {"K.exe.old", "OLDPROG"}},
         0},
        {"half copies are deleted before the next try",
         usual,
         {"K.exe.new"},
         {},
         {},
         2,
         ReplaceOutcome::Replaced,
         {{"K.exe", "NEWPROG"}, {"K.exe.old", "OLDPROG"}},
         2},
        {"an old file that stays is never overwritten",
         {{"K.exe", "OLDPROG"}, {"K.exe.new", "NEWPROG"}, {"K.exe.old", "STALE"}},
         {},
         {},
         {},
         0,
         ReplaceOutcome::OriginalKept,
         {{"K.exe", "OLDPROG"}, {"K.exe.new", "NEWPROG"}, {"K.exe.old", "STALE"}},
         39},
        {"target locked", usual, {"K.exe"}, {}, {}, 0, ReplaceOutcome::OriginalKept, usual, 39},
        {"new file locked: the original comes back",
         usual,
         {"K.exe.new"},
         {"K.exe.new"},
         {},
         0,
         ReplaceOutcome::OriginalRestored,
         usual,
         40},
        {"a half copy is removed before the original comes back",
         usual,
         {"K.exe.new"},
         {},
         {},
         1000,
         ReplaceOutcome::OriginalRestored,
         usual,
         40},
        {"a half copy that cannot be deleted keeps the original aside",
         usual,
         {"K.exe.new"},
         {},
         {"K.exe"},
         1000,
         ReplaceOutcome::RestoreFailed,
         {{"K.exe", "NE"}, {"K.exe.new", "NEWPROG"}, {"K.exe.old", "OLDPROG"}},
         79},
    };
    for (const auto& c : cases) {
        FakeDisk disk;
        disk.files = c.files;
        disk.unmovable = c.unmovable;
        disk.uncopyable = c.uncopyable;
        disk.undeletable = c.undeletable;
        disk.half_copies = c.half_copies;
        EXPECT_EQ(replace_program_file(disk, names), c.outcome) << c.name;
        // The whole disk is compared, so a stray half copy or a lost original fails the row even
        // when the outcome is right.
        EXPECT_EQ(disk.files, c.after) << c.name;
        EXPECT_EQ(disk.pauses, c.pauses) << c.name;
        // At 250 ms a pause, 39 pauses make 9.75 seconds and 79 make 19.75, the longest wait in
        // the table.
        EXPECT_EQ(disk.paused, c.pauses * std::chrono::milliseconds(250)) << c.name;
    }
}

}  // namespace
