#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/spawn.h"
#include "base/texts.h"
#include "net/updater.h"
#include "ui/ids.h"
#include "ui/settings_window.h"

namespace {

ItemPlace place_of(const SettingsLayout& layout, int id) {
    for (const ItemPlace& p : layout.items) {
        if (p.id == id) {
            return p;
        }
    }
    ADD_FAILURE() << "no place for " << id;
    return {};
}

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace

TEST(SettingsWindow, LayoutInBothModes) {
    struct Row {
        int id, x, y, w, h;
    } rule_rows[] = {
        {kIdSetUpdate, 16, 12, 140, 28},    {kIdSetUpdateStatus, 164, 16, 156, 22},
        {kIdSetRuleCount, 16, 52, 200, 22}, {kIdSetManageRules, 230, 48, 90, 28},
        {kIdSetMtu, 16, 88, 304, 28},       {kIdSetRemote, 16, 128, 304, 28},
        {kIdSetTips, 16, 168, 304, 28},     {kIdSetAbout, 16, 208, 304, 28},
        {kIdSetVersion, 16, 252, 180, 22},  {kIdSetClose, 230, 248, 90, 28},
    };
    const SettingsLayout rule = settings_layout(true);
    const SettingsLayout global = settings_layout(false);
    ASSERT_EQ(rule.items.size(), 10u);
    ASSERT_EQ(global.items.size(), 10u);
    EXPECT_TRUE(rule.rule_row_shown);
    EXPECT_FALSE(global.rule_row_shown);
    EXPECT_EQ(rule.client_width, 336);
    EXPECT_EQ(rule.client_height, 292);
    EXPECT_EQ(global.client_width, 336);
    EXPECT_EQ(global.client_height, 252);
    for (const Row& r : rule_rows) {
        EXPECT_EQ(place_of(rule, r.id), (ItemPlace{r.id, r.x, r.y, r.w, r.h}));
        // The top row and the rule row keep their places; everything below moves up 40.
        const bool below = r.id != kIdSetUpdate && r.id != kIdSetUpdateStatus && r.id != kIdSetRuleCount &&
                           r.id != kIdSetManageRules;
        EXPECT_EQ(place_of(global, r.id), (ItemPlace{r.id, r.x, r.y - (below ? 40 : 0), r.w, r.h})) << r.id;
    }
    // Nothing below the rows reaches past the client area, in either mode.
    for (const SettingsLayout* l : {&rule, &global}) {
        for (const ItemPlace& p : l->items) {
            EXPECT_LE(p.x + p.width, l->client_width) << p.id;
            EXPECT_LE(p.y + p.height, l->client_height) << p.id;
        }
    }
}

TEST(SettingsWindow, RuleModeAndRuleCount) {
    EXPECT_TRUE(settings_rule_mode(std::nullopt));  // no model yet: the rule row shows
    EXPECT_TRUE(settings_rule_mode("RULE"));
    EXPECT_FALSE(settings_rule_mode("global"));
    EXPECT_FALSE(settings_rule_mode("rules"));
    Settings s;
    EXPECT_EQ(custom_rule_count(s), 0u);
    s.custom_direct = {"a.com", "b.com", "c.com", "d.com"};
    s.custom_proxy = {"e.com", "f.com", "g.com"};  // a hand-edited file may hold more than five
    EXPECT_EQ(custom_rule_count(s), 7u);
}

#ifdef KELPA_TEST_HOOKS
TEST(SettingsWindow, Texts) {
    struct Case {
        std::uint16_t language;
        std::size_t tips_bytes;
        const char* first_line_end;
        const char* checking;
        const char* in_progress;
        const char* caption;
    } cases[] = {
        {0x0804, 486, "仍可能暴露真实 IP。", "正在检查…", "正在更新中。", "重启以完成更新"},
        {0x0409, 350, "even when Kelpa is connected.", "Checking…", "Update in progress.",
         "Restart to finish update"},
    };
    for (const auto& c : cases) {
        ScopedUiLanguage lang(c.language);
        const std::string tips = tips_text();
        EXPECT_EQ(tips.size(), c.tips_bytes);
        EXPECT_NE(tips.back(), '\n');
        EXPECT_EQ(std::count(tips.begin(), tips.end(), '\n'), 5);
        const std::size_t first = tips.find('\n');
        EXPECT_TRUE(tips.substr(0, first).ends_with(c.first_line_end));
        EXPECT_EQ(tips.substr(first, 2), "\n\n");  // the empty line after the first
        EXPECT_EQ(checking_text(), c.checking);
        EXPECT_EQ(update_in_progress_text(), c.in_progress);
        EXPECT_EQ(restart_caption_text(), c.caption);
    }
}

// Closing the window during a check and opening a new one does not allow a second update thread:
// Update is refused until the first thread has ended, whatever became of its window.
TEST(SettingsWindow, OneUpdateThreadAtATime) {
    (void)take_update_event();
    end_update_run();

    struct Shared {
        std::atomic<int> allowed{0};  // checks let through so far
        std::atomic<bool> window_open{true};
        std::atomic<int> posted{0};
        std::atomic<int> checks{0};
    };
    auto shared = std::make_shared<Shared>();
    auto body = [shared] {
        const Notify notify = [shared] {
            ++shared->posted;
            return shared->window_open.load();
        };
        run_update_thread({[shared] {
                               const int mine = ++shared->checks;
                               while (shared->allowed.load() < mine) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               }
                               return UpdateCheck(std::nullopt);
                           },
                           nullptr},
                          notify);
    };

    EXPECT_EQ(launch_update_thread(body).start, UpdateStart::Started);
    EXPECT_EQ(launch_update_thread(body).start, UpdateStart::InProgress);  // pressed twice
    ASSERT_TRUE(wait_until([&] { return shared->checks.load() == 1; }));
    shared->window_open = false;  // the window closes while the check runs
    EXPECT_TRUE(update_run_active());
    EXPECT_EQ(launch_update_thread(body).start, UpdateStart::InProgress);  // a reopened window
    shared->allowed = 1;
    ASSERT_TRUE(wait_until([] { return !update_run_active(); }));
    EXPECT_EQ(shared->checks.load(), 1);
    EXPECT_EQ(shared->posted.load(), 1);  // its one event, which nobody could be told about

    // Now a new run starts, and the old run's event is gone before it posts its own.
    shared->window_open = true;
    EXPECT_EQ(launch_update_thread(body).start, UpdateStart::Started);
    EXPECT_FALSE(take_update_event());
    ASSERT_TRUE(wait_until([&] { return shared->checks.load() == 2; }));
    shared->allowed = 2;
    ASSERT_TRUE(wait_until([] { return !update_run_active(); }));
    auto event = take_update_event();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<UpdateEvent::UpToDate>(event->value));

    // A thread that cannot be started leaves no run behind.
    {
        ScopedSpawnFailure no_threads;
        const UpdateLaunch launch = launch_update_thread(body);
        EXPECT_EQ(launch.start, UpdateStart::NotStarted);
        EXPECT_FALSE(launch.error.empty());
        EXPECT_FALSE(update_run_active());
    }
    EXPECT_EQ(shared->checks.load(), 2);
    EXPECT_EQ(launch_update_thread([] { end_update_run(); }).start, UpdateStart::Started);
    ASSERT_TRUE(wait_until([] { return !update_run_active(); }));
}
#endif
