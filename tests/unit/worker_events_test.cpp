// The worker event slot, the post behind it and the latency generation.
#include <gtest/gtest.h>

#include "ui/worker_events.h"

#ifdef KELPA_TEST_HOOKS
namespace {
// The address of a static gives a handle that is non-null and the same on each call, so the
// recorded posts can be compared with it. No real window stands behind it.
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
    // Both posts are recorded though just one event survives. The message carries no event, it
    // only tells the window to look in the slot, so two messages may follow one stored event.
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
    // The null window makes the post fail, yet the event has to stay in the slot for whoever takes
    // it next.
    post_worker_event(nullptr, WorkerEvent{WorkerEvent::LatencyDone{{"12", "Timeout"}}});
    EXPECT_EQ(posts.count(kMsgWorkerEvent), 1u);
    EXPECT_FALSE(post_app_message(nullptr, kMsgWorkerEvent));
    auto got = take_worker_event();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<WorkerEvent::LatencyDone>(got->value));
    EXPECT_EQ(std::get<WorkerEvent::LatencyDone>(got->value).texts,
              (std::vector<std::string>{"12", "Timeout"}));
}

#endif

TEST(WorkerEvents, NoWindowNoPost) {
    EXPECT_FALSE(post_app_message(nullptr, kMsgBatchLatency));
}

TEST(LatencyGeneration, OnlyTheNewestRequestHoldsIt) {
    const std::uint64_t first = raise_latency_generation();
    EXPECT_TRUE(latency_generation_is(first));
    const std::uint64_t second = raise_latency_generation();
    // The counter outlives a single test, so the check is relative to the first value and not to a
    // fixed number.
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(latency_generation_is(first));
    EXPECT_TRUE(latency_generation_is(second));
}
