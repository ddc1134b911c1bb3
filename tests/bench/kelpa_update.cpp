// The program updater of the Windows build, driven by the end-to-end tests until the settings window
// exists, and the stand-in that an update starts. Roles:
//   kelpa_update update OUT [schedule]   check, download and (with "schedule") hand over, as the
//                                         settings window would after a Yes; writes JSON to OUT
//   kelpa_update wait READY STOP         writes its process id to READY, ends once STOP exists
//   kelpa_update hold PATH SHARE READY STOP
//                                         holds PATH open for reading ("read": sharing reading,
//                                         "none": no sharing) until STOP exists
//   anything else                        the stand-in: appends its command line, arguments, folder
//                                         and program path as one JSON line to the file named by
//                                         KELPA_RECORD, then ends
// KELPA_BENCH_TEMP, when set, becomes this process's temporary folder (TMP and TEMP), since Wine
// sets those itself.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/folders.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/win.h"
#include "net/http.h"
#include "net/updater.h"

namespace {

std::optional<std::wstring> env(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    if (n == 0 || n >= 32768) {
        return std::nullopt;
    }
    return std::wstring(buf, n);
}

bool wait_for_file(const std::wstring& file) {
    for (int i = 0; i < 2400; ++i) {
        if (::GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        ::Sleep(50);
    }
    return false;
}

OrderedJson event_json(const UpdateEvent& event) {
    return std::visit(
        [](const auto& v) -> OrderedJson {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, UpdateEvent::Progress>) {
                return {{"kind", "progress"}, {"text", v.text}};
            } else if constexpr (std::is_same_v<V, UpdateEvent::UpToDate>) {
                return {{"kind", "uptodate"}, {"version", v.version}};
            } else if constexpr (std::is_same_v<V, UpdateEvent::Ready>) {
                return {
                    {"kind", "ready"}, {"version", v.version}, {"path", v.path}, {"held", v.file.is_held()}};
            } else {
                return {{"kind", "failed"}, {"text", v.text}};
            }
        },
        event.value);
}

int update(const std::wstring& out, bool schedule) {
    if (!http_global_init()) {
        return 3;
    }
    (void)create_dir_all(log_dir());
    OrderedJson result = {{"pid", ::GetCurrentProcessId()}, {"events", OrderedJson::array()}};
    std::optional<VerifiedUpdate> ready;
    run_update({[] { return check_update(); }, [](const UpdateInfo& info) { return download_update(info); }},
               [&](UpdateEvent event) {
                   result["events"].push_back(event_json(event));
                   if (auto* r = std::get_if<UpdateEvent::Ready>(&event.value)) {
                       ready = std::move(r->file);
                   }
               });
    if (ready) {
        // What another program of the user could try while the file waits for the user's answer.
        const Path& file = ready->path();
        UniqueHandle writer(::CreateFileW(file.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        result["writable_while_held"] = writer.valid();
        result["deletable_while_held"] = ::DeleteFileW(file.c_str()) != FALSE;
        if (schedule) {
            auto scheduled = schedule_update(*ready);
            result["scheduled"] = scheduled ? "ok" : scheduled.error().full();
            result["held_after_schedule"] = ready->is_held();
        }
    }
    return replace_file_atomically(Path(out), dump_json(result)) ? 0 : 4;
}

int record() {
    auto file = env(L"KELPA_RECORD");
    if (!file) {
        return 1;
    }
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    OrderedJson args = OrderedJson::array();
    for (int i = 0; i < argc; ++i) {
        args.push_back(narrow(argv[i]));
    }
    ::LocalFree(argv);
    wchar_t cwd[MAX_PATH * 4] = {};
    ::GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    auto program = running_program_path();
    OrderedJson line = {{"command_line", narrow(::GetCommandLineW())},
                        {"args", args},
                        {"cwd", narrow(cwd)},
                        {"program", program ? path_to_utf8(*program) : ""},
                        {"pid", ::GetCurrentProcessId()}};
    return append_to_file(Path(*file), dump_json(line) + "\n") ? 0 : 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (auto temp = env(L"KELPA_BENCH_TEMP")) {
        ::SetEnvironmentVariableW(L"TMP", temp->c_str());
        ::SetEnvironmentVariableW(L"TEMP", temp->c_str());
    }
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"update" && (argc == 3 || argc == 4)) {
        return update(argv[2], argc == 4 && std::wstring(argv[3]) == L"schedule");
    }
    if (command == L"wait" && argc == 4) {
        const std::string pid = std::to_string(::GetCurrentProcessId());
        if (!replace_file_atomically(Path(argv[2]), pid)) {
            return 4;
        }
        return wait_for_file(argv[3]) ? 0 : 5;
    }
    if (command == L"hold" && argc == 6) {
        const DWORD share = std::wstring(argv[3]) == L"read" ? FILE_SHARE_READ : 0;
        UniqueHandle h(::CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!h.valid() || !replace_file_atomically(Path(argv[4]), "held")) {
            return 4;
        }
        return wait_for_file(argv[5]) ? 0 : 5;
    }
    return record();
}
