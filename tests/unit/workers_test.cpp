// The worker mailboxes: the one-value event slot, the latency generation and the hint starter.
#include <gtest/gtest.h>

#include "ui/workers.h"

#ifdef KELPA_TEST_HOOKS
namespace {
WindowHandle fake_window() {
    static int anchor;
    return &anchor;
}
}  // namespace

TEST(WorkerEvents, NewerEventReplacesAnUnreadOne) {
    ScopedPostRecorder posts;
    (void)take_worker_event();
    post_worker_event(fake_window(), WorkerEvent{WorkerEvent::Connected{}});
    post_worker_event(fake_window(), WorkerEvent{WorkerEvent::Failed{"连接失败：x", "x: y"}});
    EXPECT_EQ(posts.posts(), (std::vector<ScopedPostRecorder::Post>{{fake_window(), kWmApp + 2},
                                                                    {fake_window(), kWmApp + 2}}));
    auto got = take_worker_event();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (WorkerEvent{WorkerEvent::Failed{"连接失败：x", "x: y"}}));
    // The second message of the pair finds the slot empty.
    EXPECT_FALSE(take_worker_event());
}

TEST(WorkerEvents, AFailedPostKeepsTheEvent) {
    ScopedPostRecorder posts;
    (void)take_worker_event();
    post_worker_event(nullptr, WorkerEvent{WorkerEvent::LatencyDone{{"12", "Timeout"}}});
    EXPECT_EQ(posts.count(kMsgWorkerEvent), 1u);
    EXPECT_FALSE(post_app_message(nullptr, kMsgWorkerEvent));
    auto got = take_worker_event();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<WorkerEvent::LatencyDone>(got->value));
    EXPECT_EQ(std::get<WorkerEvent::LatencyDone>(got->value).texts,
              (std::vector<std::string>{"12", "Timeout"}));
}

TEST(WorkerEvents, VariantsInTheirOrder) {
    // The window and the tests of later features rely on this order.
    EXPECT_EQ(WorkerEvent{WorkerEvent::Disconnected{}}.value.index(), 0u);
    EXPECT_EQ(WorkerEvent{WorkerEvent::Connected{}}.value.index(), 1u);
    EXPECT_EQ(WorkerEvent{WorkerEvent::Imported{}}.value.index(), 2u);
    EXPECT_EQ(WorkerEvent{WorkerEvent::LatencyDone{}}.value.index(), 3u);
    EXPECT_EQ(WorkerEvent{WorkerEvent::Failed{}}.value.index(), 4u);
}
#endif

TEST(WorkerEvents, NoWindowNoPost) {
    EXPECT_FALSE(post_app_message(nullptr, kMsgBatchLatency));
}

TEST(LatencyGeneration, OnlyTheNewestRequestHoldsIt) {
    const std::uint64_t first = raise_latency_generation();
    EXPECT_TRUE(latency_generation_is(first));
    const std::uint64_t second = raise_latency_generation();
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(latency_generation_is(first));
    EXPECT_TRUE(latency_generation_is(second));
}

namespace {
std::vector<std::pair<WindowHandle, std::optional<std::string>>> g_tips;
void record_tip(WindowHandle w, std::optional<std::string> text) {
    g_tips.emplace_back(w, std::move(text));
}
}  // namespace

TEST(TimeTip, StartedThroughTheInstalledSpawner) {
    g_tips.clear();
    set_time_tip_spawner(nullptr);
    start_time_tip(nullptr, "ignored");
    EXPECT_TRUE(g_tips.empty());
    set_time_tip_spawner(&record_tip);
    int w = 0;
    start_time_tip(&w, "超时: tls: certificate has expired");
    start_time_tip(&w, std::nullopt);
    set_time_tip_spawner(nullptr);
    ASSERT_EQ(g_tips.size(), 2u);
    EXPECT_EQ(g_tips[0].first, &w);
    EXPECT_EQ(g_tips[0].second, "超时: tls: certificate has expired");
    EXPECT_FALSE(g_tips[1].second);
}
