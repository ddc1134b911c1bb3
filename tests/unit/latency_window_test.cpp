// The window's latency threads with a fake prober: their mailboxes, posts, log lines and the end
// event of a batch; the current-node test's generation and state checks and its hint.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "base/texts.h"
#include "engine/latency.h"
#include "engine/latency_window.h"
#include "net_support.h"
#include "ui/latency_jobs.h"
#include "ui/worker_events.h"

#ifdef KELPA_TEST_HOOKS

using namespace std::chrono_literals;

namespace {

WindowHandle fake_window() {
    static int anchor;
    return &anchor;
}

class Connected {
public:
    explicit Connected(bool connected = true) {
        set_probe_state_reader([connected](const ProbeStateVisitor& read) { read(connected, {}, 0); });
    }
    ~Connected() { set_probe_state_reader({}); }
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;
};

std::vector<std::string> lines_of(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Drop the date, the time and the level.
        for (int i = 0; i < 3 && !line.empty(); ++i) {
            line.erase(0, std::min(line.find(' '), line.size() - 1) + 1);
        }
        out.push_back(line);
    }
    return out;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

std::vector<std::string> names(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("节点 " + std::to_string(i));
    }
    return out;
}

WorkerEvent::LatencyDone take_latency_done() {
    auto event = take_worker_event();
    EXPECT_TRUE(event);
    if (!event || !std::holds_alternative<WorkerEvent::LatencyDone>(event->value)) {
        ADD_FAILURE() << "no LatencyDone event";
        return {};
    }
    return std::get<WorkerEvent::LatencyDone>(event->value);
}

void wait_for_workers_to_end() {
    for (int i = 0; i < 500 && live_latency_workers() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(live_latency_workers(), 0);
}

class LatencyWindow : public ::testing::Test {
protected:
    void SetUp() override {
        (void)take_worker_event();
        (void)take_current_latency();
        clear_batch_latencies();
    }
    void TearDown() override { wait_for_workers_to_end(); }

    ScopedLog log_;
    ScopedPostRecorder posts_;
    ScopedUiLanguage english_{0x0409};
};

std::vector<std::pair<WindowHandle, std::optional<std::string>>> g_tips;
// The window's report, with the clock-skew hint recorded instead of started.
CurrentReport report_for(std::uint64_t request, WindowHandle w) {
    CurrentReport r = window_current_report(request, w);
    r.failed = [w](std::string chain) { g_tips.emplace_back(w, std::move(chain)); };
    return r;
}

}  // namespace

TEST_F(LatencyWindow, BatchOfFortyFiveReportsEachNodeOnceAndEndsInNodeOrder) {
    // The first node answers only after ten others were reported; every fifth fails.
    ScopedNodeProber fake([this](const std::string& name) -> Result<std::uint32_t> {
        const int i = std::stoi(name.substr(name.find(' ') + 1));
        for (int wait = 0; i == 0 && posts_.count(kMsgBatchLatency) < 10 && wait < 10000; ++wait) {
            std::this_thread::sleep_for(1ms);
        }
        if (i % 5 == 0) {
            return fail(Error("request timed out after 8000 ms").context("超时"));
        }
        return static_cast<std::uint32_t>(1000 + i);
    });
    latency_batch_thread(names(45), window_batch_report(fake_window()));

    auto queue = take_batch_latencies();
    ASSERT_EQ(queue.size(), 45u);
    std::vector<std::string> expected_texts;
    for (int i = 0; i < 45; ++i) {
        const std::string name = "节点 " + std::to_string(i);
        const std::string text = i % 5 == 0 ? "Timeout" : std::to_string((1000 + i) / 10);
        expected_texts.push_back(text);
        EXPECT_EQ(std::count(queue.begin(), queue.end(), NodeLatency{name, text}), 1) << name;
    }
    // Arrival order, not node order.
    EXPECT_GE(std::find_if(queue.begin(), queue.end(), [](const auto& e) { return e.name == "节点 0"; }) -
                  queue.begin(),
              10);
    EXPECT_EQ(take_latency_done().texts, expected_texts);
    EXPECT_EQ(posts_.count(kMsgBatchLatency), 45u);
    EXPECT_EQ(posts_.count(kMsgWorkerEvent), 1u);
    EXPECT_EQ(posts_.posts().back(), (ScopedPostRecorder::Post{fake_window(), kMsgWorkerEvent}));

    const auto lines = lines_of(log_.text());
    EXPECT_EQ(count_starting(lines, "latency 节点 "), 45u);
    EXPECT_EQ(count_starting(lines, "latency 节点 7 raw_ms=1007 show=100"), 1u);
    EXPECT_EQ(count_starting(lines, "latency 节点 10 timeout 超时: request timed out after 8000 ms"), 1u);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("latency batch nodes=45 ms=")) << lines.back();
}

TEST_F(LatencyWindow, EmptyBatchStillEndsWithAnEvent) {
    std::atomic<int> calls{0};
    ScopedNodeProber fake([&](const std::string&) -> Result<std::uint32_t> {
        ++calls;
        return 1u;
    });
    latency_batch_thread({}, window_batch_report(fake_window()));
    EXPECT_TRUE(take_latency_done().texts.empty());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(take_batch_latencies().empty());
    EXPECT_EQ(posts_.count(kMsgBatchLatency), 0u);
    const auto lines = lines_of(log_.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("latency batch nodes=0 ms=")) << lines[0];
}

TEST_F(LatencyWindow, DisconnectedBatchShowsTheTimeoutWordWithoutARequest) {
    // The real probe: without a connected engine it fails before any request.
    ScopedUiLanguage chinese(0x0804);
    Connected engine(false);
    latency_batch_thread({"a", "b"}, window_batch_report(nullptr));
    EXPECT_EQ(take_latency_done().texts, (std::vector<std::string>{"超时", "超时"}));
    auto queue = take_batch_latencies();
    EXPECT_EQ(queue.size(), 2u);
    const auto lines = lines_of(log_.text());
    EXPECT_EQ(count_starting(lines, "latency a timeout 未连接"), 1u);
    EXPECT_EQ(count_starting(lines, "latency b timeout 未连接"), 1u);
}

TEST_F(LatencyWindow, SpawnedBatchRunsDetached) {
    ScopedNodeProber fake([](const std::string&) -> Result<std::uint32_t> { return 5u; });
    ASSERT_TRUE(spawn_latency_batch_thread({"x"}, fake_window()));
    std::optional<WorkerEvent> event;
    for (int i = 0; i < 500 && !event; ++i) {
        std::this_thread::sleep_for(10ms);
        event = take_worker_event();
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (WorkerEvent{WorkerEvent::LatencyDone{{"0"}}}));
    EXPECT_EQ(take_batch_latencies(), (std::vector<NodeLatency>{{"x", "0"}}));
}

TEST_F(LatencyWindow, CurrentNodeResult) {
    g_tips.clear();
    std::uint32_t answer_ms = 1234;
    bool answer_fails = false;
    ScopedNodeProber fake([&](const std::string&) -> Result<std::uint32_t> {
        if (answer_fails) {
            return fail(Error("tls: certificate verify failed: certificate has expired (x509 error 10)")
                            .context("超时"));
        }
        return answer_ms;
    });
    {
        // Success for the newest request while connected: the slot and WM_APP + 4.
        Connected engine(true);
        const auto request = raise_latency_generation();
        auto_latency_thread("HK", report_for(request, fake_window()));
        EXPECT_EQ(take_current_latency(), (NodeLatency{"HK", "123"}));
        EXPECT_EQ(posts_.count(kMsgCurrentLatency), 1u);
    }
    {
        // A newer request overtook this one: dropped silently.
        Connected engine(true);
        const auto stale = raise_latency_generation();
        (void)raise_latency_generation();
        auto_latency_thread("HK", report_for(stale, fake_window()));
        EXPECT_FALSE(take_current_latency());
    }
    {
        // The tunnel went down meanwhile: dropped.
        Connected engine(false);
        auto_latency_thread("HK", report_for(raise_latency_generation(), fake_window()));
        EXPECT_FALSE(take_current_latency());
    }
    EXPECT_EQ(posts_.count(kMsgCurrentLatency), 1u);
    EXPECT_TRUE(g_tips.empty());
    {
        // A failure leaves the old text alone and hands the whole chain to the hint.
        Connected engine(true);
        answer_fails = true;
        put_current_latency({"HK", "unread"});
        auto_latency_thread("HK", report_for(raise_latency_generation(), fake_window()));
        EXPECT_EQ(take_current_latency(), (NodeLatency{"HK", "unread"}));
        ASSERT_EQ(g_tips.size(), 1u);
        EXPECT_EQ(g_tips[0].first, fake_window());
        EXPECT_EQ(g_tips[0].second,
                  "超时: tls: certificate verify failed: certificate has expired (x509 error 10)");
    }
    EXPECT_EQ(posts_.count(kMsgCurrentLatency), 1u);
    {
        // A newer value replaces an unread one; 5 ms shows 0.
        Connected engine(true);
        answer_fails = false;
        answer_ms = 5;
        put_current_latency({"old", "1"});
        auto_latency_thread("JP", report_for(raise_latency_generation(), nullptr));
        EXPECT_EQ(take_current_latency(), (NodeLatency{"JP", "0"}));
    }

    const auto lines = lines_of(log_.text());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "auto latency HK raw_ms=1234 show=123",
                         "auto latency HK failed 超时: tls: certificate verify failed: certificate has "
                         "expired (x509 error 10)",
                         "auto latency JP raw_ms=5 show=0",
                     }));
}
#endif
