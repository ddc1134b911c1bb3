#include "engine/latency.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/builtin.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/texts.h"
#include "engine/engine.h"
#include "net/http.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::atomic<int> g_live_workers{0};

#ifdef KELPA_TEST_HOOKS
std::mutex g_prober_mutex;
std::optional<NodeProber> g_prober_override;

std::mutex g_reader_mutex;
std::shared_ptr<const ProbeStateReader> g_reader;

std::shared_ptr<const ProbeStateReader> test_reader() {
    std::lock_guard lock(g_reader_mutex);
    return g_reader;
}
#endif

// The engine lock is held only while the engine copies its record, never across a request.
template <typename Visit>
void read_probe_state(const Visit& read) {
#ifdef KELPA_TEST_HOOKS
    if (auto reader = test_reader()) {
        (*reader)(read);
        return;
    }
#endif
    const EngineState s = engine_snapshot();
    read(s.state == ConnState::Connected, s.probe_table, s.probe_port);
}

// The proxy address is parsed here rather than by curl so that the account reaches the proxy
// exactly as the engine made it. Errors never quote the address: it carries the probe password.
Result<Socks5Proxy> parse_proxy_address(std::string_view text) {
    auto invalid = [] { return fail("invalid proxy address"); };
    Socks5Proxy proxy;
    if (starts_with_ascii_nocase(text, "socks5://")) {
        text.remove_prefix(9);
    } else if (starts_with_ascii_nocase(text, "socks5h://")) {
        text.remove_prefix(10);
        proxy.resolve_at_proxy = true;
    } else {
        return invalid();
    }
    // The password may hold an "@"; the host part never does.
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view account = text.substr(0, at);
        const auto colon = account.find(':');
        proxy.user = std::string(account.substr(0, colon));
        if (colon != std::string_view::npos) {
            proxy.password = std::string(account.substr(colon + 1));
        }
        text.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return invalid();
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return invalid();
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto number = parse_u32(port);
    if (host.empty() || host.find_first_of("/?#@[] ") != std::string_view::npos || !number || *number == 0 ||
        *number > 65535) {
        return invalid();
    }
    proxy.host = std::string(host);
    proxy.port = static_cast<std::uint16_t>(*number);
    return proxy;
}

std::uint32_t whole_milliseconds(steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<long long>(ms, 0, UINT32_MAX));
}

// One job receiver shared by every worker and one result channel back to the batch. Workers hold it
// by shared pointer, so it outlives the batch's own frame for as long as any worker still runs.
struct BatchChannel {
    explicit BatchChannel(NodeProber p) : probe(std::move(p)) {}

    const NodeProber probe;

    std::mutex jobs_mutex;
    std::deque<std::string> jobs;  // filled and closed before the first worker starts

    std::mutex results_mutex;
    std::condition_variable results_ready;
    std::deque<std::pair<std::string, Result<std::uint32_t>>> results;
    int senders = 0;             // workers that have not ended yet
    bool receiver_alive = true;  // false once the batch stopped listening
};

class LiveWorker {
public:
    LiveWorker() { ++g_live_workers; }
    ~LiveWorker() { --g_live_workers; }
    LiveWorker(const LiveWorker&) = delete;
    LiveWorker& operator=(const LiveWorker&) = delete;
};

void latency_worker_thread(const std::shared_ptr<BatchChannel>& channel) {
    LiveWorker live;
    try {
        for (;;) {
            std::string name;
            {
                std::lock_guard lock(channel->jobs_mutex);
                if (channel->jobs.empty()) {
                    break;  // closed and empty
                }
                name = std::move(channel->jobs.front());
                channel->jobs.pop_front();
            }
            Result<std::uint32_t> result = channel->probe(name);
            {
                std::lock_guard lock(channel->results_mutex);
                if (!channel->receiver_alive) {
                    break;
                }
                channel->results.emplace_back(std::move(name), std::move(result));
            }
            channel->results_ready.notify_one();
        }
    } catch (...) {
        // Out of memory in a probe: this worker ends, its node goes without a result.
    }
    {
        std::lock_guard lock(channel->results_mutex);
        --channel->senders;
    }
    channel->results_ready.notify_one();
}

// Tells the workers that nobody listens any more, also when the observer threw.
class ReceiverGuard {
public:
    explicit ReceiverGuard(BatchChannel& c) : c_(c) {}
    ~ReceiverGuard() {
        std::lock_guard lock(c_.results_mutex);
        c_.receiver_alive = false;
    }
    ReceiverGuard(const ReceiverGuard&) = delete;
    ReceiverGuard& operator=(const ReceiverGuard&) = delete;

private:
    BatchChannel& c_;
};

}  // namespace

bool engine_connected_for_latency() {
#ifdef KELPA_TEST_HOOKS
    if (auto reader = test_reader()) {
        bool connected = false;
        (*reader)([&](bool c, const std::vector<ProbeEntry>&, std::uint16_t) { connected = c; });
        return connected;
    }
#endif
    return conn_state() == ConnState::Connected;
}

Result<std::uint32_t> probe_get(std::string_view proxy_address,
                                std::string_view target_url,
                                std::chrono::milliseconds time_limit) {
    if (time_limit <= milliseconds(0)) {
        return fail("超时");
    }
    auto proxy = parse_proxy_address(proxy_address);
    if (!proxy) {
        return fail(std::move(proxy.error()));
    }
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = std::string(target_url);
    request.time_limit = time_limit;
    request.max_redirects = 0;
    request.proxy = std::move(*proxy);

    std::optional<steady_clock::duration> head_after;
    int status = 0;
    steady_clock::time_point start;
    HttpHandlers handlers;
    // The measurement ends with the head; stopping there also spares reading any body.
    handlers.on_head = [&](const HttpHead& head) -> Result<> {
        head_after = steady_clock::now() - start;
        status = head.status;
        return fail("head received");
    };
    // What every probe shares is made before any clock starts: otherwise the first wave of a batch
    // would wait for it with its clocks running and read slower than the nodes after it.
    if (auto init = http_global_init(); !init) {
        return fail(std::move(init.error()).context("超时"));
    }
    http_prepare_tls();
    start = steady_clock::now();
    auto done = http_stream(request, handlers);
    if (head_after) {
        if (status >= 400) {
            return fail(Error(http_status_error_text(status)).context("超时"));
        }
        return whole_milliseconds(*head_after);
    }
    if (!done) {
        return fail(std::move(done.error()).context("超时"));
    }
    return fail(Error("the server closed the connection without an answer").context("超时"));
}

ProbeNodeDeps default_probe_deps() {
    ProbeNodeDeps deps;
    deps.get = [](const std::string& proxy, const std::string& target, milliseconds limit) {
        return probe_get(proxy, target, limit);
    };
    deps.now = [] { return steady_clock::now(); };
    deps.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
    deps.first_url = builtin_settings().probe_url_first;
    deps.second_url = builtin_settings().probe_url_second;
    return deps;
}

Result<std::uint32_t> probe_node(std::string_view name, const ProbeNodeDeps& deps) {
    bool connected = false;
    std::optional<ProbeEntry> entry;
    std::uint16_t port = 0;
    read_probe_state([&](bool c, const std::vector<ProbeEntry>& table, std::uint16_t p) {
        connected = c;
        if (!c) {
            return;
        }
        for (const auto& e : table) {
            if (e.tag == name) {
                entry = e;
                break;
            }
        }
        port = p;
    });
    if (!connected) {
        return fail("未连接");
    }
    if (!entry) {
        return fail("节点没有探测账号");
    }
    const std::string proxy =
        "socks5://" + entry->user + ":" + entry->pass + "@127.0.0.1:" + std::to_string(port);

    const auto deadline = deps.now() + kProbeNodeBudget;
    auto time_left = [&] {
        return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - deps.now()));
    };
    auto first = deps.get(proxy, deps.first_url, std::min(time_left(), kProbeRequestLimit));
    if (first) {
        return first;
    }
    if (const auto left = time_left(); left > milliseconds(0)) {
        deps.sleep(std::min(left, kProbeFallbackPause));
    }
    if (const auto left = time_left(); left > milliseconds(0)) {
        return deps.get(proxy, deps.second_url, std::min(left, kProbeRequestLimit));
    }
    return first;
}

Result<std::uint32_t> probe_node(std::string_view name) {
    return probe_node(name, default_probe_deps());
}

LatencyResult LatencyResult::of(std::string name, const Result<std::uint32_t>& outcome) {
    LatencyResult r;
    r.name = std::move(name);
    if (outcome) {
        r.ms = *outcome;
    } else {
        r.failed = true;
        r.error = outcome.error();
    }
    return r;
}

std::vector<LatencyResult> collect_latency_results(const std::vector<std::string>& names,
                                                   std::map<std::string, Result<std::uint32_t>> results) {
    std::vector<LatencyResult> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        if (auto node = results.extract(name)) {
            out.push_back(LatencyResult::of(name, node.mapped()));
        } else {
            out.push_back(LatencyResult::of(name, fail("测速线程中断")));
        }
    }
    return out;
}

constexpr auto kWorkerStagger = std::chrono::milliseconds(10);

std::vector<LatencyResult> run_latency_batch(const std::vector<std::string>& names,
                                             const NodeProber& probe,
                                             const LatencyObserver& on_result) {
    if (names.empty()) {
        return {};
    }
    auto channel = std::make_shared<BatchChannel>(probe);
    channel->jobs.assign(names.begin(), names.end());

    const std::size_t wanted = std::min(names.size(), kLatencyWorkers);
    for (std::size_t i = 0; i < wanted; ++i) {
        // Workers started in one instant would keep every step of their probes in lockstep (connect,
        // handshake, answer all at once), and each would measure the others' work as well; later
        // probes start as earlier ones end, apart. A few milliseconds between the first ones do the
        // same for them.
        if (i > 0) {
            std::this_thread::sleep_for(kWorkerStagger);
        }
        {
            std::lock_guard lock(channel->results_mutex);
            ++channel->senders;
        }
        if (!spawn_detached("latency worker", [channel] { latency_worker_thread(channel); })) {
            // No thread to be had: the workers that run take the remaining names.
            std::lock_guard lock(channel->results_mutex);
            --channel->senders;
            break;
        }
    }

    std::map<std::string, Result<std::uint32_t>> received;
    {
        ReceiverGuard guard(*channel);
        for (std::size_t count = 0; count < names.size(); ++count) {
            std::unique_lock lock(channel->results_mutex);
            channel->results_ready.wait(lock,
                                        [&] { return !channel->results.empty() || channel->senders == 0; });
            if (channel->results.empty()) {
                break;  // every worker has ended
            }
            auto [name, result] = std::move(channel->results.front());
            channel->results.pop_front();
            lock.unlock();
            if (on_result) {
                on_result(name, result);
            }
            received.emplace(std::move(name), std::move(result));
        }
    }
    return collect_latency_results(names, std::move(received));
}

NodeProber active_node_prober() {
#ifdef KELPA_TEST_HOOKS
    {
        std::lock_guard lock(g_prober_mutex);
        if (g_prober_override) {
            return *g_prober_override;
        }
    }
#endif
    return [](const std::string& name) { return probe_node(name); };
}

std::vector<LatencyResult> latency_batch(const std::vector<std::string>& names) {
    return run_latency_batch(names, active_node_prober(), {});
}

std::string latency_timeout_word() {
    return localized("超时", "Timeout");
}

std::string latency_show_text(std::uint32_t ms) {
    return std::to_string(ms / 10);
}

std::string latency_text(const LatencyResult& r) {
    return r.failed ? latency_timeout_word() : latency_show_text(r.ms);
}

#ifdef KELPA_TEST_HOOKS
void set_probe_state_reader(ProbeStateReader reader) {
    std::shared_ptr<const ProbeStateReader> shared;
    if (reader) {
        shared = std::make_shared<const ProbeStateReader>(std::move(reader));
    }
    std::lock_guard lock(g_reader_mutex);
    g_reader = std::move(shared);
}

ScopedNodeProber::ScopedNodeProber(NodeProber prober) {
    std::lock_guard lock(g_prober_mutex);
    g_prober_override = std::move(prober);
}

ScopedNodeProber::~ScopedNodeProber() {
    std::lock_guard lock(g_prober_mutex);
    g_prober_override.reset();
}

int live_latency_workers() {
    return g_live_workers.load();
}
#endif
