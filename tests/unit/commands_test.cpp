// The main window's commands against fake ports: node choice, refresh, Test, Copy, the links, the
// auto-connect toggle, the Settings button, Show / Hide, the mode change and the exit; and the tray's
// portable decisions.
#include <gtest/gtest.h>

#include "base/texts.h"
#include "engine/latency_window.h"
#include "ui/commands.h"
#include "ui/ids.h"
#include "ui/tray.h"
#include "ui/workers.h"
#include "window_ports_fake.h"

#ifdef KELPA_TEST_HOOKS
namespace {

constexpr std::uint16_t kEnglish = 0x0409;
constexpr std::uint16_t kChinese = 0x0804;

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        reset_busy_protocol_for_tests();
        reset_quitting_for_tests();
        set_test_ui_state({"Alpha", "Beta"});
    }
    void TearDown() override {
        ports.join_threads();
        reset_busy_protocol_for_tests();
        reset_quitting_for_tests();
    }
    ScopedUiLanguage language{kEnglish};
    FakeWindowPorts ports;
    WindowHandle window = test_main_window();
};

TEST_F(Commands, NodeChoiceRestartsAConnectOrReconnectsAConnection) {
    struct Row {
        const char* name;
        ConnState state;
        std::string label;
        bool raised;
        bool reconnect_posted;
    };
    const Row rows[] = {
        {"connecting", ConnState::Connecting, "Connecting", true, false},
        // The switch was pressed and the engine has not reached Connecting yet.
        {"label alone", ConnState::Idle, "Connecting", true, false},
        {"connected", ConnState::Connected, "Connected", false, true},
        {"idle", ConnState::Idle, "Disconnected", false, false},
        {"failed", ConnState::Failed, "Failed", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_test_ui_state({"Alpha", "Beta"});
        ports.state = row.state;
        ports.texts[kIdStatus] = row.label;
        ports.posts.clear();
        ports.logs.clear();
        const std::uint64_t before = ports.generation;
        ports.selection = 1;
        main_command_with(ports, window, kIdNodeList);
        EXPECT_EQ(ports.generation, before + (row.raised ? 1 : 0));
        EXPECT_EQ(ports.logged("INFO connect superseded node=Beta"), row.raised);
        EXPECT_EQ(ports.posts,
                  row.reconnect_posted ? std::vector<unsigned>{kMsgReconnect} : std::vector<unsigned>{});
        EXPECT_EQ(ports.settings_saves.back().node, "Beta");
        EXPECT_EQ(lock_ui_state().state->settings.node, "Beta");
        EXPECT_EQ(ports.texts[kIdNodeLine], "Beta \u00B7 Rule");
    }
}

TEST_F(Commands, NodeChoiceThatChangesNothingDoesNothing) {
    ports.state = ConnState::Connected;
    for (std::optional<int> selection :
         {std::optional<int>(0), std::optional<int>(), std::optional<int>(2)}) {
        ports.selection = selection;
        main_command_with(ports, window, kIdNodeList);
    }
    EXPECT_TRUE(ports.settings_saves.empty());
    EXPECT_TRUE(ports.posts.empty());
    EXPECT_EQ(ports.generation, 0u);
}

TEST_F(Commands, TheNodeLineUsesTheGlobalWordInBothLanguages) {
    lock_ui_state().state->settings.mode = "global";
    ports.selection = 1;
    main_command_with(ports, window, kIdNodeList);
    EXPECT_EQ(ports.texts[kIdNodeLine], "Beta \u00B7 Global");
    ScopedUiLanguage chinese(kChinese);
    ports.selection = 0;
    main_command_with(ports, window, kIdNodeList);
    EXPECT_EQ(ports.texts[kIdNodeLine], "Alpha \u00B7 全局");
}

TEST_F(Commands, RefreshUsesTheStoredAddressThenTheSavedOneThenTheDialog) {
    struct Row {
        const char* name;
        bool stored;
        std::string saved;
        std::optional<std::string> imported;
    };
    const Row rows[] = {
        {"stored wins", true, "https://127.0.0.1/sub/OTHER", "https://127.0.0.1/sub/TOKEN"},
        {"saved, trimmed", false, " \u3000https://127.0.0.1/sub/SAVED\t", "https://127.0.0.1/sub/SAVED"},
        {"blank", false, " \t ", std::nullopt},
        {"nothing", false, "", std::nullopt},
    };
    ports.fetch = [](std::string_view address) -> Result<FetchedSubscription> {
        return FetchedSubscription{std::string(address), "{}", ""};
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_test_ui_state({"Alpha"}, row.stored);
        lock_ui_state().state->settings.last_subscription_url = row.saved;
        ports.ui.clear();
        ports.store_saves.clear();
        main_command_with(ports, window, kIdRefresh);
        ports.join_threads();
        if (row.imported) {
            ASSERT_EQ(ports.store_saves.size(), 1u);
            EXPECT_EQ(ports.store_saves[0].url, *row.imported);
            on_worker_event_with(ports, window);
            EXPECT_NE(ports.ui_index("toast Refreshed"), ports.ui.size());
        } else {
            EXPECT_EQ(ports.ui, (std::vector<std::string>{"open import"}));
            EXPECT_FALSE(is_busy());
        }
    }
}

TEST_F(Commands, TestEmptiesTheTextsAndTheQueueBeforeTheBatch) {
    main_command_with(ports, window, kIdTest);
    EXPECT_EQ(ports.ui, (std::vector<std::string>{"box Connect first to test latency"}));
    EXPECT_FALSE(is_busy());

    ports.state = ConnState::Connected;
    lock_ui_state().state->latency = {"12", "Timeout"};
    append_batch_latency({"Alpha", "99"});
    const std::uint64_t generation = raise_latency_generation();
    main_command_with(ports, window, kIdTest);
    EXPECT_TRUE(is_busy());
    EXPECT_FALSE(is_switching());
    EXPECT_EQ(ports.texts[kIdStatus], "Testing");
    EXPECT_TRUE(latency_generation_is(generation + 1));
    EXPECT_EQ(lock_ui_state().state->latency, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(take_batch_latencies().empty());
    ASSERT_EQ(ports.batches.size(), 1u);
    EXPECT_EQ(ports.batches[0], (std::vector<std::string>{"Alpha", "Beta"}));
    // The node list stays disabled during a test.
    EXPECT_FALSE(ports.enabled[kIdNodeList]);

    // A second press while it runs starts nothing.
    main_command_with(ports, window, kIdTest);
    EXPECT_EQ(ports.batches.size(), 1u);
}

TEST_F(Commands, CopyReportsEachOutcome) {
    struct Row {
        std::string mac;
        bool clipboard;
        std::vector<std::string> ui;
    };
    const Row rows[] = {
        {"0a:1b:2c:3d:4e:5f", true, {"clipboard 0a:1b:2c:3d:4e:5f", "toast Copied"}},
        {"0a:1b:2c:3d:4e:5f", false, {"clipboard 0a:1b:2c:3d:4e:5f", "box Could not copy to the clipboard."}},
        {"", true, {"box Could not read a MAC address."}},
    };
    for (const Row& row : rows) {
        ports.ui.clear();
        ports.mac = row.mac;
        ports.clipboard_works = row.clipboard;
        main_command_with(ports, window, kIdCopyMac);
        EXPECT_EQ(ports.ui, row.ui);
    }
}

TEST_F(Commands, LinksOpenTheBuiltInAddresses) {
    main_command_with(ports, window, kIdLinkWhatsApp);
    main_command_with(ports, window, kIdLinkGoogle);
    EXPECT_TRUE(ports.ui.empty());
    ports.browser_works = false;
    main_command_with(ports, window, kIdLinkGoogle);
    EXPECT_EQ(ports.ui, (std::vector<std::string>{"box Could not open the browser"}));
    ASSERT_EQ(ports.urls.size(), 3u);
    EXPECT_EQ(ports.urls[0], messaging_link_address());
    EXPECT_TRUE(ports.urls[0].starts_with("https://"));
    EXPECT_EQ(ports.urls[1].rfind("/ncr"), ports.urls[1].size() - 4);
    EXPECT_TRUE(ports.urls[1].starts_with("https://"));
}

TEST_F(Commands, AutoConnectToggleFlipsAndSaves) {
    main_command_with(ports, window, kIdAutoConnect);
    EXPECT_FALSE(lock_ui_state().state->settings.auto_connect_on_launch);
    main_command_with(ports, window, kIdAutoConnect);
    ASSERT_EQ(ports.settings_saves.size(), 2u);
    EXPECT_FALSE(ports.settings_saves[0].auto_connect_on_launch);
    EXPECT_TRUE(ports.settings_saves[1].auto_connect_on_launch);
    EXPECT_EQ(ports.ui.back(), "repaint 1015");
}

TEST_F(Commands, SettingsButtonBringsAnOpenWindowForwardFirst) {
    main_command_with(ports, window, kIdSettings);
    ports.open_dialogs[OpenDialog::Import] = true;
    main_command_with(ports, window, kIdSettings);
    ports.open_dialogs[OpenDialog::Settings] = true;
    main_command_with(ports, window, kIdSettings);
    EXPECT_EQ(ports.ui, (std::vector<std::string>{"open settings", "front import", "front settings"}));
}

TEST_F(Commands, ShowHideTogglesAndFocusesOnShow) {
    main_command_with(ports, window, kIdTrayShowHide);
    main_command_with(ports, window, kIdTrayShowHide);
    EXPECT_EQ(ports.ui, (std::vector<std::string>{"hide", "show", "focus"}));
}

TEST_F(Commands, ConnectSwitchActsByTheEngineState) {
    struct Row {
        ConnState state;
        const char* status;
    };
    for (const Row& row : {Row{ConnState::Idle, "Connecting"}, Row{ConnState::Failed, "Connecting"},
                           Row{ConnState::Connected, "Disconnecting"}, Row{ConnState::Connecting, ""},
                           Row{ConnState::Disconnecting, ""}}) {
        reset_busy_protocol_for_tests();
        ports.texts[kIdStatus] = "";
        ports.state = row.state;
        main_command_with(ports, window, kIdConnect);
        EXPECT_EQ(ports.texts[kIdStatus], row.status);
        EXPECT_EQ(is_switching(), std::string_view(row.status) != "");
        ports.join_threads();
    }
    // Ids without an action do nothing.
    ports.ui.clear();
    for (int id : {kIdModeSwitch, kIdStatus, kIdToast, kIdMacPill, 0, 4003}) {
        main_command_with(ports, window, id);
    }
    EXPECT_TRUE(ports.ui.empty());
}

TEST_F(Commands, SetModeSavesOnlyAChangeAndReconnectsOnlyAConnection) {
    struct Row {
        const char* name;
        std::string stored;
        bool global;
        ConnState state;
        bool saved;
        bool reconnect;
    };
    const Row rows[] = {
        {"same, other case", "RULE", false, ConnState::Connected, false, false},
        {"same global", "Global", true, ConnState::Connected, false, false},
        {"to global while connected", "rule", true, ConnState::Connected, true, true},
        {"to rule while connecting", "global", false, ConnState::Connecting, true, false},
        {"from a blank-padded rule", "rule ", false, ConnState::Idle, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ports.join_threads();
        reset_busy_protocol_for_tests();
        lock_ui_state().state->settings.mode = row.stored;
        ports.state = row.state;
        ports.settings_saves.clear();
        ports.ui.clear();
        const std::size_t spawned = ports.spawned.size();
        const std::uint64_t generation = ports.generation;
        set_mode_with(ports, window, row.global);
        EXPECT_EQ(ports.settings_saves.size(), row.saved ? 1u : 0u);
        if (row.saved) {
            EXPECT_EQ(ports.settings_saves[0].mode, row.global ? "global" : "rule");
            EXPECT_EQ(ports.ui.front(), "refresh");
        }
        EXPECT_EQ(ports.spawned.size(), spawned + (row.reconnect ? 1 : 0));
        EXPECT_EQ(ports.generation, generation);
    }
}

TEST_F(Commands, IsRuleModeAcceptsOnlyTheFourLettersInAnyCase) {
    struct Row {
        std::string mode;
        bool rule;
    };
    for (const Row& row : {Row{"rule", true}, Row{"Rule", true}, Row{"RULE", true}, Row{"rule ", false},
                           Row{" rule", false}, Row{"global", false}, Row{"", false}, Row{"rules", false}}) {
        lock_ui_state().state->settings.mode = row.mode;
        EXPECT_EQ(is_rule_mode(), row.rule) << row.mode;
    }
    lock_ui_state().state.reset();
    EXPECT_TRUE(is_rule_mode());
}

TEST_F(Commands, UpdateTestButtonNeedsConnectedAndIdle) {
    for (ConnState state :
         {ConnState::Idle, ConnState::Connecting, ConnState::Connected, ConnState::Failed}) {
        ports.state = state;
        update_test_button_with(ports, window);
        EXPECT_EQ(ports.enabled[kIdTest], state == ConnState::Connected);
    }
    ASSERT_TRUE(begin_busy_with(ports, window, "Importing"));
    update_test_button_with(ports, window);
    EXPECT_FALSE(ports.enabled[kIdTest]);
}

TEST_F(Commands, ExitRunsItsStepsInOrder) {
    ports.state = ConnState::Connected;
    ports.intent = true;
    EXPECT_FALSE(is_quitting());
    main_command_with(ports, window, kIdTrayExit);
    EXPECT_TRUE(is_quitting());
    EXPECT_EQ(ports.ui, (std::vector<std::string>{"clear intent", "tray remove", "destroy"}));
    EXPECT_EQ(ports.engine_stops(), (std::vector<PeerMemory>{PeerMemory::Forget}));
    EXPECT_FALSE(ports.intent);
}

TEST(Tray, TipIsTheNameAndVersionCutToTheBuffer) {
    EXPECT_EQ(tray_tip_text(), "Kelpa TUN 5.0.1");
    const auto tip = tray_tip_units(u"Kelpa TUN 5.0.1");
    EXPECT_EQ(std::u16string(tip.data()), u"Kelpa TUN 5.0.1");
    const std::u16string long_text(200, u'x');
    const auto cut = tray_tip_units(long_text);
    EXPECT_EQ(std::u16string(cut.data()), long_text.substr(0, 127));
    EXPECT_EQ(cut[127], u'\0');
}

TEST(Tray, OnlyButtonUpMessagesAct) {
    EXPECT_EQ(tray_action(0x0202), TrayAction::ToggleWindow);  // WM_LBUTTONUP
    EXPECT_EQ(tray_action(0x0205), TrayAction::Menu);          // WM_RBUTTONUP
    for (unsigned message : {0x0200u, 0x0201u, 0x0203u, 0x0204u, 0x0206u, 0x0400u}) {
        EXPECT_EQ(tray_action(message), TrayAction::None) << message;
    }
}

TEST(Tray, MenuTextsInBothLanguages) {
    {
        ScopedUiLanguage english(kEnglish);
        EXPECT_EQ(tray_show_hide_text(), "Show / Hide");
        EXPECT_EQ(tray_exit_text(), "Exit");
    }
    ScopedUiLanguage chinese(kChinese);
    EXPECT_EQ(tray_show_hide_text(), "显示 / 隐藏");
    EXPECT_EQ(tray_exit_text(), "退出");
}

}  // namespace
#endif
