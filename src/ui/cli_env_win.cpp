// The command-line mode's environment on Windows: the state files, the engine, the subscription
// download, the remote-desktop peers, the log folder's files and the process list of this system.
#include <windows.h>

#include <thread>
#include <utility>

#include "base/folders.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/texts.h"
#include "engine/engine.h"
#include "engine/latency.h"
#include "engine/leftover.h"
#include "engine/nodes.h"
#include "ui/cli.h"

namespace {

// ---- Latency ----
std::vector<CliProbeResult> latency_batch_adapter(const std::vector<std::string>& names) {
    std::vector<CliProbeResult> out;
    for (LatencyResult& r : ::latency_batch(names)) {
        out.push_back({std::move(r.name), r.failed
                                              ? Result<std::uint32_t>(std::unexpected(std::move(r.error)))
                                              : Result<std::uint32_t>(r.ms)});
    }
    return out;
}

class SystemCliEnv final : public CliEnv {
public:
    std::optional<SubscriptionStore> load_store() override { return ::load_store(); }
    Result<> save_store(const SubscriptionStore& store) override { return ::save_store(store); }
    Settings load_settings() override { return ::load_settings(); }
    Result<> save_settings(const Settings& settings) override { return ::save_settings(settings); }
    Result<> save_intent(bool want_connected) override { return ::save_intent(want_connected); }

    std::uint64_t connect_generation() override { return ::connect_generation.load(); }
    Result<> run_engine(const SubscriptionStore& store,
                        const Settings& settings,
                        std::uint64_t generation) override {
        return ::run_engine(store, settings, generation);
    }
    // Every stop of the command line ends a run the user asked to end.
    void stop_engine() override { ::stop_engine(PeerMemory::Forget); }
    ConnState conn_state() override { return ::conn_state(); }
    bool tun_adapter_present() override { return ::tun_adapter_present(); }
    void remove_leftover_adapters() override { (void)::remove_leftover_adapters(); }
    std::vector<CliProbeResult> latency_batch(const std::vector<std::string>& names) override {
        return latency_batch_adapter(names);
    }

    Result<FetchedSubscription> fetch_subscription(std::string_view address) override {
        return ::fetch_subscription(address, program_fetch_deps());
    }

    Result<std::vector<Ipv4>> collect_remote_peers() override { return ::collect_remote_peers(); }
    void set_remote_peers(std::vector<Ipv4> peers) override { ::set_remote_peers(std::move(peers)); }

    Result<> write_log_file(std::string_view name, std::string_view bytes) override {
        // Written beside the target and moved over it, so a script never reads half a status.
        return replace_file_atomically(log_dir() / path_from_utf8(name), bytes);
    }
    bool log_file_exists(std::string_view name) override {
        return file_attributes(log_dir() / path_from_utf8(name)).has_value();
    }
    void delete_log_file(std::string_view name) override {
        (void)delete_file(log_dir() / path_from_utf8(name));
    }

    Result<std::vector<ProcessImage>> processes() override { return system_peer_source().processes(); }
    std::uint32_t own_process_id() override { return ::GetCurrentProcessId(); }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    void log(std::string_view level, std::string_view message) override { log_line(level, message); }
};

}  // namespace

CliEnv& system_cli_env() {
    static SystemCliEnv env;
    return env;
}

Result<> run_cli(const std::vector<std::string>& args) {
    return run_cli_with(system_cli_env(), args);
}

Result<> cli_write_status(std::string_view text) {
    return cli_write_status_with(system_cli_env(), text);
}

bool other_instance_running() {
    return other_instance_running_with(system_cli_env());
}
