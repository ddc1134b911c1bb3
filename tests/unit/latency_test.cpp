// Latency probes and the batch core with fakes: the node's budget on a virtual clock, the engine's
// probe table, the worker cap and the node order of the results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/builtin.h"
#include "base/texts.h"
#include "engine/latency.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// The engine as the probes see it, for as long as the object lives.
class FakeEngine {
public:
    FakeEngine(bool connected, std::vector<ProbeEntry> table, std::uint16_t port) {
        set_probe_state_reader([=](const ProbeStateVisitor& read) { read(connected, table, port); });
    }
    ~FakeEngine() { set_probe_state_reader({}); }
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;
};

const std::vector<ProbeEntry> kTable = {{"HK 01", "probe0", "pw0"},
                                        {"hk 01", "probe1", "pw1"},
                                        {"JP", "probe2", "p@ss:2"}};

// One request as probe_node asked for it, and what the fake made of it.
struct Call {
    std::string proxy;
    std::string url;
    milliseconds limit;
};

// A virtual clock: the fake requests and the pause move it, nothing really waits.
struct VirtualProbe {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::vector<Call> calls;
    std::vector<milliseconds> sleeps;
    // Per request in order: how long it takes on the clock, and its outcome.
    std::vector<std::pair<milliseconds, Result<std::uint32_t>>> script;

    ProbeNodeDeps deps() {
        ProbeNodeDeps d;
        d.get = [this](const std::string& proxy, const std::string& url, milliseconds limit) {
            calls.push_back({proxy, url, limit});
            auto [took, outcome] = script.at(calls.size() - 1);
            now += took;
            return outcome;
        };
        d.now = [this] { return now; };
        d.sleep = [this](milliseconds d) {
            sleeps.push_back(d);
            now += d;
        };
        d.first_url = "https://first.test/generate_204";
        d.second_url = "https://second.test/generate_204";
        return d;
    }
};

Result<std::uint32_t> timed_out(std::string what) {
    return fail(Error(std::move(what)).context("超时"));
}

std::string error_of(const Result<std::uint32_t>& r) {
    return r ? "ok " + std::to_string(*r) : r.error().full();
}

}  // namespace

TEST(ProbeNode, BudgetOfOneNode) {
    const std::string first = "https://first.test/generate_204";
    const std::string second = "https://second.test/generate_204";
    struct Case {
        const char* what;
        std::vector<std::pair<milliseconds, Result<std::uint32_t>>> script;
        std::vector<std::pair<std::string, milliseconds>> asked;  // url, limit
        std::vector<milliseconds> pauses;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"first answers", {{120ms, 120u}}, {{first, 8000ms}}, {}, "ok 120"},
        {"refused first, second answers: only the second's own time counts",
         {{2ms, timed_out("connection failed")}, {300ms, 300u}},
         {{first, 8000ms}, {second, 8000ms}},
         {1000ms},
         "ok 300"},
        {"both fail: the second's error",
         {{8000ms, timed_out("request timed out after 8000 ms")}, {5ms, timed_out("HTTP status 404")}},
         {{first, 8000ms}, {second, 8000ms}},
         {1000ms},
         "超时: HTTP status 404"},
        {"a slow first leaves the second only the rest of the budget",
         {{15000ms, timed_out("slow")}, {10ms, 10u}},
         {{first, 8000ms}, {second, 4000ms}},
         {1000ms},
         "ok 10"},
        {"the pause eats the last of the budget: the first's error",
         {{19000ms, timed_out("first")}},
         {{first, 8000ms}},
         {1000ms},
         "超时: first"},
        {"the pause is cut to what is left",
         {{19500ms, timed_out("first")}},
         {{first, 8000ms}},
         {500ms},
         "超时: first"},
        {"nothing left after the first: no pause, no second",
         {{21000ms, timed_out("first")}},
         {{first, 8000ms}},
         {},
         "超时: first"},
    };
    FakeEngine engine(true, kTable, 4242);
    for (const auto& c : cases) {
        VirtualProbe v;
        v.script = c.script;
        auto r = probe_node("JP", v.deps());
        EXPECT_EQ(error_of(r), c.result) << c.what;
        ASSERT_EQ(v.calls.size(), c.asked.size()) << c.what;
        for (std::size_t i = 0; i < v.calls.size(); ++i) {
            EXPECT_EQ(v.calls[i].url, c.asked[i].first) << c.what;
            EXPECT_EQ(v.calls[i].limit, c.asked[i].second) << c.what;
            EXPECT_EQ(v.calls[i].proxy, "socks5://probe2:p@ss:2@127.0.0.1:4242") << c.what;
        }
        EXPECT_EQ(v.sleeps, c.pauses) << c.what;
    }
}

TEST(ProbeNode, ReadsTheRunningEnginesTable) {
    VirtualProbe v;
    v.script = {{1ms, 1u}, {1ms, 1u}};
    {
        // The engine itself: this process never connected.
        EXPECT_EQ(error_of(probe_node("HK 01", v.deps())), "未连接");
        EXPECT_FALSE(engine_connected_for_latency());
    }
    {
        FakeEngine engine(false, kTable, 4242);
        EXPECT_EQ(error_of(probe_node("HK 01", v.deps())), "未连接");
    }
    {
        FakeEngine engine(true, kTable, 5353);
        EXPECT_EQ(error_of(probe_node("HK 1", v.deps())), "节点没有探测账号");
        EXPECT_EQ(error_of(probe_node("Jp", v.deps())), "节点没有探测账号");
        EXPECT_TRUE(v.calls.empty());
        // Tags are told apart by exact bytes, so each name logs in with its own account.
        ASSERT_TRUE(probe_node("hk 01", v.deps()));
        ASSERT_TRUE(probe_node("HK 01", v.deps()));
        ASSERT_EQ(v.calls.size(), 2u);
        EXPECT_EQ(v.calls[0].proxy, "socks5://probe1:pw1@127.0.0.1:5353");
        EXPECT_EQ(v.calls[1].proxy, "socks5://probe0:pw0@127.0.0.1:5353");
    }
}

TEST(ProbeNode, EndpointsAreTheBuiltInOnes) {
    const auto deps = default_probe_deps();
    EXPECT_EQ(deps.first_url, builtin_settings().probe_url_first);
    EXPECT_EQ(deps.second_url, builtin_settings().probe_url_second);
    for (const auto& url : {deps.first_url, deps.second_url}) {
        EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/generate_204")) << url;
    }
    EXPECT_NE(deps.first_url, deps.second_url);
}

TEST(ProbeGet, RefusedBeforeAnyRequest) {
    EXPECT_EQ(error_of(probe_get("socks5://u:p@127.0.0.1:1080", "https://127.0.0.1:1/generate_204", 0ms)),
              "超时");
    // Addresses the client cannot use fail with its own text, without the timeout prefix and without
    // quoting the address (which carries the password).
    for (const char* proxy : {"http://u:secret@127.0.0.1:1080", "socks5://u:secret@127.0.0.1",
                              "socks5://u:secret@127.0.0.1:0", "socks5://u:secret@127.0.0.1:70000",
                              "socks5://u:secret@:1080", "socks5://u:secret@127.0.0.1:1080/x", ""}) {
        EXPECT_EQ(error_of(probe_get(proxy, "https://127.0.0.1:1/generate_204", 100ms)),
                  "invalid proxy address")
            << proxy;
    }
}

TEST(LatencyResults, CollectedInNodeOrder) {
    std::map<std::string, Result<std::uint32_t>> got;
    got.emplace("c", 30u);
    got.emplace("a", fail(Error("x").context("超时")));
    got.emplace("stranger", 1u);
    auto list = collect_latency_results({"a", "b", "c"}, std::move(got));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_TRUE(list[0].failed);
    EXPECT_EQ(list[0].error.full(), "超时: x");
    EXPECT_EQ(list[1].name, "b");
    EXPECT_TRUE(list[1].failed);
    EXPECT_EQ(list[1].error.full(), "测速线程中断");
    EXPECT_EQ(list[2].name, "c");
    EXPECT_FALSE(list[2].failed);
    EXPECT_EQ(list[2].ms, 30u);
}

#ifdef KELPA_TEST_HOOKS
namespace {

void wait_for_workers_to_end() {
    for (int i = 0; i < 500 && live_latency_workers() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(live_latency_workers(), 0);
}

std::vector<std::string> node_names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.push_back("node-" + std::to_string(i));
    }
    return names;
}

int index_of(const std::string& name) {
    return std::stoi(name.substr(5));
}

}  // namespace

TEST(LatencyBatch, AtMostTwentyProbesAtOnceAndTwentyReached) {
    std::mutex m;
    std::condition_variable cv;
    int in_flight = 0;
    int most = 0;
    int calls = 0;
    bool open = false;
    NodeProber slow = [&](const std::string& name) -> Result<std::uint32_t> {
        std::unique_lock lock(m);
        ++calls;
        most = std::max(most, ++in_flight);
        cv.notify_all();
        // The first wave holds until the test has seen how many run at once.
        cv.wait_for(lock, 10s, [&] { return open; });
        --in_flight;
        return static_cast<std::uint32_t>(index_of(name));
    };
    std::vector<LatencyResult> results;
    std::thread batch([&] { results = run_latency_batch(node_names(45), slow, {}); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_flight == 20; }));
    }
    // A 21st worker, if there were one, has time to show up here.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(in_flight, 20);
        open = true;
    }
    cv.notify_all();
    batch.join();
    EXPECT_EQ(most, 20);
    EXPECT_EQ(calls, 45);
    ASSERT_EQ(results.size(), 45u);
    for (int i = 0; i < 45; ++i) {
        EXPECT_EQ(results[i].name, "node-" + std::to_string(i));
        EXPECT_FALSE(results[i].failed);
        EXPECT_EQ(results[i].ms, static_cast<std::uint32_t>(i));
    }
    wait_for_workers_to_end();
}

TEST(LatencyBatch, NodeOrderWhateverTheArrivalOrder) {
    // The first node answers only after ten others have arrived, so arrival is not node order.
    std::atomic<int> arrived_count{0};
    NodeProber probe = [&](const std::string& name) -> Result<std::uint32_t> {
        const int i = index_of(name);
        for (int wait = 0; i == 0 && arrived_count.load() < 10 && wait < 10000; ++wait) {
            std::this_thread::sleep_for(1ms);
        }
        if (i % 3 == 0) {
            return fail(Error("request timed out after 8000 ms").context("超时"));
        }
        return static_cast<std::uint32_t>(i * 100);
    };
    std::vector<std::string> arrived;
    auto results = run_latency_batch(node_names(45), probe, [&](const std::string& name, const auto&) {
        arrived.push_back(name);
        ++arrived_count;
    });
    ASSERT_EQ(arrived.size(), 45u);
    EXPECT_GE(std::find(arrived.begin(), arrived.end(), "node-0") - arrived.begin(), 10);
    ASSERT_EQ(results.size(), 45u);
    for (int i = 0; i < 45; ++i) {
        EXPECT_EQ(results[i].name, "node-" + std::to_string(i));
        EXPECT_EQ(results[i].failed, i % 3 == 0);
        if (i % 3 == 0) {
            EXPECT_EQ(results[i].error.full(), "超时: request timed out after 8000 ms");
        } else {
            EXPECT_EQ(results[i].ms, static_cast<std::uint32_t>(i * 100));
        }
    }
    wait_for_workers_to_end();
}

TEST(LatencyBatch, EmptyListStartsNothing) {
    std::atomic<int> calls{0};
    auto results = run_latency_batch({},
                                     [&](const std::string&) -> Result<std::uint32_t> {
                                         ++calls;
                                         return 1u;
                                     },
                                     {});
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(live_latency_workers(), 0);
}

TEST(LatencyBatch, AWorkerThatDiesLeavesItsNodeInterrupted) {
    NodeProber probe = [](const std::string& name) -> Result<std::uint32_t> {
        if (name == "node-1") {
            throw std::bad_alloc();
        }
        return 7u;
    };
    auto results = run_latency_batch(node_names(3), probe, {});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0].failed);
    EXPECT_TRUE(results[1].failed);
    EXPECT_EQ(results[1].error.full(), "测速线程中断");
    EXPECT_FALSE(results[2].failed);
    wait_for_workers_to_end();
}

TEST(LatencyBatch, CommandLineBatchUsesTheProber) {
    ScopedNodeProber fake([](const std::string& name) -> Result<std::uint32_t> {
        return name == "b" ? Result<std::uint32_t>(fail("未连接")) : Result<std::uint32_t>(1234u);
    });
    auto results = latency_batch({"a", "b", "c"});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].ms, 1234u);
    EXPECT_EQ(results[1].error.full(), "未连接");
    EXPECT_EQ(results[2].name, "c");
    wait_for_workers_to_end();
}

TEST(LatencyTexts, ShownTextAndTimeoutWordPerLanguage) {
    struct Case {
        std::uint32_t ms;
        const char* shown;
    } cases[] = {{1234, "123"}, {234, "23"}, {9, "0"}, {5, "0"}, {0, "0"}, {4294967295u, "429496729"}};
    for (const auto& c : cases) {
        EXPECT_EQ(latency_show_text(c.ms), c.shown);
        EXPECT_EQ(latency_text(LatencyResult::of("n", c.ms)), c.shown);
    }
    const auto failed = LatencyResult::of("n", fail("未连接"));
    for (auto [id, word] : {std::pair<std::uint16_t, const char*>{0x0804, "超时"},
                            {0x0404, "超时"},
                            {0x0409, "Timeout"},
                            {0x0411, "Timeout"}}) {
        ScopedUiLanguage lang(id);
        EXPECT_EQ(latency_timeout_word(), word) << std::hex << id;
        EXPECT_EQ(latency_text(failed), word) << std::hex << id;
    }
}
#endif
