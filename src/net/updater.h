#pragma once
// Program updates. The settings window starts `update_thread`, which reads the manifest
// https://<update host>/apps/latest-win.json, and when it offers a newer version downloads the new
// installer (or the bare program file), accepts it only when its size and SHA-256 are right, and
// reports through the settings window's mailbox. After the user agrees, `schedule_update` hands over
// to the installer's silent update mode or to a second copy of this program started with
// `--apply-update`, which swaps the program file once this process has ended.
//
// Every error text that reaches the user is Chinese only; the outermost text is the message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/mailbox.h"
#include "base/process.h"
#include "net/updater_host.h"

inline constexpr std::string_view kInstallerName = "Kelpa-TUN-Setup.exe";
inline constexpr std::string_view kProgramFileName = "Kelpa-TUN.exe";
inline constexpr std::uint64_t kUpdateMaxBytes = 209715200;
inline constexpr std::uint64_t kInstallerMinBytes = 8388608;
inline constexpr std::uint64_t kProgramFileMinBytes = 1048576;
inline constexpr std::size_t kManifestMaxBytes = 10485760;
// The hand-over runs on its own, without a window; the relaunched program gets its window.
inline constexpr std::uint32_t kRelaunchCreationFlags = kDetachedProcess | kNewProcessGroup;
inline constexpr std::uint32_t kHandOverCreationFlags = kRelaunchCreationFlags | kNoWindow;

// ---- Versions and the manifest

// The leading ASCII digits of one dot-separated piece as a signed 32-bit number; 0 when there are
// none or they overflow.
[[nodiscard]] std::int32_t version_component(std::string_view piece);
// Trimmed, any leading "v"/"V" removed, split at every ".".
[[nodiscard]] std::vector<std::int32_t> version_numbers(std::string_view text);
// Position by position, a missing one counting as 0; only a greater number at the first difference
// is newer, so an older manifest never leads to a download.
[[nodiscard]] bool version_is_newer(std::string_view offered, std::string_view running);

struct UpdateInfo {
    std::string version;  // as the manifest has it, trimmed
    std::string url;
    std::string sha256;  // lower case; empty when the manifest gives none, which no file matches
    bool is_setup = false;

    bool operator==(const UpdateInfo&) const = default;
};

// "https://" + the built-in update host + "/apps/".
[[nodiscard]] std::string update_base_address();
// A full https address is used as it is, a bare name is looked up under the base address, and
// anything else (empty, or another scheme such as http) gives the default name there.
[[nodiscard]] std::string update_file_url(std::string_view value, std::string_view default_name);
[[nodiscard]] std::string update_file_url_at(std::string_view base,
                                             std::string_view value,
                                             std::string_view default_name);

// Nothing when the running version is current.
using UpdateCheck = Result<std::optional<UpdateInfo>>;
[[nodiscard]] UpdateCheck read_update_manifest(std::string_view text, std::string_view base);
[[nodiscard]] UpdateCheck check_update();
[[nodiscard]] UpdateCheck check_update_at(std::string_view base);

// ---- The download

[[nodiscard]] std::string updater_hex_digest(std::span<const std::uint8_t, 32> digest);

// A downloaded file whose size and SHA-256 were right. While the object holds it, the file is open
// for reading with sharing for reading only: nobody can change, rename or delete it, so the file
// that is started is the file that was checked. Dropping the object ends the hold and keeps the file.
class VerifiedUpdate {
public:
    VerifiedUpdate() = default;
    VerifiedUpdate(Path path, UpdateFile held) : path_(std::move(path)), held_(std::move(held)) {}

    [[nodiscard]] const Path& path() const { return path_; }
    [[nodiscard]] bool is_held() const { return held_.is_open(); }
    void release() { held_.close(); }

private:
    Path path_;
    UpdateFile held_;
};

struct UpdateSizeLimits {
    std::uint64_t min_bytes = 0;
    std::uint64_t max_bytes = 0;
};
[[nodiscard]] UpdateSizeLimits update_size_limits(bool is_setup);

// Into the temporary folder as "Kelpa-TUN-Setup.exe" for an installer, beside the running program
// as "<program>.new" for a program file.
[[nodiscard]] Result<VerifiedUpdate> download_update(const UpdateInfo& info);
[[nodiscard]] Result<VerifiedUpdate> download_update_to(const UpdateInfo& info,
                                                        const Path& target,
                                                        UpdateSizeLimits limits);
// A file the user declined: the hold ends first, then the file is deleted (a failure is ignored).
void discard_update(VerifiedUpdate update);

// ---- The update thread and the settings window's mailbox

struct UpdateEvent {
    struct Progress {
        std::string text;
    };
    struct UpToDate {
        std::string version;
    };
    struct Ready {
        std::string version;
        std::string path;
        VerifiedUpdate file;
    };
    struct Failed {
        std::string text;  // the outermost text of the error
    };
    std::variant<Progress, UpToDate, Ready, Failed> value;
};

struct UpdateSteps {
    std::function<UpdateCheck()> check;
    std::function<Result<VerifiedUpdate>(const UpdateInfo&)> download;
};
// At most one Progress, then exactly one of UpToDate, Ready and Failed.
void run_update(const UpdateSteps& steps, const std::function<void(UpdateEvent)>& send);
// The body of the detached update thread the settings window starts; `notify` tells the window of
// each event (it posts WM_APP + 8) and may be empty. Its last act is end_update_run.
void update_thread(Notify notify);
// update_thread with other steps (tests): the events go to the mailbox, then the run ends.
void run_update_thread(const UpdateSteps& steps, const Notify& notify);

// `update_running` of the settings window: at most one update thread at a time, since two would
// delete and write the same file. True when this call set it; false when a run was already going.
// Only the update thread ends its run (or the starter, when the thread could not be started): not an
// event, not the window's closing, not a failed post.
[[nodiscard]] bool begin_update_run();
void end_update_run();
[[nodiscard]] bool update_run_active();
// Replaces whatever the mailbox holds (an unread event is dropped, and with it the hold of a file it
// carried) and notifies. A notify that fails (or none) leaves the event in the mailbox and the run
// going.
void post_update_event(UpdateEvent event, const Notify& notify);
[[nodiscard]] std::optional<UpdateEvent> take_update_event();

// ---- Hand-over

// The file name is "Kelpa-TUN-Setup.exe" with ASCII letters in any case.
[[nodiscard]] bool is_installer_file(const Path& file);
// The installer with "/S /UPDATE /WAITPID <pid> /LAUNCH", or the running program with
// "--apply-update <pid> <file> <program>".
[[nodiscard]] ProcessStart update_hand_over(const Path& file, const Path& running_program, std::uint32_t pid);
// Starts the process that finishes the update after this one has ended; the caller then quits.
// The hold ends only once the file has been started; after a failure the file stays held.
[[nodiscard]] Result<> schedule_update(VerifiedUpdate& update);

// ---- The apply step

// Trailing "\" and "/" removed, equal length, ASCII letters compared without case, all else exact.
[[nodiscard]] bool same_exe_path(std::string_view a, std::string_view b);

struct ProgramFileNames {
    Path target;  // the running program file E
    Path fresh;   // E.new, where a downloaded program file waits
    Path old;     // E.old, where the replaced file is set aside

    bool operator==(const ProgramFileNames&) const = default;
};
[[nodiscard]] ProgramFileNames program_file_names(const Path& program);

struct ApplyGo {
    std::uint32_t pid = 0;
    ProgramFileNames files;

    bool operator==(const ApplyGo&) const = default;
};
// An empty log line means: end without one.
struct ApplyRefused {
    std::string log_line;

    bool operator==(const ApplyRefused&) const = default;
};
using ApplyPlan = std::variant<ApplyRefused, ApplyGo>;
// What `--apply-update <pid> <new> <target>` may do. It only ever replaces the running program file
// with the ".new" file beside it.
[[nodiscard]] ApplyPlan plan_apply(const std::vector<std::string>& args,
                                   const std::optional<Path>& running_program);

// The file calls of the replacement, so its retries and rollback can be tested without a disk.
class ReplaceFileOps {
public:
    virtual ~ReplaceFileOps() = default;
    [[nodiscard]] virtual bool exists(const Path& file) = 0;
    [[nodiscard]] virtual bool move_no_replace(const Path& from, const Path& to) = 0;
    [[nodiscard]] virtual bool copy_no_replace(const Path& from, const Path& to) = 0;
    [[nodiscard]] virtual bool remove(const Path& file) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

inline constexpr int kReplaceAttempts = 40;
inline constexpr std::chrono::milliseconds kReplacePause{250};

enum class ReplaceOutcome {
    Replaced,
    OriginalKept,      // the original never left the target name
    OriginalRestored,  // it was set aside, and moved back after the last attempt
    RestoreFailed,     // it stays at the old name
};
// Puts the new file at the target name: the original is set aside at the old name (never replacing
// a file there), then the new file is moved or copied into place. A half-copied target is deleted
// before the next try only once this run has set the original aside. When every attempt fails, the
// original goes back to the target name, so a failed update never leaves no program at all.
[[nodiscard]] ReplaceOutcome replace_program_file(ReplaceFileOps& ops, const ProgramFileNames& files);

// `--apply-update <pid> <new> <target>`: waits for that process to end, swaps the program files and
// starts the new program. The process then ends with exit code 0 whatever happened; the outcome is
// logged.
void apply_update(const std::vector<std::string>& args);
