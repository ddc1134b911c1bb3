#include "setup/setup.h"

#include "base/text.h"

namespace {

constexpr const char* kClientExe = "Kelpa-TUN.exe";
constexpr const char* kUninstallerExe = "Uninstall.exe";
constexpr const char* kTempUninstaller = "Kelpa-TUN-Uninstall.exe";
constexpr const char* kSetupLog = "Kelpa-TUN-Setup.log";
// The pause after each hand-over to or from another process, so its files are released.
constexpr unsigned kSettleMs = 400;

// A Windows path cannot hold a quote, so every program path here gives a command line.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    return windows_command_line(program, args).value_or(std::string());
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

std::string_view without_trailing_separators(std::string_view s) {
    while (!s.empty() && is_separator(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::string_view> folder_of(std::string_view file) {
    const auto cut = file.find_last_of("\\/");
    if (cut == std::string_view::npos) {
        return std::nullopt;
    }
    return file.substr(0, cut);
}

std::string_view name_of(std::string_view file) {
    const auto cut = file.find_last_of("\\/");
    return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

std::string env_or(SetupHost& host, const char* name, std::string_view fallback) {
    auto v = host.env(name);
    return v && !v->empty() ? *v : std::string(fallback);
}

bool answered_yes(SetupHost& host, const std::string& text) {
    return host.message_box(text, BoxStyle::YesNo) == BoxAnswer::Yes;
}

// ping.exe stands unquoted inside the cmd.exe texts, so its folder must be a plain drive path.
bool plain_system_folder(std::string_view dir) {
    if (!cmd_safe_path(dir)) {
        return false;
    }
    for (char c : dir) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == ':' || c == '\\' || c == '_' || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Starts cmd.exe with "/C" and the text; a failure to start it is ignored.
void start_cmd(SetupHost& host, const std::string& system_folder, const std::string& text) {
    const std::string cmd = join_path(system_folder, "cmd.exe");
    (void)host.start({cmd, {"/C"}, text});
}

void start_client(SetupHost& host, const std::string& dir) {
    host.open_program(join_path(dir, kClientExe), dir);
}

Result<> hand_over_to_temp_copy(SetupHost& host, const Switches& sw, const std::string& running) {
    auto temp = host.temp_folder();
    if (!temp) {
        return fail(Error("the temporary folder is unknown").context("无法准备卸载程序"));
    }
    const std::string copy = join_path(*temp, kTempUninstaller);
    auto held = host.copy_file_held(running, copy);
    if (!held) {
        return fail(std::move(held.error()).context("无法准备卸载程序"));
    }
    ProgramRun run{copy, {"/UNINSTALL", "/FROMTEMP"}};
    if (sw.silent) {
        run.args.push_back("/S");
    }
    run.creation_flags = 0;
    if (auto started = host.start(run); !started) {
        return fail(std::move(started.error()).context("无法启动卸载程序"));
    }
    // The copy stays held until the new process has opened it, then `held` lets it go.
    return {};
}

}  // namespace

Switches parse_switches(const std::vector<std::string>& args) {
    Switches sw;
    bool wait_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (ascii_iequals(a, "/S") || ascii_iequals(a, "-S")) {
            sw.silent = true;
        }
        if (ascii_iequals(a, "/S") || a == "-s") {
            sw.log_failure = true;
        }
        sw.update |= ascii_iequals(a, "/UPDATE");
        sw.launch |= ascii_iequals(a, "/LAUNCH");
        sw.uninstall |= ascii_iequals(a, "/UNINSTALL");
        sw.from_temp |= ascii_iequals(a, "/FROMTEMP");
        if (!wait_seen && ascii_iequals(a, "/WAITPID") && i + 1 < args.size()) {
            wait_seen = true;
            sw.wait_pid = parse_u32(args[i + 1]);
        }
    }
    return sw;
}

bool is_uninstaller_name(std::string_view program_path) {
    return ascii_iequals(name_of(program_path), "uninstall.exe");
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) {
        return std::string(name);
    }
    std::string out(dir);
    if (!is_separator(out.back())) {
        out += '\\';
    }
    out += name;
    return out;
}

std::string install_dir(SetupHost& host) {
    return join_path(env_or(host, "ProgramFiles", "C:\\Program Files"), "Kelpa TUN");
}

std::string start_menu_shortcut_path(SetupHost& host) {
    return join_path(env_or(host, "ProgramData", "C:\\ProgramData"),
                     "Microsoft\\Windows\\Start Menu\\Programs\\Kelpa TUN.lnk");
}

std::string desktop_shortcut_path(SetupHost& host) {
    return join_path(env_or(host, "PUBLIC", "C:\\Users\\Public"), "Desktop\\Kelpa TUN.lnk");
}

bool cmd_safe_path(std::string_view path) {
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && path[2] == '\\';
    return drive && path.find_first_of("%^&\"!\r\n") == std::string_view::npos;
}

std::string cleanup_command_text(std::string_view dir, std::string_view system_folder) {
    const std::string d(dir);
    const std::string ping = join_path(system_folder, "ping.exe");
    return "for /L %i in (1,1,15) do @(del /F /Q \"" + d + "\\Uninstall.exe\" >nul 2>nul & rmdir /S /Q \"" +
           d + "\" >nul 2>nul & if not exist \"" + d + "\" exit /b 0 & " + ping + " 127.0.0.1 -n 2 >nul)";
}

std::string self_delete_command_text(std::string_view file, std::string_view system_folder) {
    return join_path(system_folder, "ping.exe") + " 127.0.0.1 -n 3 >nul & del /F /Q \"" + std::string(file) +
           "\"";
}

void stop_running_client(SetupHost& host, const std::string& dir) {
    const std::string client = join_path(dir, kClientExe);
    if (host.exists(client)) {
        (void)host.run_and_wait({client, {"--cli", "disconnect"}, {}, std::nullopt, 0});
        host.sleep_ms(kSettleMs);
    }
    if (auto system = host.system_folder()) {
        const std::string taskkill = join_path(*system, "taskkill.exe");
        (void)host.run_and_wait({taskkill, {"/IM", "Kelpa-TUN.exe", "/F"}});
    }
    host.sleep_ms(kSettleMs);
}

Result<> write_payload_file(SetupHost& host, const std::string& dir, const PayloadEntry& entry) {
    const std::string path = join_path(dir, entry.file_name);
    if (auto parent = folder_of(path)) {
        if (auto made = host.create_folders(std::string(*parent)); !made) {
            return made;
        }
    }
    auto bytes = unpack_payload_entry(entry);
    if (!bytes) {
        return fail(std::move(bytes.error()));
    }
    if (auto written = host.write_file(path, *bytes); !written) {
        return fail(std::move(written.error()).context("无法写入 " + std::string(entry.file_name)));
    }
    return {};
}

Result<> set_uninstall_value(RegistryKey& key, std::string_view name, std::string_view text) {
    if (auto set = key.set_text(name, text); !set) {
        return fail(std::move(set.error()).context("无法写入 " + std::string(name)));
    }
    return {};
}

Result<> write_uninstall_entry(SetupHost& host, const std::string& dir) {
    auto key = host.create_uninstall_key();
    if (!key) {
        return fail(std::move(key.error()).context("无法写入卸载信息"));
    }
    const std::string uninstaller = join_path(dir, kUninstallerExe);
    const std::pair<std::string_view, std::string> values[] = {
        {"DisplayName", "Kelpa TUN"},
        {"DisplayVersion", std::string(kSetupVersion)},
        {"Publisher", "Kelpa"},
        {"InstallLocation", dir},
        {"DisplayIcon", join_path(dir, kClientExe)},
        {"UninstallString", command_line(uninstaller, {"/UNINSTALL"})},
        {"QuietUninstallString", command_line(uninstaller, {"/S"})},
    };
    for (const auto& [name, text] : values) {
        if (auto set = set_uninstall_value(**key, name, text); !set) {
            return set;
        }
    }
    return {};
}

Result<> install(SetupHost& host, const Switches& sw, const Payload& payload) {
    const std::string dir = install_dir(host);
    if (!sw.silent && !answered_yes(host, "安装 Kelpa TUN " + std::string(kSetupVersion) + " 到\n" + dir)) {
        return {};
    }
    stop_running_client(host, dir);
    if (auto made = host.create_folders(join_path(dir, "geo")); !made) {
        return fail(std::move(made.error()).context("无法创建安装目录"));
    }
    for (const PayloadEntry& entry : payload) {
        if (auto written = write_payload_file(host, dir, entry); !written) {
            return written;
        }
    }
    auto running = host.running_program();
    if (!running) {
        return fail(Error("the installer's own path is unknown").context("无法写入卸载程序"));
    }
    if (auto copied = host.copy_file(*running, join_path(dir, kUninstallerExe)); !copied) {
        return fail(std::move(copied.error()).context("无法写入卸载程序"));
    }
    const std::string client = join_path(dir, kClientExe);
    for (const std::string& link : {start_menu_shortcut_path(host), desktop_shortcut_path(host)}) {
        if (auto made = host.create_shortcut(link, client, dir); !made) {
            return made;
        }
    }
    if (auto entry = write_uninstall_entry(host, dir); !entry) {
        return entry;
    }
    if (sw.update || sw.launch) {
        start_client(host, dir);
    } else if (!sw.silent) {
        if (answered_yes(host, "安装完成。现在启动 Kelpa TUN？")) {
            start_client(host, dir);
        } else {
            (void)host.message_box("安装完成。", BoxStyle::Ok);
        }
    }
    return {};
}

Result<> uninstall(SetupHost& host, const Switches& sw) {
    const std::string dir = install_dir(host);
    if (!sw.from_temp) {
        auto running = host.running_program();
        auto folder = running ? folder_of(*running) : std::nullopt;
        if (folder && ascii_iequals(without_trailing_separators(*folder), without_trailing_separators(dir))) {
            return hand_over_to_temp_copy(host, sw, *running);
        }
    }
    if (!sw.silent && !answered_yes(host, "卸载 Kelpa TUN？\n订阅和设备码会保留。")) {
        return {};
    }
    stop_running_client(host, dir);
    (void)host.delete_file(start_menu_shortcut_path(host));
    (void)host.delete_file(desktop_shortcut_path(host));
    host.delete_uninstall_key();
    if (host.exists(dir)) {
        for (std::string_view name : kPayloadNames) {
            (void)host.delete_file(join_path(dir, name));
        }
        (void)host.delete_file(join_path(dir, kUninstallerExe));
        (void)host.remove_empty_folder(join_path(dir, "geo"));
        (void)host.remove_empty_folder(dir);
    }
    // What could not be removed now (the running uninstaller itself, a file still in use) is left to
    // cmd.exe, which outlives this process. Paths that cmd.exe would read as more than a path are
    // never put into its texts; such a folder stays.
    auto system = host.system_folder();
    const bool cmd_usable = system && plain_system_folder(*system);
    if (host.exists(dir) && cmd_usable && cmd_safe_path(dir)) {
        start_cmd(host, *system, cleanup_command_text(dir, *system));
    }
    if (sw.from_temp && cmd_usable) {
        auto running = host.running_program();
        if (running && cmd_safe_path(*running)) {
            start_cmd(host, *system, self_delete_command_text(*running, *system));
        }
    }
    if (!sw.silent) {
        (void)host.message_box("Kelpa TUN 已卸载。", BoxStyle::Ok);
    }
    return {};
}

Result<> run_setup(SetupHost& host, const Payload& payload) {
    const Switches sw = parse_switches(host.arguments());
    if (sw.wait_pid) {
        (void)host.wait_for_process(*sw.wait_pid);
        host.sleep_ms(kSettleMs);
    }
    bool uninstalling = sw.uninstall;
    if (!uninstalling) {
        auto running = host.running_program();
        uninstalling = running && is_uninstaller_name(*running);
    }
    return uninstalling ? uninstall(host, sw) : install(host, sw, payload);
}

int report_setup_error(SetupHost& host, const std::string& text) {
    if (parse_switches(host.arguments()).log_failure) {
        if (auto temp = host.temp_folder()) {
            (void)host.write_new_file(join_path(*temp, kSetupLog), text);
        }
    } else {
        (void)host.message_box(text, BoxStyle::Error);
    }
    return 1;
}

int setup_main(SetupHost& host, const Payload& payload) {
    auto outcome = run_setup(host, payload);
    return outcome ? 0 : report_setup_error(host, outcome.error().full());
}
