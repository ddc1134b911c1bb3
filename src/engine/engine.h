#pragma once
// Connecting and disconnecting the tunnel through the in-process proxy core.
//
// `run_engine` checks the environment, installs the remote-desktop exclusion routes, builds the core's
// configuration, starts the core, waits for its adapter and records what the running core needs;
// `stop_engine` undoes it. Both keep one process-wide `EngineState` under the engine lock, which is
// held only for short reads and writes: never while the core, the routes or the adapters are called.
//
// A newer connect request overtakes a running one through `connect_generation`: the overtaken request
// cleans up after itself and fails with a `Superseded` error, and its caller starts over.
//
// The state machine is written against `EnginePorts`, so the native tree runs it with fakes and a
// virtual clock; the Windows tree supplies the real ports (engine_win.cpp).
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/state.h"
#include "base/text.h"
#include "engine/config.h"

enum class ConnState : std::uint8_t {
    Idle = 0,           // no core runs
    Connecting = 1,     // run_engine is working
    Connected = 2,      // the core runs and its adapter was seen
    Disconnecting = 3,  // stop_engine is working
    Failed = 4,         // the last connect failed
};

struct EngineState {
    ConnState state = ConnState::Idle;
    // The host routes the last successful connect installed for remote-desktop peers.
    std::vector<Ipv4> routes;
    // The probe accounts of the running core, in node order. They stay after a disconnect until a
    // newer successful connect replaces them, so readers test `state` first.
    std::vector<ProbeEntry> probe_table;
    std::uint16_t probe_port = 0;  // 0: none
};

// Raised by one, atomically, only by the window when a running connect must start over (another
// node, another MTU option, an import). A caller reads it before copying its inputs and hands that
// value to run_engine.
extern std::atomic<std::uint64_t> connect_generation;

// The current state, read under the engine lock.
[[nodiscard]] ConnState conn_state();
// A copy of the whole record taken under the engine lock in one go, so the state, the probe table and
// the port belong together.
[[nodiscard]] EngineState engine_snapshot();

// The error of an overtaken connect; callers recognise it by its kind, never by its text.
[[nodiscard]] Error superseded_error();
[[nodiscard]] inline bool is_superseded(const Error& e) {
    return e.kind() == ErrorKind::Superseded;
}

// Whether stop_engine forgets the remote-desktop peers the user recorded. The user was told they are
// cleared when they disconnect, so every stop the user asked for forgets them (the switch, `--cli
// disconnect`, the end of `--cli connect`, the tray's Exit, the end of the Windows session, an import
// that stops a connection); a reconnect the program makes by itself (another node, mode, MTU or rule,
// the adapter watch) keeps them, so a live remote session is not dropped behind the user's back.
enum class PeerMemory { Forget, Keep };

// Everything the engine asks of the system and of the other modules.
class EnginePorts {
public:
    virtual ~EnginePorts() = default;

    // Never fails towards the engine: its outcome is not examined.
    virtual void remove_leftover_adapters() = 0;
    [[nodiscard]] virtual Result<Path> program_dir() = 0;
    // Whether the file's attributes can be read.
    [[nodiscard]] virtual bool file_present(const Path& file) = 0;

    // The core binding. A stop's outcome is not examined.
    [[nodiscard]] virtual Result<> load_core_library(const Path& library) = 0;
    [[nodiscard]] virtual Result<> core_run(std::string_view document) = 0;
    virtual void core_stop() = 0;

    // Moves a validated staged set of geo files into place; never fails a connect.
    virtual void apply_staged_geo() = 0;
    // Starts the detached thread that checks the geo files. Called with the engine lock held.
    virtual void start_geo_thread() = 0;

    // The remote-desktop peers: the recorded list, a fresh collection, and the host routes.
    [[nodiscard]] virtual std::vector<Ipv4> remembered_peers() = 0;
    virtual void clear_remembered_peers() = 0;
    [[nodiscard]] virtual Result<std::vector<Ipv4>> collect_remote_peers() = 0;
    [[nodiscard]] virtual Result<> add_exclusion_routes(const std::vector<Ipv4>& peers) = 0;
    virtual void delete_exclusion_routes(const std::vector<Ipv4>& peers) = 0;

    // A port on 127.0.0.1 that was free a moment ago: bound with port 0, read and released.
    [[nodiscard]] virtual Result<std::uint16_t> pick_probe_port() = 0;
    [[nodiscard]] virtual Result<> random_bytes(std::span<std::uint8_t> out) = 0;

    [[nodiscard]] virtual bool tun_adapter_present() = 0;
    // A monotonic clock in milliseconds, and a sleep on it.
    [[nodiscard]] virtual std::uint64_t now_ms() = 0;
    virtual void sleep_ms(std::uint32_t ms) = 0;
};

// ---- The operations, with the system's ports (Windows tree) ----

// Connects with the stored subscription (only `raw` is used) and the preferences; `generation` is the
// value of connect_generation the caller read before copying them. Writes no log line about a failure:
// callers log.
[[nodiscard]] Result<> run_engine(const SubscriptionStore& store,
                                  const Settings& settings,
                                  std::uint64_t generation);
// Always succeeds; also when no core was ever loaded.
void stop_engine(PeerMemory peers);
// Whether the core's adapter exists.
[[nodiscard]] bool tun_adapter_present();
// Waits up to 8 s for the adapter, polling every 150 ms; fails with the timeout error or Superseded.
[[nodiscard]] Result<> wait_tun_adapter(std::uint64_t generation);
[[nodiscard]] EnginePorts& system_engine_ports();

// ---- The same with given ports ----

[[nodiscard]] Result<> run_engine_with(EnginePorts& ports,
                                       const SubscriptionStore& store,
                                       const Settings& settings,
                                       std::uint64_t generation);
void stop_engine_with(EnginePorts& ports, PeerMemory peers);
[[nodiscard]] Result<> wait_tun_adapter_with(EnginePorts& ports, std::uint64_t generation);

// ---- Decisions, kept apart from the system for tests ----

inline constexpr std::uint32_t kAdapterWaitMs = 8000;
inline constexpr std::uint32_t kAdapterPollMs = 150;
inline constexpr int kProbePasswordLength = 16;

// Whether an adapter's friendly name is the core's adapter: exactly its five letters, ASCII case
// ignored.
[[nodiscard]] bool is_tun_adapter_name(std::string_view friendly_name);

// Whether a refused start is one that removing the leftover adapters and starting again can mend.
[[nodiscard]] bool core_start_retryable(const Error& e);

// A probe password of letters and digits made from the random source; unbiased, since bytes beyond
// the largest multiple of the alphabet are drawn again.
[[nodiscard]] Result<std::string> make_probe_password(EnginePorts& ports);
