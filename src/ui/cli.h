#pragma once
// The command-line mode: `Kelpa-TUN --cli <command> [argument]` runs one operation without a window,
// for scripts and for the installer.
//
// Each step that succeeds writes its result to cli-status.txt in the log folder; a failing command
// leaves the last status in place and reports through the "fatal: " log line and exit code 1. A
// connected `connect` process or a running window is asked to disconnect through the file cli-stop in
// the same folder: the two processes meet only through these files and the process list.
//
// The commands are written against `CliEnv`, so the native tree runs them with fakes and a virtual
// clock; the Windows tree supplies the real environment (cli_env_win.cpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/state.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/remote_peers.h"
#include "net/subscription.h"

inline constexpr const char* kCliStatusFile = "cli-status.txt";
inline constexpr const char* kCliStopFile = "cli-stop";

inline constexpr std::chrono::milliseconds kCliStopPoll{300};
inline constexpr std::chrono::milliseconds kDisconnectPoll{200};
inline constexpr std::chrono::milliseconds kDisconnectWait{8000};

// The probe of one node as the latency command reads it: milliseconds, or why it failed.
struct CliProbeResult {
    std::string name;
    Result<std::uint32_t> ms;
};

// Everything the commands ask of the system and of the other modules.
class CliEnv {
public:
    virtual ~CliEnv() = default;

    // The state files.
    [[nodiscard]] virtual std::optional<SubscriptionStore> load_store() = 0;
    [[nodiscard]] virtual Result<> save_store(const SubscriptionStore& store) = 0;
    [[nodiscard]] virtual Settings load_settings() = 0;
    [[nodiscard]] virtual Result<> save_settings(const Settings& settings) = 0;
    [[nodiscard]] virtual Result<> save_intent(bool want_connected) = 0;

    // The engine of this process. The command line never raises the connect generation; it only
    // hands the current value on.
    [[nodiscard]] virtual std::uint64_t connect_generation() = 0;
    [[nodiscard]] virtual Result<> run_engine(const SubscriptionStore& store,
                                              const Settings& settings,
                                              std::uint64_t generation) = 0;
    // A disconnect the user asked for: it also forgets the recorded remote-desktop peers.
    virtual void stop_engine() = 0;
    [[nodiscard]] virtual ConnState conn_state() = 0;
    [[nodiscard]] virtual bool tun_adapter_present() = 0;
    // Its outcome is never examined.
    virtual void remove_leftover_adapters() = 0;
    // Probes every node of the running core; one result per name, in the order of the names.
    [[nodiscard]] virtual std::vector<CliProbeResult> latency_batch(
        const std::vector<std::string>& names) = 0;

    // The subscription download; stores nothing.
    [[nodiscard]] virtual Result<FetchedSubscription> fetch_subscription(std::string_view address) = 0;

    // The remote-desktop peers: a fresh collection, and the list the next connect excludes.
    [[nodiscard]] virtual Result<std::vector<Ipv4>> collect_remote_peers() = 0;
    virtual void set_remote_peers(std::vector<Ipv4> peers) = 0;

    // Files in the log folder, by name. A write replaces the whole file; its error is the system's text.
    [[nodiscard]] virtual Result<> write_log_file(std::string_view name, std::string_view bytes) = 0;
    [[nodiscard]] virtual bool log_file_exists(std::string_view name) = 0;
    // A failure is ignored by every caller.
    virtual void delete_log_file(std::string_view name) = 0;

    // The running processes, and this process's id among them.
    [[nodiscard]] virtual Result<std::vector<ProcessImage>> processes() = 0;
    [[nodiscard]] virtual std::uint32_t own_process_id() = 0;

    // A monotonic clock, and a sleep on it.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;

    virtual void log(std::string_view level, std::string_view message) = 0;
};

// ---- The operations, with the system's environment (Windows tree) ----

// Runs one command with the words after "--cli"; returns when the command is done.
[[nodiscard]] Result<> run_cli(const std::vector<std::string>& args);
// Logs the status and writes it to cli-status.txt; the write error fails the command.
[[nodiscard]] Result<> cli_write_status(std::string_view text);
// Whether a Kelpa-TUN process other than this one runs. An unreadable process list says no.
[[nodiscard]] bool other_instance_running();
[[nodiscard]] CliEnv& system_cli_env();

// ---- The same with a given environment ----

[[nodiscard]] Result<> run_cli_with(CliEnv& env, const std::vector<std::string>& args);
[[nodiscard]] Result<> cli_write_status_with(CliEnv& env, std::string_view text);
[[nodiscard]] bool other_instance_running_with(CliEnv& env);

// ---- Decisions, kept apart from the system for tests ----

// "Idle", "Connecting", "Connected", "Disconnecting", "Failed".
[[nodiscard]] std::string_view conn_state_debug_name(ConnState state);
// Whether a process of the list is another Kelpa-TUN: not this process, and an image name of exactly
// "kelpa-tun.exe" in any ASCII letter case.
[[nodiscard]] bool is_other_instance(const ProcessImage& process, std::uint32_t own_pid);
// The status of the latency command: "latency ms=" and the elapsed time, then one item per node,
// its name, "=" and the shown latency or "超时".
[[nodiscard]] std::string latency_status_text(std::uint64_t elapsed_ms,
                                              const std::vector<CliProbeResult>& results);
