// The busy protocol against fake ports: connects overtaken by a node choice, imports that cancel a
// connect (the connect ending before and after the import gave up on it), the mailbox answers, the
// adapter watch, cli-stop, which stops keep the remote-desktop peers, and workers that cannot start.
#include <gtest/gtest.h>

#include "base/texts.h"
#include "ui/commands.h"
#include "ui/ids.h"
#include "ui/workers.h"
#include "window_ports_fake.h"

#ifdef KELPA_TEST_HOOKS
namespace {

constexpr std::uint16_t kEnglish = 0x0409;
constexpr std::uint16_t kChinese = 0x0804;

// Fixture for the busy protocol: worker functions run against the fake ports, and the test thread
// plays the window by calling on_worker_event_with itself. Until that call an event just waits in
// its slot, which lets a test look at the state between a worker's end and the window's reaction.
class Workers : public ::testing::Test {
protected:
    void SetUp() override {
        // The busy state, the quitting flag and the UI state live outside the fixture object, so
        // without these resets one test would start with what the last one left behind.
        reset_busy_protocol_for_tests();
        reset_quitting_for_tests();
        set_test_ui_state({"Alpha", "Beta"});
    }
    void TearDown() override {
        // Workers use the ports and the shared protocol state, so they have to end before the
        // state is reset and before the ports member is destroyed.
        ports.join_threads();
        reset_busy_protocol_for_tests();
    }

    template <class T>
    static bool is(const WorkerEvent& e) {
        return std::holds_alternative<T>(e.value);
    }

    // Declared ahead of the ports, so the English texts are in force before the fake is built and
    // stay until after it is gone. The expected strings in the tests depend on it.
    ScopedUiLanguage language{kEnglish};
    FakeWindowPorts ports;
    WindowHandle window = test_main_window();
};

// Builds one outbound as JSON text. Tag and address are pasted in without escaping, so callers
// must pass strings that hold no quotes or backslashes.
std::string vless_node(const std::string& tag, const std::string& address) {
    return R"({"protocol":"vless","tag":")" + tag + R"(","settings":{"vnext":[{"address":")" + address +
           R"(","port":443,"users":[{"id":"0f6a1f3e-8c1e-4c55-9f0e-2d1f3a4b5c6d","encryption":"none"}]}]},)"
           R"("streamSettings":{"network":"tcp"}})";
}

// What a successful download hands to the import: the address, the config text and the expiry
// date. The order of the outbounds matters, as later checks expect the first tag, Gamma, to become
// the chosen node.
FetchedSubscription two_nodes() {
    return {"https://127.0.0.1/sub/NEW",
            R"({"outbounds":[)" + vless_node("Gamma", "a.example") + "," + vless_node("Delta", "b.example") +
                "]}",
            "2030-01-01"};
}

TEST_F(Workers, BeginBusyRefusesASecondOperationAndTheConnectingWordFreesThreeControls) {
    ASSERT_TRUE(begin_busy_with(ports, window, "Connecting"));
    EXPECT_TRUE(is_busy());
    EXPECT_EQ(ports.texts[kIdStatus], "Connecting");
    // These three stay usable during a connect because each of them can overtake or cancel it; the
    // controls in the next loop would start something that has to wait.
    for (int id : {kIdNodeList, kIdImport, kIdRefresh}) {
        EXPECT_TRUE(ports.enabled[id]) << id;
    }
    for (int id : {kIdConnect, kIdTest, kIdSettings, kIdModeSwitch, kIdAutoConnect}) {
        EXPECT_FALSE(ports.enabled[id]) << id;
    }
    // The refused call must also leave the status text alone, or the window would name an
    // operation that never began.
    EXPECT_FALSE(begin_busy_with(ports, window, "Testing"));
    EXPECT_EQ(ports.texts[kIdStatus], "Connecting");

    reset_busy_protocol_for_tests();
    // The Chinese word in an English session is just another text.
    ASSERT_TRUE(begin_busy_with(ports, window, "连接中"));
    EXPECT_FALSE(ports.enabled[kIdNodeList]);
    reset_busy_protocol_for_tests();
    // Nests inside the fixture's English scope. The same word that locked the list a moment ago
    // now counts as the connecting word, so the comparison follows the current language and not a
    // fixed string.
    ScopedUiLanguage chinese(kChinese);
    ASSERT_TRUE(begin_busy_with(ports, window, "连接中"));
    EXPECT_TRUE(ports.enabled[kIdNodeList]);
}

// The missing subscription is reported before the busy check is reached. With the checks swapped,
// the call would return silently here, as another operation is already running.
TEST_F(Workers, ConnectWithoutAStoredSubscriptionShowsTheBoxEvenWhileBusy) {
    set_test_ui_state({}, false);
    ASSERT_TRUE(begin_busy_with(ports, window, "Testing"));
    start_connect_with(ports, window);
    EXPECT_EQ(ports.ui.back(), "box Import a subscription first");
    EXPECT_TRUE(ports.spawned.empty());
}

TEST_F(Workers, ASupersededConnectPostsOneEventAndUsesTheNewestNode) {
    Gate first;
    int calls = 0;
    // The first call parks at the gate so that the node choice can raise the generation under it.
    // On waking, it compares its own g with the current one, finds them different and gives up;
    // the second call skips the block and connects.
    ports.engine = [&](const SubscriptionStore&, const Settings&, std::uint64_t g) -> Result<> {
        if (++calls == 1) {
            ports.state = ConnState::Connecting;
            first.arrive();
            first.wait();
            if (ports.generation != g) {
                ports.state = ConnState::Idle;
                return fail(superseded_error());
            }
        }
        ports.state = ConnState::Connected;
        return {};
    };
    start_connect_with(ports, window);
    EXPECT_TRUE(is_switching());
    // The choice may come only once the engine has been entered with Alpha. Without this wait the
    // thread might not yet have read its node, and the expected pair Alpha, Beta could shrink to
    // Beta alone.
    ASSERT_TRUE(first.wait_arrived());
    ports.selection = 1;
    main_command_with(ports, window, kIdNodeList);  // the node choice overtakes the attempt
    first.open();
    ports.join_threads();

    EXPECT_EQ(ports.engine_nodes, (std::vector<std::string>{"Alpha", "Beta"}));
    // Two attempts but one event: the overtaken attempt is retried within the same thread and is
    // not reported to the window. The intent, checked below, is likewise written once, after the
    // success.
    ASSERT_EQ(ports.posted_events().size(), 1u);
    EXPECT_TRUE(is<WorkerEvent::Connected>(ports.posted_events()[0]));
    EXPECT_TRUE(ports.logged("INFO connect superseded node=Beta"));
    EXPECT_TRUE(ports.logged("INFO connect superseded"));
    EXPECT_TRUE(ports.logged("INFO connected"));
    EXPECT_EQ(ports.intents_written(), (std::vector<bool>{true}));
    EXPECT_TRUE(ports.engine_stops().empty());  // a first connect stops nothing
    EXPECT_FALSE(current_connect_run()->active);

    on_worker_event_with(ports, window);
    EXPECT_FALSE(is_busy());
    EXPECT_FALSE(is_switching());
    // The current node is measured once, with a fresh latency generation.
    ASSERT_EQ(ports.auto_latency.size(), 1u);
    EXPECT_EQ(ports.auto_latency[0].first, "Beta");
    // The generation passed to the measurement must still be the newest, or its result would count
    // as outdated.
    EXPECT_TRUE(latency_generation_is(ports.auto_latency[0].second));
    EXPECT_EQ(ports.ui.back(), "focus");
}

// An import during a connect: the connect thread sees its stop within the wait (it cleans up itself)
// or only after the import gave up on it (it then does nothing at all); either way only the import's
// event reaches the window, and the intent ends false.
struct LateCase {
    const char* name;
    // True opens the engine's gate during the import's wait, at 3 s; false opens it only after the
    // import has posted its event.
    bool ends_within_wait;
    bool late_result_superseded;  // what the engine answers the late thread
};

// Deriving from the fixture as well gives each parameter set the same fresh protocol state and the
// same joining of threads as the plain tests.
class ImportCancelsConnect : public Workers, public ::testing::WithParamInterface<LateCase> {};

TEST_P(ImportCancelsConnect, OnlyTheImportsEventAndNoFurtherAttempt) {
    const LateCase c = GetParam();
    Gate engine_gate;
    ports.engine = [&](const SubscriptionStore&, const Settings&, std::uint64_t) -> Result<> {
        ports.state = ConnState::Connecting;
        engine_gate.arrive();
        engine_gate.wait();
        // The raised generation keeps the attempt from succeeding.
        if (c.late_result_superseded) {
            return fail(superseded_error());
        }
        return fail("TUN 网卡没有出现");
    };
    ports.fetch = [](std::string_view) -> Result<FetchedSubscription> { return two_nodes(); };
    std::chrono::milliseconds waited{0};
    // The hook receives the total time waited so far, not the length of one step. That is why its
    // last value can be compared below with 3000 ms or with the full kCancelWait.
    ports.on_sleep = [&](std::chrono::milliseconds slept) {
        waited = slept;
        if (c.ends_within_wait && slept == std::chrono::milliseconds(3000)) {
            engine_gate.open();
            // Holds the import inside its sleep until the connect thread has really finished.
            // Otherwise the next look at the run could still find it active and the wait would go
            // past 3000 ms.
            ASSERT_TRUE(eventually([&] { return !current_connect_run()->active; }));
        }
    };
    start_connect_with(ports, window);
    ASSERT_TRUE(engine_gate.wait_arrived());
    const std::uint64_t before = ports.generation;
    // The last argument marks a refresh. It travels through the Imported event and later selects
    // the toast "Refreshed" where a plain import shows "Imported".
    start_import_with(ports, window, "https://127.0.0.1/sub/NEW", true);
    // The import raises the generation once, before the call returns, so the running attempt is
    // outdated from that moment even though its thread is still parked in the engine.
    EXPECT_EQ(ports.generation, before + 1);
    EXPECT_EQ(ports.texts[kIdStatus], "Importing");
    // The controls that were free while connecting are locked now: the import has taken over the
    // busy state, and a further choice or import must not cut in.
    for (int id : {kIdNodeList, kIdImport, kIdRefresh}) {
        EXPECT_FALSE(ports.enabled[id]) << id;
    }
    EXPECT_TRUE(is_busy());
    EXPECT_TRUE(is_switching());

    // Wait for the import to post, then let a late connect thread go on.
    ASSERT_TRUE(eventually([&] { return !ports.posted_events().empty(); }));
    if (!c.ends_within_wait) {
        EXPECT_EQ(waited, kCancelWait);
        // Opened only after the import's event was seen, so the connect thread comes back when the
        // import has already given up on it. Opening earlier would turn this into the other case.
        engine_gate.open();
    } else {
        EXPECT_EQ(waited, std::chrono::milliseconds(3000));
    }
    ports.join_threads();

    const auto events = ports.posted_events();
    // Counted after the join, so an event posted by the late connect thread would show up here as
    // a second one.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(is<WorkerEvent::Imported>(events[0]));
    const auto& imported = std::get<WorkerEvent::Imported>(events[0].value);
    EXPECT_EQ(imported.notice, std::optional<std::string>("Disconnected. Reconnect after import."));
    EXPECT_TRUE(imported.refresh);
    EXPECT_EQ(imported.nodes, (std::vector<std::string>{"Gamma", "Delta"}));
    EXPECT_EQ(ports.engine_nodes.size(), 1u);  // no further attempt
    EXPECT_FALSE(ports.intent);
    // Holds with no writes at all too; what matters is that the cancelled connect never stored
    // true, which would let the keep-alive bring the old connection back.
    for (bool written : ports.intents_written()) {
        EXPECT_FALSE(written);
    }
    // A superseded thread within the wait runs its own stop steps; a failed attempt cleaned up
    // after itself, and a given-up thread stops nothing.
    const std::vector<PeerMemory> expected_stops =
        c.ends_within_wait && c.late_result_superseded
            ? std::vector<PeerMemory>{PeerMemory::Forget, PeerMemory::Forget}
            : std::vector<PeerMemory>{PeerMemory::Forget};
    EXPECT_EQ(ports.engine_stops(), expected_stops);
    EXPECT_FALSE(current_connect_run()->active);
    // A failure caused by the cancel is not the user's concern, so it is kept out of the log even
    // when the engine returned an ordinary error instead of the superseded one.
    EXPECT_FALSE(ports.logged("ERROR connect failed: TUN 网卡没有出现"));

    // The saved preferences follow the new subscription.
    EXPECT_EQ(ports.settings_file.last_subscription_url, "https://127.0.0.1/sub/NEW");
    EXPECT_EQ(ports.settings_file.account_expire, "2030-01-01");
    // The chosen node was Alpha, which the new subscription does not contain, so the choice falls
    // to the first node of the new list.
    EXPECT_EQ(ports.settings_file.node, "Gamma");

    on_worker_event_with(ports, window);
    EXPECT_FALSE(is_busy());
    EXPECT_FALSE(is_switching());
    const std::size_t box = ports.ui_index("box Disconnected. Reconnect after import.");
    const std::size_t toast = ports.ui_index("toast Refreshed");
    // ui_index gives ui.size() for an entry that is not there. The chain box < toast < size
    // therefore proves the order and also that both entries exist.
    EXPECT_LT(box, toast);
    EXPECT_LT(toast, ports.ui.size());
    {
        auto ui = lock_ui_state();
        EXPECT_EQ(ui.state->nodes, (std::vector<std::string>{"Gamma", "Delta"}));
        EXPECT_EQ(ui.state->store->url, "https://127.0.0.1/sub/NEW");
    }

    // The cancel stays with the connect it cancelled: the user's next connect runs normally.
    ports.engine = nullptr;
    // With no engine function set, the fake's connect succeeds. If the stop request were kept
    // globally and not in the cancelled run, this attempt would end as disconnected.
    start_connect_with(ports, window);
    ports.join_threads();
    EXPECT_TRUE(is<WorkerEvent::Connected>(ports.posted_events().back()));
    EXPECT_EQ(ports.intents_written().back(), true);
    EXPECT_EQ(ports.engine_nodes.back(), "Gamma");
}

// The last argument turns each case's name into the test name suffix, so the names must be unique
// and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases,
                         ImportCancelsConnect,
                         ::testing::Values(LateCase{"EndsAfter3s", true, true},
                                           LateCase{"EndsAfter3sWithAFailure", true, false},
                                           LateCase{"EndsAfterTheWait", false, true},
                                           LateCase{"FailsAfterTheWait", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Workers, ImportStopsAConnectionOnlyWhenConnected) {
    ports.fetch = [](std::string_view) -> Result<FetchedSubscription> { return two_nodes(); };
    for (ConnState state : {ConnState::Connected, ConnState::Idle, ConnState::Failed}) {
        SCOPED_TRACE(static_cast<int>(state));
        ports.state = state;
        ports.ui.clear();
        // The recorded stops add up over the three rounds, so each round compares with the count
        // at its own start. Only the Connected round may add one.
        const std::size_t stops_before = ports.engine_stops().size();
        start_import_with(ports, window, "https://127.0.0.1/sub/NEW", false);
        ports.join_threads();
        on_worker_event_with(ports, window);
        const bool connected = state == ConnState::Connected;
        EXPECT_EQ(ports.engine_stops().size(), stops_before + (connected ? 1 : 0));
        const std::size_t box = ports.ui_index("box Disconnected. Reconnect after import.");
        const std::size_t toast = ports.ui_index("toast Imported");
        ASSERT_LT(toast, ports.ui.size());
        if (connected) {
            EXPECT_LT(box, toast);
        } else {
            // An index equal to the list's size means the box was never shown: nothing was
            // disconnected, so there is nothing to tell the user.
            EXPECT_EQ(box, ports.ui.size());
        }
        EXPECT_FALSE(is_busy());
    }
}

TEST_F(Workers, ImportFailuresShowOnlyTheirBox) {
    ports.state = ConnState::Connected;
    ports.fetch = [](std::string_view) -> Result<FetchedSubscription> {
        // The context becomes the outer part of the message. The box shows just that part, while
        // the log and the time tip get the whole chain including the certificate error, which is
        // what a clock hint has to be judged by.
        return fail(Error("tls: certificate has expired").context("subscription download failed"));
    };
    start_import_with(ports, window, "https://127.0.0.1/sub/NEW", false);
    ports.join_threads();
    on_worker_event_with(ports, window);
    EXPECT_EQ(ports.engine_stops().size(), 1u);  // the connection stays down
    EXPECT_NE(ports.ui_index("box Import failed: subscription download failed"), ports.ui.size());
    // The connection was stopped, but the notice about it travels with a successful import only.
    // On failure the user gets one box and not two.
    EXPECT_EQ(ports.ui_index("box Disconnected. Reconnect after import."), ports.ui.size());
    EXPECT_TRUE(
        ports.logged("ERROR import failed: subscription download failed: tls: certificate has expired"));
    ASSERT_EQ(ports.time_tips.size(), 1u);
    EXPECT_EQ(ports.time_tips[0], "subscription download failed: tls: certificate has expired");
    // Nothing is saved on a failed download, so the stored subscription stays usable.
    EXPECT_TRUE(ports.store_saves.empty());
}

// Two posts share one slot, so the first message handles Disconnected and the second finds
// nothing. The empty message still ends whatever busy state is active, here the "Testing" begun in
// between, and refreshes the window, but leaves the focus where the user put it.
TEST_F(Workers, ASecondPostEndsBusyAgainWithoutMovingTheFocus) {
    ASSERT_TRUE(begin_busy_with(ports, window, "Disconnecting"));
    ports.post_event(window, WorkerEvent{WorkerEvent::Failed{"first", "first"}});
    ports.post_event(window, WorkerEvent{WorkerEvent::Disconnected{}});
    on_worker_event_with(ports, window);
    EXPECT_EQ(ports.ui_index("box first"), ports.ui.size());  // the replaced event is never seen
    EXPECT_EQ(ports.ui.back(), "focus");
    ASSERT_TRUE(begin_busy_with(ports, window, "Testing"));
    ports.ui.clear();
    on_worker_event_with(ports, window);
    EXPECT_FALSE(is_busy());
    EXPECT_NE(ports.ui_index("refresh"), ports.ui.size());
    EXPECT_EQ(ports.ui_index("focus"), ports.ui.size());
}

TEST_F(Workers, LatencyBatchStartsTheClockHintOnlyWhenEveryNodeTimedOut) {
    struct Row {
        std::vector<std::string> texts;
        bool hint;
    };
    // The rows cover the edges: one answer among the timeouts is enough to drop the hint, an empty
    // list does not count as all timed out, and the Chinese timeout word means nothing in an
    // English session.
    for (const Row& row : {Row{{"Timeout", "Timeout"}, true}, Row{{"Timeout", "12"}, false}, Row{{}, false},
                           Row{{"超时", "超时"}, false}}) {
        ports.time_tips.clear();
        ASSERT_TRUE(begin_busy_with(ports, window, "Testing"));
        ports.post_event(window, WorkerEvent{WorkerEvent::LatencyDone{row.texts}});
        on_worker_event_with(ports, window);
        EXPECT_EQ(ports.time_tips.size(), row.hint ? 1u : 0u) << ::testing::PrintToString(row.texts);
        if (row.hint) {
            // No error text comes with this hint, unlike the one after a failed download: the
            // timeouts themselves are the reason for it.
            EXPECT_EQ(ports.time_tips[0], std::nullopt);
        }
        EXPECT_EQ(lock_ui_state().state->latency, row.texts);
        EXPECT_FALSE(is_busy());
    }
}

TEST_F(Workers, ConnectedMeasuresTheCurrentNodeOnlyWhileConnectedWithANode) {
    struct Row {
        ConnState state;
        bool stored;
        std::size_t tests;
    };
    // The second row has a node but the connection is gone by the time the event is handled; the
    // third is connected but has no stored subscription. Each missing condition alone is enough to
    // skip the measurement.
    for (const Row& row : {Row{ConnState::Connected, true, 1}, Row{ConnState::Idle, true, 0},
                           Row{ConnState::Connected, false, 0}}) {
        set_test_ui_state({"Alpha"}, row.stored);
        ports.auto_latency.clear();
        ports.state = row.state;
        ports.post_event(window, WorkerEvent{WorkerEvent::Connected{}});
        on_worker_event_with(ports, window);
        EXPECT_EQ(ports.auto_latency.size(), row.tests);
    }
    // A test that cannot start changes nothing else.
    set_test_ui_state({"Alpha"});
    // The focus entry at the end shows that the handler ran through its last step although the
    // measurement could not start.
    ports.fail_auto_latency = true;
    ports.state = ConnState::Connected;
    ports.post_event(window, WorkerEvent{WorkerEvent::Connected{}});
    on_worker_event_with(ports, window);
    EXPECT_EQ(ports.ui.back(), "focus");
}

TEST_F(Workers, KeepAliveTestsItsConditionsInOrder) {
    struct Row {
        const char* name;
        bool busy;
        bool intent;
        ConnState state;
        bool adapter;
        // How often the tick may read each source; the counts pin the order of the checks. With
        // the intent on but the state Idle, for example, the intent is read once and the adapter
        // not at all, so the adapter lookup runs only when the cheaper checks have passed.
        int intent_reads;
        int adapter_reads;
        bool reconnect;
    };
    const Row rows[] = {
        {"busy", true, true, ConnState::Connected, false, 0, 0, false},
        {"intent off", false, false, ConnState::Connected, false, 1, 0, false},
        {"not connected", false, true, ConnState::Idle, false, 1, 0, false},
        {"adapter there", false, true, ConnState::Connected, true, 1, 1, false},
        {"adapter lost", false, true, ConnState::Connected, false, 1, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ports.join_threads();
        reset_busy_protocol_for_tests();
        if (row.busy) {
            ASSERT_TRUE(begin_busy_with(ports, window, "Testing"));
        }
        ports.load_intent_calls = 0;
        ports.adapter_calls = 0;
        ports.intent = row.intent;
        ports.state = row.state;
        ports.adapter = row.adapter;
        const std::size_t spawned = ports.spawned.size();
        keep_alive_tick_with(ports, window);
        EXPECT_EQ(ports.load_intent_calls, row.intent_reads);
        EXPECT_EQ(ports.adapter_calls, row.adapter_reads);
        EXPECT_EQ(ports.spawned.size(), spawned + (row.reconnect ? 1 : 0));
        // The log is not cleared between rows, so the one row that writes this line has to stay
        // last; after it, the expected false would no longer hold.
        EXPECT_EQ(ports.logged("INFO keep-alive reconnect"), row.reconnect);
        if (row.reconnect) {
            EXPECT_TRUE(is_switching());
            EXPECT_EQ(ports.texts[kIdStatus], "Connecting");
        }
    }
    ports.join_threads();
    // The reconnect stopped the lost tunnel first, keeping the recorded peers.
    ASSERT_FALSE(ports.engine_stops().empty());
    EXPECT_EQ(ports.engine_stops()[0], PeerMemory::Keep);
}

TEST_F(Workers, CliStopWaitsForTheOperationAndIsDeletedEvenWhenNotConnected) {
    ports.cli_stop = true;
    // The watch only posts a message and leaves the request in place. Removing it is up to the
    // handler, which knows whether an operation is running.
    cli_stop_watch_once(ports, window);
    EXPECT_EQ(ports.posts, (std::vector<unsigned>{kMsgCliStop}));

    ASSERT_TRUE(begin_busy_with(ports, window, "Testing"));
    ports.state = ConnState::Connected;
    // While busy the handler neither starts a disconnect nor deletes the request, so the stop is
    // not lost and a later message can carry it out.
    on_cli_stop_seen_with(ports, window);
    EXPECT_TRUE(ports.cli_stop);
    EXPECT_TRUE(ports.spawned.empty());

    // No event was posted, so this empty message merely ends "Testing". The same request then goes
    // through on the next call.
    on_worker_event_with(ports, window);
    on_cli_stop_seen_with(ports, window);
    EXPECT_FALSE(ports.cli_stop);
    EXPECT_EQ(ports.spawned, (std::vector<std::string>{"disconnect"}));
    EXPECT_EQ(ports.texts[kIdStatus], "Disconnecting");
    EXPECT_TRUE(is_switching());
    ports.join_threads();
    on_worker_event_with(ports, window);

    ports.cli_stop = true;
    ports.state = ConnState::Idle;
    on_cli_stop_seen_with(ports, window);
    EXPECT_FALSE(ports.cli_stop);
    // One delete came with the disconnect and one with the idle state. A request left behind while
    // idle would end the next connection as soon as it was up.
    EXPECT_EQ(ports.cli_stop_deletes, 2);
    EXPECT_EQ(ports.spawned.size(), 1u);

    ports.posts.clear();
    cli_stop_watch_once(ports, window);
    EXPECT_TRUE(ports.posts.empty());
}

TEST_F(Workers, OnlyTheProgramsOwnReconnectKeepsTheRememberedPeers) {
    // Reconnect: the running connection is stopped with Keep.
    ports.state = ConnState::Connected;
    start_reconnect_with(ports, window);
    ports.join_threads();
    on_worker_event_with(ports, window);
    EXPECT_EQ(ports.engine_stops(), (std::vector<PeerMemory>{PeerMemory::Keep}));

    // Disconnect.
    start_disconnect_with(ports, window);
    ports.join_threads();
    on_worker_event_with(ports, window);
    EXPECT_EQ(ports.engine_stops().back(), PeerMemory::Forget);
    EXPECT_EQ(ports.intents_written().back(), false);

    // A connect that succeeded after it was told to stop.
    auto run = std::make_shared<ConnectRun>();
    run->active = true;
    ports.engine = [&](const SubscriptionStore&, const Settings&, std::uint64_t) -> Result<> {
        run->stop = true;
        return {};
    };
    connect_thread(ports, window, false, run);
    ports.engine = nullptr;
    EXPECT_EQ(ports.engine_stops().back(), PeerMemory::Forget);
    // The success is turned into a stop and a Disconnected event, since the wish to stop came
    // before the result.
    EXPECT_TRUE(is<WorkerEvent::Disconnected>(ports.posted_events().back()));
    EXPECT_FALSE(run->active);

    // The import that stops a connection, and the tray's Exit.
    ports.state = ConnState::Connected;
    ports.fetch = [](std::string_view) -> Result<FetchedSubscription> { return two_nodes(); };
    start_import_with(ports, window, "https://127.0.0.1/sub/NEW", false);
    ports.join_threads();
    on_worker_event_with(ports, window);
    EXPECT_EQ(ports.engine_stops().back(), PeerMemory::Forget);
    quit_app_with(ports, window);
    EXPECT_EQ(ports.engine_stops().back(), PeerMemory::Forget);
    // Five in total: the reconnect's Keep, then Forget from the disconnect, the stopped connect,
    // the import and the exit. The sum shows that no step stopped the engine twice.
    EXPECT_EQ(ports.engine_stops().size(), 5u);
}

TEST_F(Workers, EveryWorkerThatCannotStartEndsTheBusyState) {
    ports.fail_spawns = true;
    struct Row {
        const char* name;
        std::function<void()> start;
        // The box the user must see, or nullopt where the failure ends the busy state without any
        // box.
        std::optional<std::string> box;
    };
    const Row rows[] = {
        {"connect", [&] { start_connect_with(ports, window); },
         "box Connect failed: thread connect not started: Resource temporarily unavailable"},
        {"import", [&] { start_import_with(ports, window, "https://127.0.0.1/sub/X", false); },
         "box Import failed: thread import not started: Resource temporarily unavailable"},
        {"import cancelling a connect",
         [&] {
             // The connect needs a working spawn and only the import may fail, so the switch is
             // turned off and on again inside the row. It ends as true, which the following rows
             // rely on.
             ports.fail_spawns = false;
             Gate gate;
             ports.engine = [&](const SubscriptionStore&, const Settings&, std::uint64_t) -> Result<> {
                 gate.arrive();
                 gate.wait();
                 return fail(superseded_error());
             };
             start_connect_with(ports, window);
             ASSERT_TRUE(gate.wait_arrived());
             ports.fail_spawns = true;
             start_import_with(ports, window, "https://127.0.0.1/sub/X", false);
             // Opened after the import has failed to start, so the connect thread wakes to find
             // itself cancelled. It must post nothing of its own, or the count of one message
             // below would become two.
             gate.open();
             ports.join_threads();
             ports.engine = nullptr;
         },
         "box Import failed: thread import not started: Resource temporarily unavailable"},
        {"disconnect", [&] { start_disconnect_with(ports, window); }, std::nullopt},
        {"latency batch",
         [&] {
             ports.fail_spawns = false;
             ports.fail_batch = true;
             ports.state = ConnState::Connected;
             main_command_with(ports, window, kIdTest);
             // Both switches are put back to what the loop expects, as the ports are shared by all
             // rows.
             ports.fail_batch = false;
             ports.fail_spawns = true;
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ports.ui.clear();
        ports.posts.clear();
        row.start();
        // A failed start does not clear the busy state on the spot. It posts an event like a
        // finished worker would, so there is a single path, the event handler, that ends an
        // operation.
        EXPECT_TRUE(is_busy());
        // Whatever happened, one WM_APP + 2 is on its way.
        EXPECT_EQ(std::count(ports.posts.begin(), ports.posts.end(), kMsgWorkerEvent), 1);
        on_worker_event_with(ports, window);
        EXPECT_FALSE(is_busy());
        EXPECT_FALSE(is_switching());
        if (row.box) {
            EXPECT_NE(ports.ui_index(*row.box), ports.ui.size()) << ::testing::PrintToString(ports.ui);
        } else {
            EXPECT_EQ(std::count_if(ports.ui.begin(), ports.ui.end(),
                                    [](const std::string& s) { return s.starts_with("box "); }),
                      0);
        }
    }
    EXPECT_FALSE(current_connect_run()->active);
}

// Unlike start_connect_with, a reconnect does not check for a store up front: the thread finds it
// missing and reports it as a Failed event. That event holds two texts, the one for the box, with
// its prefix where there is one, and the bare error that goes to the time tip.
TEST_F(Workers, AConnectWithoutAStoreAndAFailedConnectReportTheirBoxes) {
    set_test_ui_state({}, false);
    ports.state = ConnState::Idle;
    start_reconnect_with(ports, window);
    ports.join_threads();
    ASSERT_EQ(ports.posted_events().size(), 1u);
    EXPECT_EQ(
        ports.posted_events()[0],
        (WorkerEvent{WorkerEvent::Failed{"Import a subscription first", "Import a subscription first"}}));
    on_worker_event_with(ports, window);

    set_test_ui_state({"Alpha"});
    ports.engine = [](const SubscriptionStore&, const Settings&, std::uint64_t) -> Result<> {
        return fail(Error("TUN 网卡没有出现"));
    };
    start_connect_with(ports, window);
    ports.join_threads();
    EXPECT_EQ(ports.posted_events().back(),
              (WorkerEvent{WorkerEvent::Failed{"Connect failed: TUN 网卡没有出现", "TUN 网卡没有出现"}}));
    EXPECT_TRUE(ports.logged("ERROR connect failed: TUN 网卡没有出现"));
    // Neither failure may touch the stored intent; it is written as true only after a connect has
    // succeeded.
    EXPECT_TRUE(ports.intents_written().empty());
    on_worker_event_with(ports, window);
    // One tip per failure. The first belongs to the missing subscription, so the engine's error is
    // at index 1.
    ASSERT_EQ(ports.time_tips.size(), 2u);
    EXPECT_EQ(ports.time_tips[1], "TUN 网卡没有出现");
}

TEST_F(Workers, AnImportDuringAnotherOperationOrACancelledConnectIsIgnored) {
    ASSERT_TRUE(begin_busy_with(ports, window, "Testing"));
    start_import_with(ports, window, "https://127.0.0.1/sub/X", false);
    EXPECT_TRUE(ports.spawned.empty());
    EXPECT_EQ(ports.texts[kIdStatus], "Testing");
    on_worker_event_with(ports, window);

    // A second refresh while the first import still waits for the connect it cancelled.
    Gate gate;
    ports.engine = [&](const SubscriptionStore&, const Settings&, std::uint64_t) -> Result<> {
        ports.state = ConnState::Connecting;
        gate.arrive();
        gate.wait();
        return fail(superseded_error());
    };
    ports.fetch = [](std::string_view) -> Result<FetchedSubscription> { return two_nodes(); };
    start_connect_with(ports, window);
    ASSERT_TRUE(gate.wait_arrived());
    start_import_with(ports, window, "https://127.0.0.1/sub/X", false);
    // Taken after the first import has raised the generation. The repeated import must leave it
    // alone and spawn nothing, otherwise two imports would wait for the same connect.
    const std::uint64_t generation = ports.generation;
    start_import_with(ports, window, "https://127.0.0.1/sub/X", false);
    EXPECT_EQ(ports.generation, generation);
    EXPECT_EQ(ports.spawned, (std::vector<std::string>{"connect", "import"}));
    gate.open();
    ports.join_threads();
    // The one event is the first import's; the cancelled connect and the ignored second import add
    // none.
    EXPECT_EQ(ports.posted_events().size(), 1u);
}

}  // namespace
#endif
