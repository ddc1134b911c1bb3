/*
 * Runs the connect and disconnect sequences over EnginePorts and keeps their outcome in one record
 * behind a mutex. run_engine_with claims the Connecting state, lets a Connect object work through
 * its steps, and hands the result to the final step, which settles the state. Until the steps
 * succeed, routes and probe accounts live in the attempt itself and an early exit cleans up from
 * there; afterwards the shared record holds them, and the final step or a disconnect takes the
 * routes from it. The generation is compared again between slow steps, so an overtaken attempt
 * stops early.
 */
#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/adapter_id.h"
#include "base/folders.h"
#include "base/log.h"
#include "engine/nodes.h"

std::atomic<std::uint64_t> connect_generation{0};

namespace {

struct Engine {
    std::mutex lock;
    EngineState state;
};

Engine& engine() {
    static Engine e;
    return e;
}

// 62 characters give a limit of 256 - 256 % 62 = 256 - 8 = 248, so each character is reached by
// exactly four byte values: 0, 62, 124 and 186 give 'A'.
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bytes at or above this would favour the first letters of the alphabet.
constexpr unsigned kPasswordByteLimit = 256 - 256 % kPasswordAlphabet.size();
// A source that keeps giving unusable bytes is broken, not unlucky: give up after this many rounds.
constexpr int kPasswordRounds = 8;

// 20 steps of 100 ms make a wait of 2 s in which an overtaken attempt is noticed after about one
// step.
constexpr std::uint32_t kRetryWaitSteps = 20;
constexpr std::uint32_t kRetryWaitStepMs = 100;

// What one connect attempt has made so far, for the clean-up and the record of a success.
struct Attempt {
    std::vector<Ipv4> routes;  // this attempt's exclusion list
    std::uint16_t port = 0;
    std::vector<ProbeEntry> entries;
};

// One object serves one attempt: steps() first, then finish() with its outcome. It keeps
// references, so ports, store and settings must outlive it.
class Connect {
public:
    Connect(EnginePorts& ports, const SubscriptionStore& store, const Settings& settings, std::uint64_t g)
        : p_(ports), store_(store), settings_(settings), g_(g) {}

    // The steps up to the record of a success; an error here goes to the final step.
    Result<> steps() {
        if (stale()) {
            return fail(superseded_error());
        }
        p_.remove_leftover_adapters();
        auto dir = p_.program_dir();
        if (!dir) {
            return fail(std::move(dir.error()));
        }
        const Path library = *dir / "libXray.dll";
        if (!p_.file_present(library)) {
            return fail("缺少 libXray.dll");
        }
        if (!p_.file_present(*dir / "wintun.dll")) {
            return fail("缺少 wintun.dll");
        }
        if (auto loaded = p_.load_core_library(library); !loaded) {
            return loaded;
        }
        // Must precede the core's start, since the core reads its geo files from the asset
        // directory the document is built with.
        p_.apply_staged_geo();

        // With no recorded peers nothing is collected and no route is added. With A and B recorded
        // and B and C found now, the list becomes A, B, C.
        a_.routes = p_.remembered_peers();
        if (!a_.routes.empty()) {
            // The recorded peers stay as recorded; the fresh ones join only this attempt's list. A
            // failed collection leaves the recorded ones alone in the list.
            if (auto fresh = p_.collect_remote_peers()) {
                for (const Ipv4& peer : *fresh) {
                    if (std::find(a_.routes.begin(), a_.routes.end(), peer) == a_.routes.end()) {
                        a_.routes.push_back(peer);
                    }
                }
            }
            // A partly failed add cleans up after itself, so no routes are deleted here.
            if (auto added = p_.add_exclusion_routes(a_.routes); !added) {
                return added;
            }
        }

        auto document = with_routes([&] { return prepare(); });
        if (!document) {
            return fail(std::move(document.error()));
        }
        if (stale()) {
            return superseded_deleting_routes();
        }
        log_line(kInfo,
                 "runXray node=" + selected_ + " mode=" + settings_.mode + " mtu=" + std::to_string(mtu()));

        if (auto started = start_core(*document); !started) {
            return started;
        }
        if (stale()) {
            return superseded_stopping_core();
        }
        // A timeout and an overtaking are undone alike: by now the core runs, so it is stopped
        // before the routes go.
        if (auto seen = wait_tun_adapter_with(p_, g_); !seen) {
            stop_core();
            delete_routes();
            return seen;
        }
        if (stale()) {
            return superseded_stopping_core();
        }
        {
            // Recorded in one lock hold, or a snapshot could pair the new port with the old
            // accounts.
            std::lock_guard lock(engine().lock);
            EngineState& st = engine().state;
            st.routes = a_.routes;
            st.probe_port = a_.port;
            st.probe_table = a_.entries;
        }
        return {};
    }

    // Settles the state under the lock. An overtaken attempt ends Idle, not Failed, since its
    // caller starts over.
    Result<> finish(Result<> outcome) {
        std::unique_lock lock(engine().lock);
        EngineState& st = engine().state;
        if (!outcome) {
            if (is_superseded(outcome.error())) {
                st.state = ConnState::Idle;
                return fail(superseded_error());
            }
            st.state = ConnState::Failed;
            return outcome;
        }
        // A newer request may have come after the last test in steps(). The record already holds
        // this attempt's routes, so they are taken out under the lock, leaving none for a
        // disconnect to delete twice; the lock is dropped before the slow calls.
        if (stale()) {
            std::vector<Ipv4> taken = std::exchange(st.routes, {});
            st.probe_table.clear();
            st.probe_port = 0;
            st.state = ConnState::Idle;
            lock.unlock();
            stop_core();
            p_.delete_exclusion_routes(taken);
            return fail(superseded_error());
        }
        st.state = ConnState::Connected;
        // The lock is still held and is not recursive, so this port must not call conn_state() or
        // engine_snapshot() on this thread.
        p_.start_geo_thread();
        return {};
    }

    [[nodiscard]] bool stale() const { return connect_generation.load() != g_; }

private:
    // The nodes, the probe port and accounts, and the document. Every error here deletes the routes.
    Result<std::string> prepare() {
        auto names = parse_subscription_nodes(store_.raw);
        if (!names) {
            return fail(std::move(names.error()));
        }
        if (names->empty()) {
            return fail("订阅里没有 VLESS 节点");
        }
        // A blank setting means the first node; any other name goes on untrimmed, even if the
        // subscription does not list it.
        selected_ = trim_unicode(settings_.node).empty() ? names->front() : settings_.node;

        auto port = p_.pick_probe_port();
        if (!port) {
            return fail(std::move(port.error()));
        }
        a_.port = *port;

        // Accounts follow node order, so the second node gets user "probe1". One failed password
        // ends the whole attempt.
        for (std::size_t i = 0; i < names->size(); ++i) {
            auto pass = make_probe_password(p_);
            if (!pass) {
                return fail(std::move(pass.error()));
            }
            a_.entries.push_back({(*names)[i], "probe" + std::to_string(i), std::move(*pass)});
        }

        log_line(kInfo, "custom routing direct=" + std::to_string(settings_.custom_direct.size()) +
                            " proxy=" + std::to_string(settings_.custom_proxy.size()));
        CoreConfigInput input;
        input.asset_dir = path_to_utf8(geo_dir());
        input.probe_entries = a_.entries;
        input.custom_direct = settings_.custom_direct;
        input.custom_proxy = settings_.custom_proxy;
        input.probe_port = a_.port;
        input.mtu = mtu();
        input.rule_mode = trimmed_mode_is_rule(settings_.mode);
        return build_core_config(store_.raw, selected_, input);
    }

    // Starts the core; a start refused because of what an earlier run left behind is tried once more
    // after the leftovers are removed.
    Result<> start_core(const std::string& document) {
        auto first = p_.core_run(document);
        if (first) {
            return {};
        }
        p_.remove_leftover_adapters();
        if (stale()) {
            return superseded_deleting_routes();
        }
        if (!core_start_retryable(first.error())) {
            delete_routes();
            return fail(std::move(first.error()).context("Xray 启动失败"));
        }
        for (std::uint32_t i = 0; i < kRetryWaitSteps; ++i) {
            if (stale()) {
                return superseded_deleting_routes();
            }
            p_.sleep_ms(kRetryWaitStepMs);
        }
        p_.remove_leftover_adapters();
        auto second = p_.core_run(document);
        if (!second) {
            delete_routes();
            return fail(std::move(second.error()).context("Xray 启动失败"));
        }
        return {};
    }

    template <typename F>
    auto with_routes(F&& f) -> decltype(f()) {
        auto r = f();
        if (!r) {
            delete_routes();
        }
        return r;
    }

    void delete_routes() { p_.delete_exclusion_routes(a_.routes); }
    void stop_core() {
        p_.core_stop();
        p_.remove_leftover_adapters();
    }
    Result<> superseded_deleting_routes() {
        delete_routes();
        return fail(superseded_error());
    }
    // Routes go last: while the tunnel stands, they keep the remote-desktop peers outside it.
    Result<> superseded_stopping_core() {
        stop_core();
        delete_routes();
        return fail(superseded_error());
    }
    [[nodiscard]] std::uint32_t mtu() const { return settings_.mtu_9000 ? 9000 : 1500; }

    EnginePorts& p_;
    const SubscriptionStore& store_;
    const Settings& settings_;
    const std::uint64_t g_;
    Attempt a_;
    std::string selected_;
};

}  // namespace

ConnState conn_state() {
    std::lock_guard lock(engine().lock);
    return engine().state.state;
}

EngineState engine_snapshot() {
    std::lock_guard lock(engine().lock);
    return engine().state;
}

Error superseded_error() {
    return Error("connect superseded", ErrorKind::Superseded);
}

Result<> run_engine_with(EnginePorts& ports,
                         const SubscriptionStore& store,
                         const Settings& settings,
                         std::uint64_t generation) {
    Connect c(ports, store, settings, generation);
    if (c.stale()) {
        return fail(superseded_error());
    }
    {
        std::lock_guard lock(engine().lock);
        ConnState& s = engine().state.state;
        // Test and claim share one lock hold, so of two simultaneous callers one is turned away.
        // That one returns without finish(), leaving the other's state alone. Idle, Connected and
        // Failed may all start.
        if (s == ConnState::Connecting || s == ConnState::Disconnecting) {
            return fail("正在切换连接状态");
        }
        s = ConnState::Connecting;
    }
    return c.finish(c.steps());
}

void stop_engine_with(EnginePorts& ports, PeerMemory peers) {
    {
        // Set whatever the state was; while it stands, run_engine_with turns new connects away.
        std::lock_guard lock(engine().lock);
        engine().state.state = ConnState::Disconnecting;
    }
    ports.core_stop();
    ports.remove_leftover_adapters();
    std::vector<Ipv4> taken;
    {
        std::lock_guard lock(engine().lock);
        // Taken out rather than copied, so a second stop finds an empty list.
        taken = std::exchange(engine().state.routes, {});
        engine().state.state = ConnState::Idle;
    }
    ports.delete_exclusion_routes(taken);
    if (peers == PeerMemory::Forget) {
        ports.clear_remembered_peers();
    }
    log_line(kInfo, "disconnected");
}

Result<> wait_tun_adapter_with(EnginePorts& ports, std::uint64_t generation) {
    const std::uint64_t start = ports.now_ms();
    // With exact sleeps there are up to 54 looks, at 0, 150 and so on to 7950 ms. The generation
    // is tested first, so an overtaken wait fails even if the adapter has appeared.
    while (ports.now_ms() - start < kAdapterWaitMs) {
        if (connect_generation.load() != generation) {
            return fail(superseded_error());
        }
        if (ports.tun_adapter_present()) {
            return {};
        }
        ports.sleep_ms(kAdapterPollMs);
    }
    return fail("TUN 网卡没有出现");
}

bool is_tun_adapter_name(std::string_view friendly_name) {
    return ascii_iequals(friendly_name, kAdapterName);
}

bool core_start_retryable(const Error& e) {
    // Only the outermost text is searched, so start_core asks before it adds its own context; the
    // marks are lower-case because the text is.
    const std::string text = ascii_lowercase(e.outermost());
    for (std::string_view mark : {"already exists", "not functioning", "already been completed"}) {
        if (text.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Result<std::string> make_probe_password(EnginePorts& ports) {
    std::string pass;
    // A round draws 32 bytes for 16 characters, so one suffices unless more than half are refused;
    // characters already gained carry over to the next round.
    std::array<std::uint8_t, 2 * kProbePasswordLength> bytes{};
    for (int round = 0; round < kPasswordRounds; ++round) {
        if (auto drawn = ports.random_bytes(bytes); !drawn) {
            return fail(std::move(drawn.error()).context("无法生成探测密码"));
        }
        for (std::uint8_t b : bytes) {
            if (b < kPasswordByteLimit) {
                pass.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
                if (pass.size() == kProbePasswordLength) {
                    return pass;
                }
            }
        }
    }
    return fail("无法生成探测密码");
}
