#pragma once
// Latency probes: one HTTPS GET of a public generate_204 address through the running core's local
// SOCKS5 inbound, logged in with the node's probe account, which the core's routing pins to that
// node. Timed from before the SOCKS5 connection to the arrival of the answer's head. A batch probes
// many nodes with a bounded pool of detached workers and hands the results back in node order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config.h"

inline constexpr std::chrono::milliseconds kProbeNodeBudget{20000};
inline constexpr std::chrono::milliseconds kProbeRequestLimit{8000};
inline constexpr std::chrono::milliseconds kProbeFallbackPause{1000};
inline constexpr std::size_t kLatencyWorkers = 20;

// Whether the engine says Connected right now (read under the engine lock).
[[nodiscard]] bool engine_connected_for_latency();

// One GET of `target_url` through the SOCKS5 proxy named by `proxy_address`
// ("socks5://user:password@host:port"; the target is resolved on this machine), no redirect
// followed, the body never read. The milliseconds until the answer's head, for a status below 400.
[[nodiscard]] Result<std::uint32_t> probe_get(std::string_view proxy_address,
                                              std::string_view target_url,
                                              std::chrono::milliseconds time_limit);

// What probe_node works with; tests replace the request, the clock and the endpoints.
struct ProbeNodeDeps {
    std::function<Result<std::uint32_t>(const std::string& proxy_address,
                                        const std::string& target_url,
                                        std::chrono::milliseconds time_limit)>
        get;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::string first_url;
    std::string second_url;
};
// probe_get, the steady clock, a real sleep and the two built-in endpoints.
[[nodiscard]] ProbeNodeDeps default_probe_deps();

// The latency of one node of the running core: the first endpoint, and after a failure a short pause
// and the second, all within the node's budget.
[[nodiscard]] Result<std::uint32_t> probe_node(std::string_view name, const ProbeNodeDeps& deps);
[[nodiscard]] Result<std::uint32_t> probe_node(std::string_view name);

struct LatencyResult {
    std::string name;
    bool failed = false;
    std::uint32_t ms = 0;  // when not failed
    Error error;           // when failed

    [[nodiscard]] static LatencyResult of(std::string name, const Result<std::uint32_t>& outcome);
};

// One entry per name, in the order of the names, each taken out of the map; a name without a result
// gets the error "测速线程中断".
[[nodiscard]] std::vector<LatencyResult> collect_latency_results(
    const std::vector<std::string>& names,
    std::map<std::string, Result<std::uint32_t>> results);

using NodeProber = std::function<Result<std::uint32_t>(const std::string& name)>;
using LatencyObserver = std::function<void(const std::string& name, const Result<std::uint32_t>& result)>;
// The batch core: at most kLatencyWorkers detached workers take the names from one shared job
// channel; `on_result` sees each result as it arrives, on the calling thread. Blocks until every
// name has a result or every worker has ended. Workers that cannot be started are done without;
// when none starts, every name gets "测速线程中断".
[[nodiscard]] std::vector<LatencyResult> run_latency_batch(const std::vector<std::string>& names,
                                                           const NodeProber& probe,
                                                           const LatencyObserver& on_result);

// The command line's batch: probe_node over every name, on the caller's thread; no log, no post.
[[nodiscard]] std::vector<LatencyResult> latency_batch(const std::vector<std::string>& names);

// The prober the batches and the window's threads use: probe_node, unless a test replaced it.
[[nodiscard]] NodeProber active_node_prober();

// The texts shown for a result: the milliseconds divided by 10 and rounded down, in decimal, or the
// Timeout word ("超时" / "Timeout" in the language of this moment).
[[nodiscard]] std::string latency_timeout_word();
[[nodiscard]] std::string latency_show_text(std::uint32_t ms);
[[nodiscard]] std::string latency_text(const LatencyResult& r);

#ifdef KELPA_TEST_HOOKS
// Tests only: replaces the engine as the probes see it. The reader is called with whether the state
// is Connected, the probe table and the probe port; an empty reader restores the engine's own state.
using ProbeStateVisitor =
    std::function<void(bool connected, const std::vector<ProbeEntry>& table, std::uint16_t port)>;
using ProbeStateReader = std::function<void(const ProbeStateVisitor& read)>;
void set_probe_state_reader(ProbeStateReader reader);

// Tests only: replaces probe_node in the batches and the window's threads while the object lives.
class ScopedNodeProber {
public:
    explicit ScopedNodeProber(NodeProber prober);
    ~ScopedNodeProber();
    ScopedNodeProber(const ScopedNodeProber&) = delete;
    ScopedNodeProber& operator=(const ScopedNodeProber&) = delete;
};
// Tests only: batch workers that have started and not yet ended.
[[nodiscard]] int live_latency_workers();
#endif
