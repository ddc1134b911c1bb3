#include "app.h"

#include <exception>

#include "base/folders.h"
#include "base/log.h"
#include "base/state.h"
#include "base/win.h"
#include "engine/leftover.h"
#include "net/http.h"
#include "net/timetip.h"
#include "net/updater.h"
#include "ui/boxes.h"
#include "ui/cli.h"
#include "ui/window.h"

namespace {

std::vector<std::string> process_args() {
    auto args = command_line_arguments();
    if (!args.empty()) {
        args.erase(args.begin());  // the program name is never looked at
    }
    return args;
}

bool first_arg_is_cli() {
    auto args = process_args();
    return !args.empty() && args[0] == "--cli";
}

std::vector<std::string> after_first(const std::vector<std::string>& args) {
    return args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
}

// Creates the single-instance mutex; true when this process is the first instance. The first
// instance keeps the handle for its whole life, so the name exists exactly as long as it runs.
bool become_first_instance() {
    UniqueHandle h(::CreateMutexW(nullptr, FALSE, kSingleInstanceMutex));
    if (!h.valid() || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        return false;
    }
    (void)h.release();  // held until the process ends
    return true;
}

Result<> run_roles() {
    if (auto folders = ensure_data_folders(); !folders) {
        return folders;
    }
    if (auto log = init_log(); !log) {
        return log;
    }
    log_line(kInfo, "Kelpa-TUN starting");
    remove_leftover_state_temps();
    // curl's global set-up is not thread-safe, so it runs here, before any thread exists.
    if (auto http = http_global_init(); !http) {
        return http;
    }
    const std::vector<std::string> args = process_args();
    switch (early_role(args)) {
    case EarlyRole::ImmediateCli:
        return run_cli(after_first(args));
    case EarlyRole::ApplyUpdate:
        apply_update(after_first(args));
        return {};
    case EarlyRole::SingleInstance:
        break;
    }
    if (!become_first_instance()) {
        log_line(kInfo, "another Kelpa-TUN is already running");
        if (!first_arg_is_cli()) {
            (void)activate_running_instance();
        }
        return {};
    }
    settle_preferences();
    (void)remove_leftover_adapters();
    if (!args.empty() && args[0] == "--cli") {
        return run_cli(after_first(args));
    }
    return run_main_window();
}

}  // namespace

int app_main() {
    Result<> outcome;
    // Nothing may leave the program without the fatal line and exit code 1, not even a throw that a
    // module failed to catch.
    try {
        outcome = run_roles();
    } catch (const std::exception& e) {
        outcome = fail(std::string("unexpected error: ") + e.what());
    } catch (...) {
        outcome = fail("unexpected error");
    }
    if (outcome) {
        return 0;
    }
    log_line(kError, "fatal: " + outcome.error().full());
    // A script must never be blocked by a dialog: it sees only the exit code and the log line.
    if (!first_arg_is_cli()) {
        fatal_error_box(outcome.error().outermost());
    }
    return 1;
}
