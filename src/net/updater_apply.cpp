// Hand-over to the installer or to the apply step, and the apply step itself.
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "net/updater.h"

namespace {

constexpr std::chrono::milliseconds kAfterExitPause{400};

Path with_suffix(const Path& p, std::string_view suffix) {
    Path out = p;
    out += path_from_utf8(suffix);
    return out;
}

std::string_view without_trailing_separators(std::string_view s) {
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) {
        s.remove_suffix(1);
    }
    return s;
}

// One try of the replacement. `moved` tells whether this run has set the original aside already.
bool replace_once(ReplaceFileOps& ops, const ProgramFileNames& files, bool& moved) {
    if (ops.exists(files.target)) {
        if (moved) {
            // What stands at the target name now is a half copy of an earlier try.
            if (!ops.remove(files.target)) {
                return false;
            }
        } else {
            if (!ops.move_no_replace(files.target, files.old)) {
                return false;
            }
            moved = true;
        }
    }
    if (ops.move_no_replace(files.fresh, files.target)) {
        return true;
    }
    if (ops.copy_no_replace(files.fresh, files.target)) {
        (void)ops.remove(files.fresh);
        return true;
    }
    return false;
}

class DiskReplaceOps : public ReplaceFileOps {
public:
    bool exists(const Path& file) override { return file_attributes(file).has_value(); }
    bool move_no_replace(const Path& from, const Path& to) override {
        return move_file_no_replace(from, to).has_value();
    }
    bool copy_no_replace(const Path& from, const Path& to) override {
        return copy_file_no_replace(from, to).has_value();
    }
    bool remove(const Path& file) override { return delete_file(file).has_value(); }
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

// ---- Hand-over

bool is_installer_file(const Path& file) {
    return ascii_iequals(path_to_utf8(file.filename()), kInstallerName);
}

ProcessStart update_hand_over(const Path& file, const Path& running_program, std::uint32_t pid) {
    const std::string pid_text = std::to_string(pid);
    if (is_installer_file(file)) {
        return {
            file, {"/S", "/UPDATE", "/WAITPID", pid_text, "/LAUNCH"}, std::nullopt, kHandOverCreationFlags};
    }
    return {running_program,
            {"--apply-update", pid_text, path_to_utf8(file), path_to_utf8(running_program)},
            std::nullopt,
            kHandOverCreationFlags};
}

Result<> schedule_update(VerifiedUpdate& update) {
    auto program = running_program_path();
    if (!program) {
        return fail(std::move(program.error()).context("无法定位程序"));
    }
    const ProcessStart start = update_hand_over(update.path(), *program, current_process_id());
    if (auto started = start_detached_process(start); !started) {
        return fail(std::move(started.error()).context("无法启动更新"));
    }
    update.release();
    log_line(kInfo, "update scheduled");
    return {};
}

// ---- The apply step

bool same_exe_path(std::string_view a, std::string_view b) {
    return ascii_iequals(without_trailing_separators(a), without_trailing_separators(b));
}

ProgramFileNames program_file_names(const Path& program) {
    return {program, with_suffix(program, ".new"), with_suffix(program, ".old")};
}

ApplyPlan plan_apply(const std::vector<std::string>& args, const std::optional<Path>& running_program) {
    const auto pid = args.empty() ? std::nullopt : parse_u32(args[0]);
    if (!pid || args.size() < 3 || !running_program) {
        return ApplyRefused{};
    }
    const ProgramFileNames files = program_file_names(*running_program);
    if (!same_exe_path(path_to_utf8(files.target), args[2])) {
        return ApplyRefused{"apply-update refused target"};
    }
    if (!same_exe_path(args[1], path_to_utf8(files.fresh))) {
        return ApplyRefused{"apply-update refused new path"};
    }
    return ApplyGo{*pid, files};
}

ReplaceOutcome replace_program_file(ReplaceFileOps& ops, const ProgramFileNames& files) {
    bool moved = false;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        if (attempt > 0) {
            ops.pause(kReplacePause);
        }
        if (replace_once(ops, files, moved)) {
            return ReplaceOutcome::Replaced;
        }
    }
    if (!moved) {
        return ReplaceOutcome::OriginalKept;
    }
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
        ops.pause(kReplacePause);
        if (ops.exists(files.target) && !ops.remove(files.target)) {
            continue;
        }
        if (ops.move_no_replace(files.old, files.target)) {
            return ReplaceOutcome::OriginalRestored;
        }
    }
    return ReplaceOutcome::RestoreFailed;
}

void apply_update(const std::vector<std::string>& args) {
    auto program = running_program_path();
    const ApplyPlan plan = plan_apply(args, program ? std::optional<Path>(*program) : std::nullopt);
    if (const auto* refused = std::get_if<ApplyRefused>(&plan)) {
        if (!refused->log_line.empty()) {
            log_line(kError, refused->log_line);
        }
        return;
    }
    const ApplyGo& go = std::get<ApplyGo>(plan);
    wait_for_process_end(go.pid);
    std::this_thread::sleep_for(kAfterExitPause);
    (void)delete_file(go.files.old);

    DiskReplaceOps ops;
    const ReplaceOutcome outcome = replace_program_file(ops, go.files);
    if (outcome != ReplaceOutcome::Replaced) {
        log_line(kError, "apply-update replace failed");
        if (outcome == ReplaceOutcome::RestoreFailed) {
            log_line(kError,
                     "apply-update restore failed: the old program stays at " + path_to_utf8(go.files.old));
        }
        return;
    }
    (void)delete_file(go.files.fresh);
    (void)delete_file(go.files.old);

    const ProcessStart relaunch{go.files.target, {}, go.files.target.parent_path(), kRelaunchCreationFlags};
    if (!start_detached_process(relaunch)) {
        log_line(kError, "apply-update relaunch failed");
        return;
    }
    log_line(kInfo, "update applied");
}
