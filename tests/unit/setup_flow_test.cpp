// The installer's flows against a recording host: which steps run, in which order, and what a
// failure leaves behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gzip_support.h"
#include "setup/setup.h"

namespace {

const std::string kD = "C:\\Program Files\\Kelpa TUN";
const std::string kSys = "C:\\Windows\\system32";
const std::string kTemp = "C:\\Users\\me\\AppData\\Local\\Temp\\";
const std::string kStartMenu = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Kelpa TUN.lnk";
const std::string kDesktop = "C:\\Users\\Public\\Desktop\\Kelpa TUN.lnk";
const std::string kTaskkill =
    "run C:\\Windows\\system32\\taskkill.exe | \"C:\\Windows\\system32\\taskkill.exe\" /IM Kelpa-TUN.exe /F "
    "| console";

class FakeKey;

// Files and folders in memory; every call that changes something or talks to the user is recorded.
class FakeHost : public SetupHost {
public:
    std::vector<std::string> args{"C:\\Users\\me\\Downloads\\Kelpa-TUN-Setup.exe"};
    std::map<std::string, std::string> env_vars{{"ProgramFiles", "C:\\Program Files"},
                                                {"ProgramData", "C:\\ProgramData"},
                                                {"PUBLIC", "C:\\Users\\Public"}};
    std::optional<std::string> program = "C:\\Users\\me\\Downloads\\Kelpa-TUN-Setup.exe";
    std::optional<std::string> temp = kTemp;
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    std::set<std::string> failing;  // paths whose write, copy or start fails
    std::deque<BoxAnswer> answers;
    std::vector<std::string> calls;
    std::map<std::string, std::string> registry;
    bool key_exists = false;

    FakeHost() { files[*program] = "installer bytes"; }

    std::vector<std::string> arguments() override { return args; }
    std::optional<std::string> env(const char* name) override {
        auto it = env_vars.find(name);
        if (it == env_vars.end() || it->second.empty()) {
            return std::nullopt;
        }
        return it->second;
    }
    std::optional<std::string> temp_folder() override { return temp; }
    std::optional<std::string> system_folder() override { return kSys; }
    std::optional<std::string> running_program() override { return program; }

    bool exists(const std::string& path) override { return files.count(path) != 0 || dirs.count(path) != 0; }
    Result<> create_folders(const std::string& dir) override {
        calls.push_back("mkdir " + dir);
        if (failing.count(dir) != 0) {
            return fail("Access is denied. (os error 5)");
        }
        for (std::size_t i = dir.find('\\', 3); i != std::string::npos; i = dir.find('\\', i + 1)) {
            dirs.insert(dir.substr(0, i));
        }
        dirs.insert(dir);
        return {};
    }
    Result<> write_file(const std::string& path, std::string_view bytes) override {
        calls.push_back("write " + path);
        return put(path, std::string(bytes));
    }
    Result<> write_new_file(const std::string& path, std::string_view bytes) override {
        calls.push_back("write new " + path);
        return put(path, std::string(bytes));
    }
    Result<> copy_file(const std::string& from, const std::string& to) override {
        calls.push_back("copy " + from + " -> " + to);
        if (files.count(from) == 0) {
            return fail("The system cannot find the file specified. (os error 2)");
        }
        return put(to, files[from]);
    }
    Result<std::unique_ptr<HeldFile>> copy_file_held(const std::string& from,
                                                     const std::string& to) override {
        calls.push_back("copy held " + from + " -> " + to);
        if (files.count(from) == 0) {
            return fail("The system cannot find the file specified. (os error 2)");
        }
        if (auto put_ok = put(to, files[from]); !put_ok) {
            return fail(std::move(put_ok.error()));
        }
        return std::make_unique<HeldFile>();
    }
    bool delete_file(const std::string& path) override {
        calls.push_back("delete " + path);
        return failing.count(path) == 0 && files.erase(path) != 0;
    }
    bool remove_empty_folder(const std::string& dir) override {
        calls.push_back("rmdir " + dir);
        for (const auto& [path, _] : files) {
            if (path.starts_with(dir + "\\")) {
                return false;
            }
        }
        for (const auto& d : dirs) {
            if (d.starts_with(dir + "\\")) {
                return false;
            }
        }
        return dirs.erase(dir) != 0;
    }
    Result<> create_shortcut(const std::string& link,
                             const std::string& target,
                             const std::string& work_dir) override {
        calls.push_back("shortcut " + link + " -> " + target + " @ " + work_dir);
        if (failing.count(link) != 0) {
            return fail(Error("Access is denied. (0x80070005)").context("无法保存快捷方式文件"));
        }
        return put(link, "link");
    }
    Result<std::unique_ptr<RegistryKey>> create_uninstall_key() override;
    void delete_uninstall_key() override {
        calls.push_back("delete key");
        key_exists = false;
        registry.clear();
    }
    // A run is recorded as the program, the command line it is given and whether it has no window.
    static std::string recorded(const ProgramRun& run) {
        return run.program + " | " + program_command_line(run).value_or("(no command line)") +
               ((run.creation_flags & kNoWindow) != 0 ? " | console" : "");
    }
    Result<> run_and_wait(const ProgramRun& run) override {
        calls.push_back("run " + recorded(run));
        return {};
    }
    Result<> start(const ProgramRun& run) override {
        const std::string& program_path = run.program;
        calls.push_back("start " + recorded(run));
        if (failing.count("start " + program_path) != 0) {
            return fail("Access is denied. (os error 5)");
        }
        return {};
    }
    void open_program(const std::string& file, const std::string& work_dir) override {
        calls.push_back("open " + file + " @ " + work_dir);
    }
    bool wait_for_process(std::uint32_t pid) override {
        calls.push_back("wait " + std::to_string(pid));
        return pid != 0;
    }
    void sleep_ms(unsigned ms) override { calls.push_back("sleep " + std::to_string(ms)); }
    BoxAnswer message_box(const std::string& text, BoxStyle style) override {
        const char* kind = style == BoxStyle::YesNo ? "yesno" : style == BoxStyle::Ok ? "ok" : "error";
        calls.push_back(std::string("box ") + kind + " " + text);
        if (style != BoxStyle::YesNo) {
            return BoxAnswer::Ok;
        }
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << text;
            return BoxAnswer::No;
        }
        BoxAnswer a = answers.front();
        answers.pop_front();
        return a;
    }

    std::vector<std::string> calls_matching(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            if (c.starts_with(prefix)) {
                out.push_back(c);
            }
        }
        return out;
    }
    bool called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::size_t index_of(const std::string& call) const {
        return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    }

private:
    Result<> put(const std::string& path, std::string bytes) {
        if (failing.count(path) != 0) {
            return fail("Access is denied. (os error 5)");
        }
        files[path] = std::move(bytes);
        return {};
    }
};

class FakeKey : public RegistryKey {
public:
    explicit FakeKey(FakeHost& host) : host_(host) {}
    Result<> set_text(std::string_view name, std::string_view text) override {
        host_.calls.push_back("set " + std::string(name) + "=" + std::string(text));
        if (host_.failing.count("value " + std::string(name)) != 0) {
            return fail("Access is denied. (os error 5)");
        }
        host_.registry[std::string(name)] = std::string(text);
        return {};
    }

private:
    FakeHost& host_;
};

Result<std::unique_ptr<RegistryKey>> FakeHost::create_uninstall_key() {
    calls.push_back("create key");
    if (failing.count("key") != 0) {
        return fail("Access is denied. (os error 5)");
    }
    key_exists = true;
    return std::make_unique<FakeKey>(*this);
}

const char* const kContents[kPayloadCount] = {"client", "core", "wintun", "geoip data", "geosite data"};

struct TestPayload {
    std::string members[kPayloadCount];
    Payload table{};
    TestPayload() {
        for (std::size_t i = 0; i < kPayloadCount; ++i) {
            members[i] = gzip(kContents[i]);
            table[i] = {kPayloadNames[i], members[i]};
        }
    }
};

std::string in_d(std::string_view name) {
    return kD + "\\" + std::string(name);
}

int run(FakeHost& host, std::vector<std::string> args, const TestPayload& payload = TestPayload()) {
    host.args.insert(host.args.end(), args.begin(), args.end());
    return setup_main(host, payload.table);
}

// An installed layout, as the install leaves it.
void install_layout(FakeHost& host) {
    host.dirs.insert(kD);
    host.dirs.insert(in_d("geo"));
    for (std::size_t i = 0; i < kPayloadCount; ++i) {
        host.files[in_d(kPayloadNames[i])] = kContents[i];
    }
    host.files[in_d("Uninstall.exe")] = "installer bytes";
    host.files[kStartMenu] = "link";
    host.files[kDesktop] = "link";
    host.key_exists = true;
}

}  // namespace

TEST(SetupSwitches, ParsingTable) {
    struct Row {
        std::vector<std::string> args;
        bool silent, log_failure;
        std::optional<std::uint32_t> pid;
    } rows[] = {
        {{"/S"}, true, true, {}},
        {{"/s"}, true, true, {}},
        {{"-s"}, true, true, {}},
        // Silent for the flow, but a failure shows the box.
        {{"-S"}, true, false, {}},
        {{"/SILENT", "S", "/S2"}, false, false, {}},
        {{"/WAITPID", "+42"}, false, false, 42u},
        {{"/waitpid", "0"}, false, false, 0u},
        {{"/WAITPID", "4294967295"}, false, false, 4294967295u},
        {{"/WAITPID", "4294967296"}, false, false, {}},
        {{"/WAITPID", ""}, false, false, {}},
        {{"/WAITPID", "4a"}, false, false, {}},
        {{"/WAITPID", "-1"}, false, false, {}},
        {{"/WAITPID", "++1"}, false, false, {}},
        {{"/WAITPID", " 42"}, false, false, {}},
        {{"/S", "/WAITPID"}, true, true, {}},
        // Only the first "/WAITPID" with a successor counts, even when its number is bad.
        {{"/WAITPID", "5", "/WAITPID", "6"}, false, false, 5u},
        {{"/WAITPID", "x", "/WAITPID", "6"}, false, false, {}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args{"C:\\setup.exe"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Switches sw = parse_switches(args);
        const std::string where = ::testing::PrintToString(r.args);
        EXPECT_EQ(sw.silent, r.silent) << where;
        EXPECT_EQ(sw.log_failure, r.log_failure) << where;
        EXPECT_EQ(sw.wait_pid, r.pid) << where;
    }
    const Switches sw = parse_switches({"C:\\setup.exe", "/launch", "/Update", "/uninstall", "/FromTemp"});
    EXPECT_TRUE(sw.launch && sw.update && sw.uninstall && sw.from_temp);
    const Switches none = parse_switches({"C:\\setup.exe", "/LAUNCH2", "UPDATE", "/UNINSTALL=1"});
    EXPECT_FALSE(none.launch || none.update || none.uninstall || none.from_temp);
}

TEST(SetupSwitches, WaitsBeforeAnythingElseAndPausesAfterEveryValidNumber) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> first_calls;
    } rows[] = {
        {{"/S", "/WAITPID", "+42"}, {"wait 42", "sleep 400"}},
        // Process 0 cannot be opened; the pause follows all the same.
        {{"/S", "/WAITPID", "0"}, {"wait 0", "sleep 400"}},
        {{"/S", "/WAITPID", "4294967296"}, {kTaskkill}},
        {{"/S", "/WAITPID"}, {kTaskkill}},
    };
    for (const Row& r : rows) {
        FakeHost host;
        EXPECT_EQ(run(host, r.args), 0);
        ASSERT_GE(host.calls.size(), r.first_calls.size());
        EXPECT_EQ(std::vector<std::string>(host.calls.begin(), host.calls.begin() + r.first_calls.size()),
                  r.first_calls)
            << ::testing::PrintToString(r.args);
    }
}

TEST(SetupPaths, EnvironmentAndDefaults) {
    FakeHost host;
    EXPECT_EQ(install_dir(host), kD);
    EXPECT_EQ(start_menu_shortcut_path(host), kStartMenu);
    EXPECT_EQ(desktop_shortcut_path(host), kDesktop);
    host.env_vars = {{"ProgramFiles", "D:\\Apps\\"}, {"ProgramData", "E:\\Data"}, {"PUBLIC", ""}};
    EXPECT_EQ(install_dir(host), "D:\\Apps\\Kelpa TUN");
    EXPECT_EQ(start_menu_shortcut_path(host),
              "E:\\Data\\Microsoft\\Windows\\Start Menu\\Programs\\Kelpa TUN.lnk");
    // An empty variable counts as missing.
    EXPECT_EQ(desktop_shortcut_path(host), kDesktop);
    host.env_vars = {{"ProgramFiles", ""}};
    EXPECT_EQ(install_dir(host), kD);
    EXPECT_EQ(start_menu_shortcut_path(host), kStartMenu);
}

TEST(SetupInstall, SilentInstallWritesEverythingInOrderAndStartsNothing) {
    FakeHost host;
    ASSERT_EQ(run(host, {"/S"}), 0);
    const std::vector<std::string> expected = {
        kTaskkill,
        "sleep 400",
        "mkdir " + kD + "\\geo",
        "mkdir " + kD,
        "write " + in_d("Kelpa-TUN.exe"),
        "mkdir " + kD,
        "write " + in_d("libXray.dll"),
        "mkdir " + kD,
        "write " + in_d("wintun.dll"),
        "mkdir " + kD + "\\geo",
        "write " + in_d("geo\\geoip.dat"),
        "mkdir " + kD + "\\geo",
        "write " + in_d("geo\\geosite.dat"),
        "copy C:\\Users\\me\\Downloads\\Kelpa-TUN-Setup.exe -> " + in_d("Uninstall.exe"),
        "shortcut " + kStartMenu + " -> " + in_d("Kelpa-TUN.exe") + " @ " + kD,
        "shortcut " + kDesktop + " -> " + in_d("Kelpa-TUN.exe") + " @ " + kD,
        "create key",
        "set DisplayName=Kelpa TUN",
        "set DisplayVersion=5.0.1",
        "set Publisher=Kelpa",
        "set InstallLocation=C:\\Program Files\\Kelpa TUN",
        "set DisplayIcon=C:\\Program Files\\Kelpa TUN\\Kelpa-TUN.exe",
        "set UninstallString=\"C:\\Program Files\\Kelpa TUN\\Uninstall.exe\" /UNINSTALL",
        "set QuietUninstallString=\"C:\\Program Files\\Kelpa TUN\\Uninstall.exe\" /S",
    };
    EXPECT_EQ(host.calls, expected);
    for (std::size_t i = 0; i < kPayloadCount; ++i) {
        EXPECT_EQ(host.files[in_d(kPayloadNames[i])], kContents[i]);
    }
    EXPECT_EQ(host.files[in_d("Uninstall.exe")], "installer bytes");
}

TEST(SetupInstall, RunningClientIsAskedToDisconnectThenEndedBeforeItIsOverwritten) {
    FakeHost host;
    host.files[in_d("Kelpa-TUN.exe")] = "old client";
    ASSERT_EQ(run(host, {"/S", "/UPDATE", "/WAITPID", "77", "/LAUNCH"}), 0);
    const std::vector<std::string> head = {
        "wait 77",
        "sleep 400",
        "run " + in_d("Kelpa-TUN.exe") + " | \"" + in_d("Kelpa-TUN.exe") + "\" --cli disconnect",
        "sleep 400",
        kTaskkill,
        "sleep 400",
    };
    ASSERT_GE(host.calls.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(host.calls.begin(), host.calls.begin() + head.size()), head);
    EXPECT_EQ(host.files[in_d("Kelpa-TUN.exe")], "client");
    // The update starts the new client once, last.
    EXPECT_EQ(host.calls.back(), "open " + in_d("Kelpa-TUN.exe") + " @ " + kD);
    EXPECT_EQ(host.calls_matching("open ").size(), 1u);
}

TEST(SetupInstall, StartDecision) {
    struct Row {
        std::vector<std::string> args;
        std::deque<BoxAnswer> answers;
        std::vector<std::string> tail;  // the calls after the uninstall entry
    } rows[] = {
        {{"/S"}, {}, {}},
        {{"/S", "/UPDATE"}, {}, {"open " + in_d("Kelpa-TUN.exe") + " @ " + kD}},
        {{"/LAUNCH", "/S"}, {}, {"open " + in_d("Kelpa-TUN.exe") + " @ " + kD}},
        {{"/LAUNCH"}, {BoxAnswer::Yes}, {"open " + in_d("Kelpa-TUN.exe") + " @ " + kD}},
        {{},
         {BoxAnswer::Yes, BoxAnswer::Yes},
         {"box yesno 安装完成。现在启动 Kelpa TUN？", "open " + in_d("Kelpa-TUN.exe") + " @ " + kD}},
        {{},
         {BoxAnswer::Yes, BoxAnswer::No},
         {"box yesno 安装完成。现在启动 Kelpa TUN？", "box ok 安装完成。"}},
        {{},
         {BoxAnswer::Yes, BoxAnswer::Other},
         {"box yesno 安装完成。现在启动 Kelpa TUN？", "box ok 安装完成。"}},
    };
    for (Row& r : rows) {
        FakeHost host;
        host.answers = r.answers;
        ASSERT_EQ(run(host, r.args), 0);
        const std::size_t last_value =
            host.index_of("set QuietUninstallString=\"C:\\Program Files\\Kelpa TUN\\Uninstall.exe\" /S");
        ASSERT_LT(last_value, host.calls.size());
        EXPECT_EQ(std::vector<std::string>(host.calls.begin() + last_value + 1, host.calls.end()), r.tail)
            << ::testing::PrintToString(r.args);
        EXPECT_TRUE(host.answers.empty());
    }
}

TEST(SetupInstall, DeclinedQuestionChangesNothing) {
    for (BoxAnswer a : {BoxAnswer::No, BoxAnswer::Other}) {
        FakeHost host;
        host.answers = {a};
        EXPECT_EQ(run(host, {}), 0);
        EXPECT_EQ(host.calls, std::vector<std::string>{
                                  "box yesno 安装 Kelpa TUN 5.0.1 到\nC:\\Program Files\\Kelpa TUN"});
    }
}

TEST(SetupInstall, FailureAtTheThirdFileLeavesTheFirstTwoAndNothingElse) {
    FakeHost host;
    host.failing.insert(in_d("wintun.dll"));
    EXPECT_EQ(run(host, {"/S"}), 1);
    EXPECT_EQ(host.files[in_d("Kelpa-TUN.exe")], "client");
    EXPECT_EQ(host.files[in_d("libXray.dll")], "core");
    for (const std::string& absent :
         {in_d("wintun.dll"), in_d("geo\\geoip.dat"), in_d("Uninstall.exe"), kStartMenu, kDesktop}) {
        EXPECT_EQ(host.files.count(absent), 0u) << absent;
    }
    EXPECT_FALSE(host.key_exists);
    EXPECT_TRUE(host.calls_matching("box").empty());
    EXPECT_EQ(host.calls.back(), "write new " + kTemp + "Kelpa-TUN-Setup.log");
    EXPECT_EQ(host.files[kTemp + "Kelpa-TUN-Setup.log"],
              "无法写入 wintun.dll: Access is denied. (os error 5)");
}

TEST(SetupInstall, DamagedMemberStopsBeforeItsFileIsTouched) {
    FakeHost host;
    TestPayload payload;
    payload.members[1][payload.members[1].size() - 8] ^= 0x40;
    payload.table[1].member = payload.members[1];
    EXPECT_EQ(run(host, {"-s"}, payload), 1);
    EXPECT_EQ(host.files[kTemp + "Kelpa-TUN-Setup.log"],
              "无法解开 libXray.dll: 安装包内容损坏: incorrect data check");
    EXPECT_EQ(host.files.count(in_d("libXray.dll")), 0u);
    EXPECT_EQ(host.files.count(in_d("wintun.dll")), 0u);
    EXPECT_EQ(host.files[in_d("Kelpa-TUN.exe")], "client");
}

TEST(SetupInstall, EachLaterStepReportsItsOwnError) {
    struct Row {
        std::string failing;
        std::string chain;
    } rows[] = {
        {kD + "\\geo", "无法创建安装目录: Access is denied. (os error 5)"},
        {in_d("Uninstall.exe"), "无法写入卸载程序: Access is denied. (os error 5)"},
        {kDesktop, "无法保存快捷方式文件: Access is denied. (0x80070005)"},
        {"key", "无法写入卸载信息: Access is denied. (os error 5)"},
        {"value Publisher", "无法写入 Publisher: Access is denied. (os error 5)"},
    };
    for (const Row& r : rows) {
        FakeHost host;
        host.failing.insert(r.failing);
        // "-S" counts as silent for the flow, but its failure is shown in the error box.
        EXPECT_EQ(run(host, {"-S"}), 1);
        EXPECT_EQ(host.calls.back(), "box error " + r.chain);
        EXPECT_EQ(host.calls_matching("write new").size(), 0u);
    }
    FakeHost host;
    host.failing.insert("value Publisher");
    EXPECT_EQ(run(host, {"/S"}), 1);
    // Values written before the failing one stay.
    EXPECT_EQ(host.registry.size(), 2u);
}

TEST(SetupUninstall, TheNameUninstallExeChoosesTheUninstall) {
    for (const char* name : {"C:\\x\\Uninstall.exe", "C:\\x\\UNINSTALL.EXE", "C:\\x/uNiNsTaLl.ExE"}) {
        FakeHost host;
        host.program = name;
        host.args = {name};
        host.answers = {BoxAnswer::No};
        EXPECT_EQ(run(host, {}), 0);
        EXPECT_EQ(host.calls, std::vector<std::string>{"box yesno 卸载 Kelpa TUN？\n订阅和设备码会保留。"})
            << name;
    }
    EXPECT_FALSE(is_uninstaller_name("C:\\x\\Uninstall.exe.old"));
    EXPECT_FALSE(is_uninstaller_name("C:\\x\\MyUninstall.exe"));
}

TEST(SetupUninstall, FromTheInstallFolderHandsOverToATemporaryCopy) {
    struct Row {
        std::string program;
        std::vector<std::string> args;
        std::string command_line;
    } rows[] = {
        {in_d("Uninstall.exe"), {"/S"}, " /UNINSTALL /FROMTEMP /S"},
        {"c:\\program files\\KELPA TUN\\Uninstall.exe", {"/UNINSTALL", "/LAUNCH"}, " /UNINSTALL /FROMTEMP"},
        {in_d("Uninstall.exe"), {"/UNINSTALL", "-S"}, " /UNINSTALL /FROMTEMP /S"},
    };
    for (const Row& r : rows) {
        FakeHost host;
        install_layout(host);
        host.program = r.program;
        host.files[r.program] = "installer bytes";
        EXPECT_EQ(run(host, r.args), 0);
        const std::string copy = kTemp + "Kelpa-TUN-Uninstall.exe";
        EXPECT_EQ(host.calls,
                  (std::vector<std::string>{"copy held " + r.program + " -> " + copy,
                                            "start " + copy + " | \"" + copy + "\"" + r.command_line}));
        EXPECT_EQ(host.files[copy], "installer bytes");
    }
}

TEST(SetupUninstall, HandOverFailures) {
    const std::string copy = kTemp + "Kelpa-TUN-Uninstall.exe";
    struct Row {
        std::string failing;
        std::string box;
    } rows[] = {
        {copy, "box error 无法准备卸载程序: Access is denied. (os error 5)"},
        {"start " + copy, "box error 无法启动卸载程序: Access is denied. (os error 5)"},
    };
    for (const Row& r : rows) {
        FakeHost host;
        install_layout(host);
        host.program = in_d("Uninstall.exe");
        host.failing.insert(r.failing);
        EXPECT_EQ(run(host, {"/UNINSTALL"}), 1);
        EXPECT_EQ(host.calls.back(), r.box);
        // Nothing was removed.
        EXPECT_TRUE(host.calls_matching("delete").empty());
    }
    FakeHost no_temp;
    install_layout(no_temp);
    no_temp.program = in_d("Uninstall.exe");
    no_temp.temp.reset();
    EXPECT_EQ(run(no_temp, {"/S"}), 1);
    EXPECT_TRUE(no_temp.calls.empty());
}

TEST(SetupUninstall, SilentRunFromTempRemovesEverythingAndLeavesTheRestToCmd) {
    FakeHost host;
    install_layout(host);
    const std::string copy = kTemp + "Kelpa-TUN-Uninstall.exe";
    host.program = copy;
    host.files["C:\\ProgramData\\nr-svc\\xray_store.json"] = "subscription";
    // The running uninstaller of the first process is still there and cannot be removed yet.
    host.failing.insert(in_d("Uninstall.exe"));
    ASSERT_EQ(run(host, {"/UNINSTALL", "/FROMTEMP", "/S"}), 0);
    std::vector<std::string> expected = {
        "run " + in_d("Kelpa-TUN.exe") + " | \"" + in_d("Kelpa-TUN.exe") + "\" --cli disconnect",
        "sleep 400",
        kTaskkill,
        "sleep 400",
        "delete " + kStartMenu,
        "delete " + kDesktop,
        "delete key",
    };
    for (std::string_view name : kPayloadNames) {
        expected.push_back("delete " + in_d(name));
    }
    expected.push_back("delete " + in_d("Uninstall.exe"));
    expected.push_back("rmdir " + in_d("geo"));
    expected.push_back("rmdir " + kD);
    expected.push_back(
        "start C:\\Windows\\system32\\cmd.exe | \"C:\\Windows\\system32\\cmd.exe\" /C for /L %i in (1,1,15) "
        "do "
        "@(del /F /Q "
        "\"C:\\Program Files\\Kelpa TUN\\Uninstall.exe\" >nul 2>nul & rmdir /S /Q \"C:\\Program Files\\Kelpa "
        "TUN\" "
        ">nul 2>nul & if not exist \"C:\\Program Files\\Kelpa TUN\" exit /b 0 & "
        "C:\\Windows\\system32\\ping.exe "
        "127.0.0.1 -n 2 >nul) | console");
    expected.push_back(
        "start C:\\Windows\\system32\\cmd.exe | \"C:\\Windows\\system32\\cmd.exe\" /C "
        "C:\\Windows\\system32\\ping.exe "
        "127.0.0.1 -n 3 >nul & del /F /Q \"C:\\Users\\me\\AppData\\Local\\Temp\\Kelpa-TUN-Uninstall.exe\" | "
        "console");
    EXPECT_EQ(host.calls, expected);
    EXPECT_EQ(
        host.files.count(kStartMenu) + host.files.count(kDesktop) + host.files.count(in_d("Kelpa-TUN.exe")),
        0u);
    EXPECT_FALSE(host.key_exists);
    // The client's data is not the installer's to remove.
    EXPECT_EQ(host.files["C:\\ProgramData\\nr-svc\\xray_store.json"], "subscription");
}

TEST(SetupUninstall, InteractiveRunAsksAndConfirms) {
    FakeHost host;
    install_layout(host);
    host.answers = {BoxAnswer::Yes};
    ASSERT_EQ(run(host, {"/UNINSTALL"}), 0);
    EXPECT_EQ(host.calls.front(), "box yesno 卸载 Kelpa TUN？\n订阅和设备码会保留。");
    EXPECT_EQ(host.calls.back(), "box ok Kelpa TUN 已卸载。");
    // Everything went at once, so cmd.exe has nothing to do; this copy is not the temporary one.
    EXPECT_TRUE(host.calls_matching("start ").empty());
    EXPECT_FALSE(host.exists(kD));
}

TEST(SetupUninstall, MissingFolderStillRemovesShortcutsAndKey) {
    FakeHost host;
    host.files[kStartMenu] = "link";
    host.key_exists = true;
    host.answers = {BoxAnswer::Yes};
    ASSERT_EQ(run(host, {"/UNINSTALL"}), 0);
    EXPECT_TRUE(host.called("delete " + kStartMenu));
    EXPECT_TRUE(host.called("delete key"));
    EXPECT_TRUE(host.calls_matching("delete " + kD).empty());
    EXPECT_TRUE(host.calls_matching("rmdir").empty());
    EXPECT_EQ(host.calls.back(), "box ok Kelpa TUN 已卸载。");
}

TEST(SetupUninstall, PathsThatCmdWouldReadAsMoreAreNeverPutIntoItsTexts) {
    struct Row {
        std::string program_files;
        std::string temp;
        std::size_t cmd_starts;
    } rows[] = {
        {"C:\\Program Files", kTemp, 2},
        {"C:\\100%Apps", kTemp, 1},
        {"C:\\A&B", kTemp, 1},
        {"C:\\Say \"hi\"", kTemp, 1},
        {"C:\\Wow!", kTemp, 1},
        {"C:\\Up^Arrow", kTemp, 1},
        {"\\\\server\\share", kTemp, 1},
        {"Programs", kTemp, 1},
        {"C:\\Program Files", "C:\\Temp\\%USERNAME%\\", 1},
        {"C:\\Program Files", "C:\\Line\nBreak\\", 1},
        {"C:\\A&B", "C:\\T&T\\", 0},
    };
    for (const Row& r : rows) {
        FakeHost host;
        host.env_vars["ProgramFiles"] = r.program_files;
        const std::string d = install_dir(host);
        host.dirs.insert(d);
        host.files[d + "\\Uninstall.exe"] = "in use";
        host.failing.insert(d + "\\Uninstall.exe");
        host.temp = r.temp;
        host.program = r.temp + "Kelpa-TUN-Uninstall.exe";
        ASSERT_EQ(run(host, {"/UNINSTALL", "/FROMTEMP", "/S"}), 0);
        EXPECT_EQ(host.calls_matching("start ").size(), r.cmd_starts) << r.program_files << " " << r.temp;
        EXPECT_TRUE(host.exists(d));
    }
}
