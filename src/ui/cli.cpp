#include "ui/cli.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "engine/nodes.h"

namespace {

constexpr std::string_view kStopBytes = "stop";

Error no_subscription() {
    return Error("no subscription");
}

// The elapsed whole milliseconds, rounded down.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Result<> cli_latency(CliEnv& env) {
    auto store = env.load_store();
    if (!store) {
        return fail(no_subscription());
    }
    const Settings settings = env.load_settings();
    auto names = parse_subscription_nodes(store->raw);
    if (!names) {
        return fail(std::move(names.error()));
    }
    // The engine is left as run_engine left it when the connect fails; the process ends anyway.
    if (auto run = env.run_engine(*store, settings, env.connect_generation()); !run) {
        return run;
    }
    const auto start = env.now();
    const std::vector<CliProbeResult> results = env.latency_batch(*names);
    for (const CliProbeResult& r : results) {
        if (!r.ms) {
            env.log(kInfo, "latency " + r.name + " timeout " + r.ms.error().full());
        } else {
            env.log(kInfo, "latency " + r.name + " raw_ms=" + std::to_string(*r.ms) +
                               " show=" + std::to_string(*r.ms / 10));
        }
    }
    const std::uint64_t elapsed = elapsed_ms(env.now() - start);
    env.stop_engine();
    return cli_write_status_with(env, latency_status_text(elapsed, results));
}

Result<> cli_connect(CliEnv& env, const std::vector<std::string>& args) {
    auto store = env.load_store();
    if (!store) {
        return fail(no_subscription());
    }
    const Settings settings = env.load_settings();
    if (args.size() >= 2 && args[1] == "remote") {
        auto peers = env.collect_remote_peers();
        if (!peers) {
            return fail(std::move(peers.error()));
        }
        env.set_remote_peers(std::move(*peers));
    }
    if (auto run = env.run_engine(*store, settings, env.connect_generation()); !run) {
        return run;
    }
    // A connection that cannot be reported is taken down before the process ends with the error:
    // otherwise its exclusion routes, which are system state, would outlive it.
    auto reported = env.save_intent(true);
    if (reported) {
        reported = cli_write_status_with(env, "connected");
    }
    if (!reported) {
        env.stop_engine();
        (void)env.save_intent(false);
        return reported;
    }
    // A request left over from an earlier disconnect must not end this connection at once.
    env.delete_log_file(kCliStopFile);
    while (!env.log_file_exists(kCliStopFile)) {
        env.sleep(kCliStopPoll);
    }
    // The file stays: the disconnect command that wrote it deletes it when it is done.
    env.stop_engine();
    if (auto intent = env.save_intent(false); !intent) {
        return intent;
    }
    return cli_write_status_with(env, "disconnected");
}

Result<> cli_import(CliEnv& env, const std::vector<std::string>& args) {
    const std::string address = args.size() >= 2 ? args[1] : std::string();
    auto fetched = env.fetch_subscription(address);
    if (!fetched) {
        return fail(std::move(fetched.error()));
    }
    // Checked before anything is stored: a subscription that cannot connect must not replace one
    // that can.
    auto names = parse_subscription_nodes(fetched->raw);
    if (!names) {
        return fail(std::move(names.error()));
    }
    const SubscriptionStore store{fetched->url, fetched->raw, fetched->expire};
    if (auto saved = env.save_store(store); !saved) {
        return saved;
    }
    // A kill before the next save leaves preferences of the old subscription; the next start settles
    // them with this same function.
    const Settings settings = settings_after_import(env.load_settings(), store, *names);
    if (auto saved = env.save_settings(settings); !saved) {
        return saved;
    }
    return cli_write_status_with(env, "imported nodes=" + std::to_string(names->size()));
}

Result<> cli_remote(CliEnv& env) {
    auto peers = env.collect_remote_peers();
    if (!peers) {
        return fail(std::move(peers.error()));
    }
    std::string text = "remote ";
    for (std::size_t i = 0; i < peers->size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text += ipv4_text((*peers)[i]);
    }
    return cli_write_status_with(env, text);
}

Result<> cli_disconnect(CliEnv& env) {
    if (auto stop = env.write_log_file(kCliStopFile, kStopBytes); !stop) {
        return stop;
    }
    if (auto status = cli_write_status_with(env, "disconnect-requested"); !status) {
        return status;
    }
    // The request is answered when the adapter is gone or the other process has ended. A running
    // window deletes the file when it takes the request up; a `connect` process leaves it and ends,
    // so while the file is still there the request counts as not yet taken, even when that process
    // has no adapter to lose. Deleting it earlier would strand such a process connected for good.
    const auto deadline = env.now() + kDisconnectWait;
    while (env.now() < deadline && (env.tun_adapter_present() || env.log_file_exists(kCliStopFile)) &&
           other_instance_running_with(env)) {
        env.sleep(kDisconnectPoll);
    }
    env.remove_leftover_adapters();
    if (auto intent = env.save_intent(false); !intent) {
        return intent;
    }
    env.delete_log_file(kCliStopFile);
    return cli_write_status_with(env, "disconnected");
}

}  // namespace

std::string_view conn_state_debug_name(ConnState state) {
    switch (state) {
    case ConnState::Idle:
        return "Idle";
    case ConnState::Connecting:
        return "Connecting";
    case ConnState::Connected:
        return "Connected";
    case ConnState::Disconnecting:
        return "Disconnecting";
    case ConnState::Failed:
        return "Failed";
    }
    return "Failed";
}

bool is_other_instance(const ProcessImage& process, std::uint32_t own_pid) {
    return process.pid != own_pid && ascii_iequals(process.image, "kelpa-tun.exe");
}

std::string latency_status_text(std::uint64_t elapsed, const std::vector<CliProbeResult>& results) {
    std::string text = "latency ms=" + std::to_string(elapsed);
    for (const CliProbeResult& r : results) {
        // The item word is Chinese whatever the user's language: scripts read one fixed form.
        text += " " + r.name + "=" + (r.ms ? std::to_string(*r.ms / 10) : std::string("超时"));
    }
    return text;
}

bool other_instance_running_with(CliEnv& env) {
    auto list = env.processes();
    if (!list) {
        return false;
    }
    const std::uint32_t own = env.own_process_id();
    return std::any_of(list->begin(), list->end(),
                       [own](const ProcessImage& p) { return is_other_instance(p, own); });
}

Result<> cli_write_status_with(CliEnv& env, std::string_view text) {
    env.log(kInfo, "cli " + std::string(text));
    return env.write_log_file(kCliStatusFile, text);
}

Result<> run_cli_with(CliEnv& env, const std::vector<std::string>& args) {
    if (args.empty()) {
        return fail("cli command missing");
    }
    const std::string& command = args[0];
    if (command == "latency") {
        return cli_latency(env);
    }
    if (command == "connect") {
        return cli_connect(env, args);
    }
    if (command == "import") {
        return cli_import(env, args);
    }
    if (command == "remote") {
        return cli_remote(env);
    }
    if (command == "status") {
        return cli_write_status_with(env, conn_state_debug_name(env.conn_state()));
    }
    if (command == "disconnect") {
        return cli_disconnect(env);
    }
    return fail("unknown cli command: " + command);
}
