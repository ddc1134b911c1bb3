/*
 * Drives the command line through run_cli_with against an in-memory environment, so no network,
 * adapter, disk or real waiting is involved. Each test arranges the fake's state and its replies,
 * runs one command, then compares the returned error, the status file, the log lines and the
 * ordered list of calls. Time moves only when the fake sleeps or a test advances it, and other
 * processes are played by a hook that runs after each sleep. Because whole call lists are
 * compared, a reordered, added or dropped side effect fails a test even when the final state is
 * right.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "engine/nodes.h"
#include "ui/cli.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Three outbounds but two nodes: the import tests expect "nodes=2", so the freedom entry doesn't
// count. The first tag is padded and must come out as "a", and the last entry names its protocol
// under "type" instead of "protocol" yet still counts as "b".
const std::string kTwoNodes =
    R"({"outbounds":[{"protocol":"vless","tag":" a ","settings":{"vnext":[{"address":"192.0.2.1","port":443,"users":[{"id":"0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]}]}},)"
    R"({"protocol":"freedom","tag":"direct"},)"
    R"({"type":"vless","tag":"b","settings":{"vnext":[{"address":"192.0.2.2","port":443,"users":[{"id":"0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]}]}}]})";
// Node "c" exists here and not in kTwoNodes, which lets a test tell whether a chosen node belongs
// to the old or the new subscription.
const std::string kThreeNodes =
    R"({"outbounds":[{"protocol":"vless","tag":"a","settings":{"vnext":[{"address":"192.0.2.1","port":443,"users":[{"id":"0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]}]}},)"
    R"({"protocol":"vless","tag":"b","settings":{"vnext":[{"address":"192.0.2.2","port":443,"users":[{"id":"0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]}]}},)"
    R"({"protocol":"vless","tag":"c","settings":{"vnext":[{"address":"192.0.2.3","port":443,"users":[{"id":"0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]}]}}]})";

// Text that doesn't parse turns into a default address without failing the test, so pass
// well-formed literals.
Ipv4 ip(const char* text) {
    return parse_ipv4_strict(text).value_or(Ipv4{});
}

// A whole system in memory. Every call that changes something is written to `calls`, in order.
class FakeEnv final : public CliEnv {
public:
    // An empty optional means no subscription is stored, the state in which latency and connect
    // must refuse to run.
    std::optional<SubscriptionStore> store;
    Settings settings;
    // Three states matter: empty means no save succeeded, which differs from a saved false.
    std::optional<bool> intent;
    // While one of these is set, the matching save still records its call but leaves the stored
    // value as it was. The error stays in force for every later save too.
    std::optional<Error> store_error, settings_error, intent_error;

    // An arbitrary value that shows up as "g=7" in the expected calls, proving that the generation
    // read from the environment is the one handed to run_engine.
    std::uint64_t generation = 7;
    Result<> engine = {};
    ConnState state = ConnState::Idle;
    // Answers from the time elapsed since the start, so a test can make the adapter vanish at a
    // chosen moment.
    std::function<bool(Clock::duration)> adapter = [](Clock::duration) { return false; };
    // Has no default. Calling an empty std::function throws, so a test that gets as far as the
    // batch must set it.
    std::function<std::vector<CliProbeResult>(const std::vector<std::string>&)> batch;

    // Starts as an error, so an import that should succeed has to supply its download first.
    Result<FetchedSubscription> fetched = std::unexpected(Error("unset"));
    Result<std::vector<Ipv4>> peers = std::vector<Ipv4>{};

    // Holds the status file and the stop request side by side, keyed by name. Tests plant or erase
    // entries here to act as another process.
    std::map<std::string, std::string> files;
    // Keyed by file name, so one file can fail while writes to the others succeed.
    std::map<std::string, Error> write_errors;

    std::function<Result<std::vector<ProcessImage>>(Clock::duration)> process_list =
        [](Clock::duration) -> Result<std::vector<ProcessImage>> { return std::vector<ProcessImage>{}; };
    // Runs after each sleep with the time since the start: the other process acting meanwhile.
    std::function<void(FakeEnv&, Clock::duration)> meanwhile = [](FakeEnv&, Clock::duration) {};

    // A kill: the n-th write (state files and log-folder files, counted from 1) never happens, and
    // neither does anything after it.
    int kill_at_write = 0;
    int writes = 0;
    // Not derived from std::exception, so a handler for that type can't swallow the simulated kill
    // on its way up to the test.
    struct Killed {};
    // The counter is raised before the comparison, so the first write is number 1 and the default
    // kill_at_write of 0 matches none.
    void write_point() {
        if (++writes == kill_at_write) {
            throw Killed{};
        }
    }

    std::vector<std::string> calls;
    std::vector<std::string> logs;
    // Must stay declared before t: members are initialised in declaration order, and t copies this
    // value.
    const Clock::time_point start = Clock::time_point{} + 1h;
    Clock::time_point t = start;

    std::optional<SubscriptionStore> load_store() override { return store; }
    Result<> save_store(const SubscriptionStore& s) override {
        // Comes first in each write, so a killed write leaves neither a recorded call nor changed
        // state.
        write_point();
        // Recorded before the error check, so a failed save still appears in the call list as an
        // attempt.
        calls.push_back("save_store " + s.url);
        if (store_error) {
            return fail(*store_error);
        }
        store = s;
        return {};
    }
    Settings load_settings() override { return settings; }
    Result<> save_settings(const Settings& s) override {
        write_point();
        // Just the node goes into the call text; tests that care about the other preferences
        // compare the settings object.
        calls.push_back("save_settings node=" + s.node);
        if (settings_error) {
            return fail(*settings_error);
        }
        settings = s;
        return {};
    }
    // Has no write point, so saving the intent doesn't shift the numbering used by kill_at_write.
    Result<> save_intent(bool want) override {
        calls.push_back(want ? "intent true" : "intent false");
        if (intent_error) {
            return fail(*intent_error);
        }
        intent = want;
        return {};
    }

    std::uint64_t connect_generation() override { return generation; }
    // Records which subscription, node and generation were passed, then returns the prepared
    // result. It doesn't touch the connection state, so a test that wants another state sets it
    // directly.
    Result<> run_engine(const SubscriptionStore& s, const Settings& set, std::uint64_t g) override {
        calls.push_back("run_engine g=" + std::to_string(g) + " url=" + s.url + " node=" + set.node);
        return engine;
    }
    void stop_engine() override { calls.push_back("stop_engine"); }
    ConnState conn_state() override { return state; }
    bool tun_adapter_present() override { return adapter(t - start); }
    void remove_leftover_adapters() override { calls.push_back("remove_leftover_adapters"); }
    std::vector<CliProbeResult> latency_batch(const std::vector<std::string>& names) override {
        std::string joined;
        for (const auto& n : names) {
            // Each name brings its own leading space, so the joined text reads "latency_batch a b
            // c" and an empty list adds nothing.
            joined += " " + n;
        }
        calls.push_back("latency_batch" + joined);
        return batch(names);
    }

    Result<FetchedSubscription> fetch_subscription(std::string_view address) override {
        // The brackets make surrounding blanks and an empty address visible in the expected calls.
        calls.push_back("fetch [" + std::string(address) + "]");
        return fetched;
    }

    Result<std::vector<Ipv4>> collect_remote_peers() override {
        calls.push_back("collect_remote_peers");
        return peers;
    }
    void set_remote_peers(std::vector<Ipv4> list) override {
        std::string text = "set_remote_peers";
        // Keeps the order of the list, so the expected text also checks the order of the peers. An
        // empty list leaves the bare word.
        for (const auto& a : list) {
            text += " " + ipv4_text(a);
        }
        calls.push_back(text);
    }

    Result<> write_log_file(std::string_view name, std::string_view bytes) override {
        write_point();
        calls.push_back("write " + std::string(name) + "=" + std::string(bytes));
        // A failing write keeps the file's earlier content, or its absence, since the error
        // returns before the map is changed.
        if (auto e = write_errors.find(std::string(name)); e != write_errors.end()) {
            return fail(e->second);
        }
        files[std::string(name)] = std::string(bytes);
        return {};
    }
    bool log_file_exists(std::string_view name) override { return files.count(std::string(name)) > 0; }
    // Recorded even when the file doesn't exist, and not counted as a write point.
    void delete_log_file(std::string_view name) override {
        calls.push_back("delete " + std::string(name));
        files.erase(std::string(name));
    }

    Result<std::vector<ProcessImage>> processes() override { return process_list(t - start); }
    // Matches the entry with id 100 in with_other_instance, so that entry is this process and must
    // not be taken for another one.
    std::uint32_t own_process_id() override { return 100; }

    Clock::time_point now() override { return t; }
    // Returns at once after moving the fake clock. The clock advances before the hook runs, so
    // after a first sleep of 300 ms the hook sees 300 ms, and what it changes is visible to the
    // next check the command makes.
    void sleep(std::chrono::milliseconds d) override {
        calls.push_back("sleep " + std::to_string(d.count()));
        t += d;
        meanwhile(*this, t - start);
    }

    void log(std::string_view level, std::string_view message) override {
        logs.push_back(std::string(level) + " " + std::string(message));
    }

    [[nodiscard]] long elapsed_ms() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    }
    [[nodiscard]] std::string status() const {
        auto f = files.find(kCliStatusFile);
        return f == files.end() ? "<none>" : f->second;
    }
};

// Id 100 is the fake's own process, so id 200 is the one entry that counts as another instance.
std::vector<ProcessImage> with_other_instance() {
    return {{4, "System"}, {100, "Kelpa-TUN.exe"}, {200, "Kelpa-TUN.exe"}};
}

FetchedSubscription fetched_two_nodes() {
    return {"https://sub.example/sub/T", kTwoNodes, "2030-01-01"};
}

}  // namespace

// Commands are matched exactly, including case, and a bad word or a missing subscription must be
// refused before any recorded call, log line or file. The stored flag separates the two groups:
// the unknown words fail even with a subscription present.
TEST(Cli, RefusedWordsChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        bool stored;
        std::string error;
    };
    const Case cases[] = {
        {{}, true, "cli command missing"},
        {{"Latency"}, true, "unknown cli command: Latency"},
        {{"STATUS"}, true, "unknown cli command: STATUS"},
        {{"--cli", "status"}, true, "unknown cli command: --cli"},
        {{""}, true, "unknown cli command: "},
        {{"latency"}, false, "no subscription"},
        {{"connect"}, false, "no subscription"},
        {{"connect", "remote"}, false, "no subscription"},
    };
    for (const Case& c : cases) {
        FakeEnv env;
        if (c.stored) {
            env.store = SubscriptionStore{"https://sub.example/sub/T", kTwoNodes, ""};
        }
        auto r = run_cli_with(env, c.args);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().full(), c.error);
        // The call to front() is safe on an empty list because the streamed message is evaluated
        // only when the expectation fails.
        EXPECT_TRUE(env.calls.empty()) << c.error << ": " << env.calls.front();
        EXPECT_TRUE(env.logs.empty()) << c.error;
        EXPECT_TRUE(env.files.empty()) << c.error;
    }
}

TEST(Cli, StatusNamesTheStateOfThisProcess) {
    const char* names[] = {"Idle", "Connecting", "Connected", "Disconnecting", "Failed"};
    // The loop value is both the index into names and the numeric value of the state, so names
    // must follow the order of the enumerators.
    for (std::uint8_t s = 0; s < 5; ++s) {
        FakeEnv env;
        env.state = static_cast<ConnState>(s);
        // Equality against the short name later on shows that the older text is replaced as a
        // whole, with no tail left behind.
        env.files[kCliStatusFile] = "an older and much longer status";
        ASSERT_TRUE(run_cli_with(env, {"status", "ignored", "words"}));
        EXPECT_EQ(env.status(), names[s]);
        EXPECT_EQ(env.logs, std::vector<std::string>{std::string("INFO cli ") + names[s]});
        EXPECT_EQ(env.calls, std::vector<std::string>{std::string("write cli-status.txt=") + names[s]});
    }
}

TEST(Cli, StatusWriteErrorFailsTheCommandWithTheSystemText) {
    FakeEnv env;
    // Planted for the status file alone; the command must hand the system's text back without
    // adding a prefix.
    env.write_errors.emplace(kCliStatusFile, Error("Access is denied. (os error 5)"));
    auto r = run_cli_with(env, {"status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Access is denied. (os error 5)");
    EXPECT_EQ(env.logs, std::vector<std::string>{"INFO cli Idle"});  // logged before the write
}

TEST(Cli, ImportStoresTheSubscriptionAndKeepsOrPicksTheNode) {
    struct Case {
        std::string node_before;
        std::string node_after;
    };
    // An empty or unknown node falls back to the first one, "a". The match is exact: "B" differs
    // in case and " b" has a leading blank, so both fall back, while "b" and "a" are kept.
    const Case cases[] = {{"", "a"}, {"b", "b"}, {"a", "a"}, {"B", "a"}, {" b", "a"}, {"gone", "a"}};
    for (const Case& c : cases) {
        FakeEnv env;
        env.store = SubscriptionStore{"https://old.example/sub/OLD", "{}", "1999-01-01"};
        // Mode, MTU and the custom list have nothing to do with the import and are set to check
        // that they survive it.
        env.settings.mode = "global";
        env.settings.node = c.node_before;
        env.settings.mtu_9000 = true;
        env.settings.custom_direct = {"example.org"};
        env.fetched = fetched_two_nodes();
        // The padded address must reach the fetch untouched; the address stored afterwards is the
        // one the fetch returned.
        ASSERT_TRUE(run_cli_with(env, {"import", " https://sub.example/sub/T "})) << c.node_before;

        EXPECT_EQ(env.store, (SubscriptionStore{"https://sub.example/sub/T", kTwoNodes, "2030-01-01"}));
        // Built from defaults and compared whole, so a preference changed by mistake fails the
        // test even if no line here names it.
        Settings want;
        want.mode = "global";
        want.node = c.node_after;
        want.mtu_9000 = true;
        want.custom_direct = {"example.org"};
        want.last_subscription_url = "https://sub.example/sub/T";
        want.account_expire = "2030-01-01";
        EXPECT_EQ(env.settings, want) << c.node_before;
        EXPECT_EQ(env.status(), "imported nodes=2");
        // The order is part of the contract: the store is saved before the preferences, and
        // success is reported after both.
        EXPECT_EQ(env.calls,
                  (std::vector<std::string>{
                      "fetch [ https://sub.example/sub/T ]", "save_store https://sub.example/sub/T",
                      "save_settings node=" + c.node_after, "write cli-status.txt=imported nodes=2"}));
        EXPECT_EQ(env.logs, std::vector<std::string>{"INFO cli imported nodes=2"});
    }
}

// A kill at any write of an import, then the next start: the preferences name a node of the stored
// subscription and carry its address and expiry, whichever subscription that is.
TEST(Cli, ImportKilledAtEveryWriteIsSettledByTheNextStart) {
    const SubscriptionStore old_store{"https://old.example/sub/OLD", kThreeNodes, "1999-01-01"};
    int completed = 0;
    for (int kill_at = 1; kill_at <= 4; ++kill_at) {
        FakeEnv env;
        env.store = old_store;
        env.settings.node = "c";  // a node only the old subscription has
        env.settings.last_subscription_url = old_store.url;
        env.settings.account_expire = old_store.expire;
        env.settings.mode = "global";
        env.fetched = fetched_two_nodes();
        // With 1 nothing is saved. With 2 the new subscription is stored while the preferences
        // still name "c" and the old address. With 3 both are saved and the status is lost. With 4
        // the command completes.
        env.kill_at_write = kill_at;
        bool killed = false;
        try {
            (void)run_cli_with(env, {"import", "https://sub.example/sub/T"});
        } catch (const FakeEnv::Killed&) {
            killed = true;
        }
        completed += killed ? 0 : 1;

        Settings settings = env.settings;
        // An empty result means there is nothing to correct. After a kill at write 2 it must
        // return preferences moved to the new subscription, because "c" is not among its nodes.
        if (auto settled = settled_preferences(env.store, settings)) {
            settings = *settled;
        }
        ASSERT_TRUE(env.store) << kill_at;
        // The names come from whichever subscription survived, so the check holds for the old and
        // the new one alike.
        auto names = parse_subscription_nodes(env.store->raw);
        ASSERT_TRUE(names) << kill_at;
        EXPECT_NE(std::find(names->begin(), names->end(), settings.node), names->end())
            << "kill at write " << kill_at << ": node " << settings.node;
        EXPECT_EQ(settings.last_subscription_url, env.store->url) << kill_at;
        EXPECT_EQ(settings.account_expire, env.store->expire) << kill_at;
        EXPECT_EQ(settings.mode, "global") << kill_at;
        // Agreeing preferences are left alone.
        EXPECT_FALSE(settled_preferences(env.store, settings)) << kill_at;
    }
    // Writes 1 to 3 are the store, the preferences and the status; the fourth is never reached.
    EXPECT_EQ(completed, 1);
}

// Each case breaks one step, in the order the import performs them, and the expected calls end at
// the broken step. An empty error text means the message is taken from the node parser instead of
// being written out here.
TEST(Cli, ImportFailuresStopWhereTheyHappen) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(FakeEnv&)> arrange;
        std::string error;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no address",
         {"import"},
         [](FakeEnv& e) { e.fetched = std::unexpected(Error("Subscription URL must be http or https")); },
         "Subscription URL must be http or https",
         {"fetch []"}},
        {"download",
         {"import", "https://sub.example/sub/T"},
         [](FakeEnv& e) { e.fetched = std::unexpected(Error("HTTP 500").context("订阅下载失败")); },
         "订阅下载失败: HTTP 500",
         {"fetch [https://sub.example/sub/T]"}},
        {"saving the store",
         {"import", "https://sub.example/sub/T"},
         [](FakeEnv& e) {
             e.fetched = fetched_two_nodes();
             e.store_error = Error("Disk full (os error 112)");
         },
         "Disk full (os error 112)",
         {"fetch [https://sub.example/sub/T]", "save_store https://sub.example/sub/T"}},
        // Checked before anything is stored, so the working subscription stays.
        {"nodes of the fetched text",
         {"import", "https://sub.example/sub/T"},
         [](FakeEnv& e) {
             // The download itself succeeds and the text is valid JSON, but it holds no nodes, so
             // the failure has to come from the node check.
             e.fetched = FetchedSubscription{"https://sub.example/sub/T", "{}", ""};
         },
         "",  // the node parser's own text, in the user's language
         {"fetch [https://sub.example/sub/T]"}},
        {"a node the core would refuse",
         {"import", "https://sub.example/sub/T"},
         [](FakeEnv& e) {
             std::string raw = kTwoNodes;
             // The replaced text is 10 characters long, quotes included. Only its first occurrence
             // changes, so a single bad port in the first node must be enough to reject the whole
             // subscription.
             raw.replace(raw.find("\"port\":443"), 10, "\"port\":0");
             e.fetched = FetchedSubscription{"https://sub.example/sub/T", raw, ""};
         },
         "",
         {"fetch [https://sub.example/sub/T]"}},
        {"saving the settings",
         {"import", "https://sub.example/sub/T"},
         [](FakeEnv& e) {
             e.fetched = fetched_two_nodes();
             e.settings_error = Error("Access is denied. (os error 5)");
         },
         "Access is denied. (os error 5)",
         {"fetch [https://sub.example/sub/T]", "save_store https://sub.example/sub/T",
          "save_settings node=b"}},
        {"writing the status",
         {"import", "https://sub.example/sub/T"},
         [](FakeEnv& e) {
             e.fetched = fetched_two_nodes();
             e.write_errors.emplace(kCliStatusFile, Error("Access is denied. (os error 5)"));
         },
         "Access is denied. (os error 5)",
         {"fetch [https://sub.example/sub/T]", "save_store https://sub.example/sub/T", "save_settings node=b",
          "write cli-status.txt=imported nodes=2"}},
    };
    for (const Case& c : cases) {
        FakeEnv env;
        // "b" is in the fetched list, so the later cases expect it to be kept in the save_settings
        // call.
        env.settings.node = "b";
        c.arrange(env);
        // Taken after arrange, so what a case sets up isn't mistaken for a change made by the
        // command.
        const auto store_before = env.store;
        const Settings settings_before = env.settings;
        auto r = run_cli_with(env, c.args);
        ASSERT_FALSE(r) << c.what;
        // Reading error() is valid here only because the parser rejects the text of both cases
        // that leave the error empty.
        const std::string want =
            c.error.empty() ? parse_subscription_nodes(env.fetched->raw).error().full() : c.error;
        EXPECT_EQ(r.error().full(), want) << c.what;
        EXPECT_EQ(env.calls, c.calls) << c.what;
        EXPECT_EQ(env.status(), "<none>") << c.what;
        // A single call means the import got no further than the fetch or the node check, so the
        // earlier subscription and preferences must be intact.
        if (c.calls.size() == 1) {
            EXPECT_EQ(env.store, store_before) << c.what;
            EXPECT_EQ(env.settings, settings_before) << c.what;
        }
    }
}

TEST(Cli, LatencyMeasuresEveryNodeInOrderAndStops) {
    FakeEnv env;
    env.store = SubscriptionStore{"https://sub.example/sub/T", kThreeNodes, ""};
    env.settings.node = "b";
    // Stands in for the measurement: it advances the fake clock, which is where the reported total
    // comes from, and returns one failed node between two good ones.
    env.batch = [&env](const std::vector<std::string>&) {
        env.t += 2345ms + 999us;  // rounded down to whole milliseconds
        return std::vector<CliProbeResult>{
            {"a", 1234u},
            {"b", std::unexpected(Error("operation timed out").context("超时"))},
            {"c", 5u},
        };
    };
    ASSERT_TRUE(run_cli_with(env, {"latency"}));
    // Shown values are the raw milliseconds divided by 10 without rounding: 1234 gives 123 and 5
    // gives 0. A failed node keeps its place in the list with a fixed word.
    EXPECT_EQ(env.status(), "latency ms=2345 a=123 b=超时 c=0");
    // The engine is stopped before the status is written, so whoever reads the result finds the
    // measuring engine already told to stop.
    EXPECT_EQ(env.calls, (std::vector<std::string>{"run_engine g=7 url=https://sub.example/sub/T node=b",
                                                   "latency_batch a b c", "stop_engine",
                                                   "write cli-status.txt=latency ms=2345 a=123 b=超时 c=0"}));
    // The log carries what the status leaves out: the raw value of each node and the full cause of
    // a failure.
    EXPECT_EQ(env.logs,
              (std::vector<std::string>{
                  "INFO latency a raw_ms=1234 show=123", "INFO latency b timeout 超时: operation timed out",
                  "INFO latency c raw_ms=5 show=0", "INFO cli latency ms=2345 a=123 b=超时 c=0"}));
}

TEST(Cli, LatencyStatusTextForEveryTimeout) {
    // Neither error is a timeout, yet both show the same word: the status text doesn't tell causes
    // apart.
    const std::vector<CliProbeResult> all_failed = {{"n1", std::unexpected(Error("未连接"))},
                                                    {"n2", std::unexpected(Error("测速线程中断"))}};
    EXPECT_EQ(latency_status_text(17, all_failed), "latency ms=17 n1=超时 n2=超时");
    // The values 9 and 10 sit on either side of the division step, giving 0 and 1.
    EXPECT_EQ(latency_status_text(0, {{"x", 9u}, {"y", 10u}}), "latency ms=0 x=0 y=1");
}

TEST(Cli, LatencyFailuresBeforeTheBatch) {
    {
        FakeEnv env;
        env.store = SubscriptionStore{"https://sub.example/sub/T", kThreeNodes, ""};
        env.engine = std::unexpected(Error("缺少 wintun.dll"));
        auto r = run_cli_with(env, {"latency"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "缺少 wintun.dll");
        // The engine is left as run_engine left it: no batch, no stop, no status.
        EXPECT_EQ(env.calls, std::vector<std::string>{"run_engine g=7 url=https://sub.example/sub/T node="});
    }
    {
        FakeEnv env;
        // Text that can't be parsed must fail before the engine is started, so the call list stays
        // empty.
        env.store = SubscriptionStore{"https://sub.example/sub/T", "not json", ""};
        EXPECT_FALSE(run_cli_with(env, {"latency"}));
        EXPECT_TRUE(env.calls.empty());
    }
}

// The request is looked for every 300 ms. The hook plants it once 900 ms have passed, which gives
// exactly three sleeps before the engine stops.
TEST(Cli, ConnectHoldsTheConnectionUntilAStopRequest) {
    FakeEnv env;
    env.store = SubscriptionStore{"https://sub.example/sub/T", kTwoNodes, ""};
    // If this stale request weren't deleted before the first wait, the new connection would end at
    // once. The expected calls place that deletion after the connected status.
    env.files[kCliStopFile] = "stop";  // left over from an earlier request
    env.meanwhile = [](FakeEnv& e, Clock::duration since) {
        if (since >= 900ms) {
            e.files[kCliStopFile] = "stop";
        }
    };
    ASSERT_TRUE(run_cli_with(env, {"connect", "ignored"}));
    EXPECT_EQ(env.calls,
              (std::vector<std::string>{"run_engine g=7 url=https://sub.example/sub/T node=", "intent true",
                                        "write cli-status.txt=connected", "delete cli-stop", "sleep 300",
                                        "sleep 300", "sleep 300", "stop_engine", "intent false",
                                        "write cli-status.txt=disconnected"}));
    EXPECT_EQ(env.intent, false);
    EXPECT_EQ(env.status(), "disconnected");
    EXPECT_TRUE(env.files.count(kCliStopFile));  // the disconnect command deletes it
    EXPECT_EQ(env.logs, (std::vector<std::string>{"INFO cli connected", "INFO cli disconnected"}));
}

TEST(Cli, ConnectRemoteRecordsTheCurrentPeersBeforeConnecting) {
    FakeEnv env;
    env.store = SubscriptionStore{"https://sub.example/sub/T", kTwoNodes, ""};
    env.peers = std::vector<Ipv4>{ip("1.2.3.4"), ip("203.0.113.9")};
    // The request appears after the first sleep, which lets the held connection end quickly.
    env.meanwhile = [](FakeEnv& e, Clock::duration) { e.files[kCliStopFile] = "stop"; };
    ASSERT_TRUE(run_cli_with(env, {"connect", "remote"}));
    // Guards the three index reads below, since an out-of-range index would be undefined behaviour
    // instead of a test failure.
    ASSERT_GE(env.calls.size(), 3u);
    EXPECT_EQ(env.calls[0], "collect_remote_peers");
    EXPECT_EQ(env.calls[1], "set_remote_peers 1.2.3.4 203.0.113.9");
    EXPECT_EQ(env.calls[2], "run_engine g=7 url=https://sub.example/sub/T node=");

    // Only the exact word asks for it.
    FakeEnv other;
    // Same subscription and same stop hook, so the argument's capital letter is the difference
    // under test.
    other.store = env.store;
    other.meanwhile = env.meanwhile;
    ASSERT_TRUE(run_cli_with(other, {"connect", "Remote"}));
    EXPECT_EQ(other.calls[0], "run_engine g=7 url=https://sub.example/sub/T node=");
}

// Every case runs "connect remote", so the peers are collected first. A failure before the
// connection is up needs no teardown by the command; one after it must stop the engine and save
// the intent as false.
TEST(Cli, ConnectFailures) {
    struct Case {
        const char* what;
        std::function<void(FakeEnv&)> arrange;
        std::string error;
        std::vector<std::string> calls;
    };
    const std::string run = "run_engine g=7 url=https://sub.example/sub/T node=";
    const Case cases[] = {
        {"peers",
         [](FakeEnv& e) { e.peers = std::unexpected(Error("无法读取远程连接")); },
         "无法读取远程连接",
         {"collect_remote_peers"}},
        {"engine",
         [](FakeEnv& e) { e.engine = std::unexpected(Error("TUN 网卡没有出现")); },
         "TUN 网卡没有出现",
         {"collect_remote_peers", "set_remote_peers", run}},
        // A connection that cannot be reported is taken down again before the process ends, so no
        // exclusion route or adapter outlives it.
        {"intent",
         [](FakeEnv& e) { e.intent_error = Error("Access is denied. (os error 5)"); },
         "Access is denied. (os error 5)",
         {"collect_remote_peers", "set_remote_peers", run, "intent true", "stop_engine", "intent false"}},
        {"status",
         [](FakeEnv& e) { e.write_errors.emplace(kCliStatusFile, Error("Access is denied. (os error 5)")); },
         "Access is denied. (os error 5)",
         {"collect_remote_peers", "set_remote_peers", run, "intent true", "write cli-status.txt=connected",
          "stop_engine", "intent false"}},
    };
    for (const Case& c : cases) {
        FakeEnv env;
        env.store = SubscriptionStore{"https://sub.example/sub/T", kTwoNodes, ""};
        c.arrange(env);
        auto r = run_cli_with(env, {"connect", "remote"});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().full(), c.error) << c.what;
        EXPECT_EQ(env.calls, c.calls) << c.what;
        // Written as "not true" because two outcomes are right: empty when no save succeeded, and
        // false after a teardown. In the intent case the error also hits the second save, so the
        // value stays empty.
        EXPECT_NE(env.intent, true) << c.what;
    }
}

TEST(Cli, RemoteListsThePeersWithoutRecordingThem) {
    struct Case {
        std::vector<Ipv4> peers;
        std::string status;
    };
    // The list is joined with commas without blanks. With no peers the word keeps its trailing
    // blank, which a reader of the status has to expect.
    const Case cases[] = {{{}, "remote "},
                          {{ip("8.8.4.4")}, "remote 8.8.4.4"},
                          {{ip("1.2.3.4"), ip("203.0.113.9")}, "remote 1.2.3.4,203.0.113.9"}};
    for (const Case& c : cases) {
        FakeEnv env;
        env.peers = c.peers;
        ASSERT_TRUE(run_cli_with(env, {"remote"}));
        EXPECT_EQ(env.status(), c.status);
        // No set_remote_peers call may appear, since listing must not alter what a later connect
        // would exclude.
        EXPECT_EQ(env.calls,
                  (std::vector<std::string>{"collect_remote_peers", "write cli-status.txt=" + c.status}));
    }
    FakeEnv env;
    // The context added last is printed first, followed by a colon and the original text.
    env.peers = std::unexpected(Error("table query failed: 87").context("无法读取远程连接"));
    auto r = run_cli_with(env, {"remote"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "无法读取远程连接: table query failed: 87");
    EXPECT_EQ(env.status(), "<none>");
}

// The wait ends at once when no other instance is running, or when the request file and the
// adapter are both gone, and at the latest after 8000 ms. It is checked every 200 ms. In the
// window case the file goes at the 400 ms check and the adapter at 1000 ms, so the later of the
// two decides and the result is 1000.
TEST(Cli, DisconnectWaitsForTheOtherInstanceAtMostEightSeconds) {
    struct Case {
        const char* what;
        std::function<bool(Clock::duration)> adapter;
        std::function<Result<std::vector<ProcessImage>>(Clock::duration)> processes;
        std::function<void(FakeEnv&, Clock::duration)> meanwhile;
        long waited_ms;
    };
    const auto forever = [](Clock::duration) { return true; };
    const auto never = [](Clock::duration) { return false; };
    const auto other = [](Clock::duration) -> Result<std::vector<ProcessImage>> {
        return with_other_instance();
    };
    const auto nothing = [](FakeEnv&, Clock::duration) {};
    // A window takes the request up by deleting the file.
    const auto window_takes_it_at = [](Clock::duration when) {
        // Captures the time by value because the returned hook outlives this call. The hook runs
        // only after sleeps, so a request due at 300 ms is taken up at 400 ms.
        return [when](FakeEnv& e, Clock::duration since) {
            if (since >= when) {
                e.files.erase(kCliStopFile);
            }
        };
    };
    const Case cases[] = {
        {"no other instance", forever,
         [](Clock::duration) -> Result<std::vector<ProcessImage>> {
             // One entry is this process and the other merely starts with the same name, so
             // neither justifies waiting, even with an adapter present.
             return std::vector<ProcessImage>{{100, "Kelpa-TUN.exe"}, {300, "kelpa-tun.exe.old"}};
         },
         nothing, 0},
        {"unreadable process list", forever,
         [](Clock::duration) -> Result<std::vector<ProcessImage>> {
             // A list that can't be read counts as no other instance, so the command goes on to
             // clean up instead of failing or waiting.
             return std::unexpected(Error("denied"));
         },
         nothing, 0},
        {"a busy window keeps the adapter and the file", forever, other, nothing, 8000},
        {"the window disconnects", [](Clock::duration since) { return since < 1000ms; }, other,
         window_takes_it_at(300ms), 1000},
        {"a window that is not connected", never, other, window_takes_it_at(400ms), 400},
        {"a connect process stops, then ends", [](Clock::duration since) { return since < 600ms; },
         [](Clock::duration since) -> Result<std::vector<ProcessImage>> {
             // The adapter is gone at 600 ms but the request file is still there, so the wait must
             // last until this process leaves the list at 1000 ms.
             if (since < 1000ms) {
                 return with_other_instance();
             }
             return std::vector<ProcessImage>{{100, "Kelpa-TUN.exe"}};
         },
         nothing, 1000},
        {"a connect process without an adapter still sees the request", never,
         [](Clock::duration since) -> Result<std::vector<ProcessImage>> {
             if (since < 600ms) {
                 return with_other_instance();
             }
             return std::vector<ProcessImage>{};
         },
         nothing, 600},
    };
    for (const Case& c : cases) {
        FakeEnv env;
        env.adapter = c.adapter;
        env.process_list = c.processes;
        env.meanwhile = c.meanwhile;
        ASSERT_TRUE(run_cli_with(env, {"disconnect"})) << c.what;
        // Exact equality works because the fake clock moves by the requested sleeps and nothing
        // else.
        EXPECT_EQ(env.elapsed_ms(), c.waited_ms) << c.what;
        std::vector<std::string> want = {"write cli-stop=stop", "write cli-status.txt=disconnect-requested"};
        // One sleep for each 200 ms waited: 8000 gives 40, 1000 gives 5 and 0 gives none.
        for (long t = 0; t < c.waited_ms; t += 200) {
            want.push_back("sleep 200");
        }
        // The cleanup is the same however the wait ended, including after the full eight seconds.
        // The request file is deleted last before the final status, so the other instance can see
        // it during the whole wait.
        want.insert(want.end(), {"remove_leftover_adapters", "intent false", "delete cli-stop",
                                 "write cli-status.txt=disconnected"});
        EXPECT_EQ(env.calls, want) << c.what;
        EXPECT_EQ(env.intent, false) << c.what;
        EXPECT_FALSE(env.files.count(kCliStopFile)) << c.what;
        EXPECT_EQ(env.logs,
                  (std::vector<std::string>{"INFO cli disconnect-requested", "INFO cli disconnected"}));
    }
}

TEST(Cli, DisconnectFailures) {
    {
        FakeEnv env;
        // Without the request file no other process could be told to stop, so the command must end
        // here, before it reports a request or cleans up.
        env.write_errors.emplace(kCliStopFile, Error("Access is denied. (os error 5)"));
        auto r = run_cli_with(env, {"disconnect"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Access is denied. (os error 5)");
        EXPECT_EQ(env.calls, std::vector<std::string>{"write cli-stop=stop"});
    }
    {
        FakeEnv env;
        // The process list is empty by default, so there is no wait and the failure comes during
        // cleanup. The status then stays at the request, and the stop file isn't deleted because
        // no call follows the failed save.
        env.intent_error = Error("Access is denied. (os error 5)");
        auto r = run_cli_with(env, {"disconnect"});
        ASSERT_FALSE(r);
        EXPECT_EQ(env.status(), "disconnect-requested");
        EXPECT_EQ(env.calls.back(), "intent false");
    }
}

// The own id is 100. Letter case in the image name is ignored, but the name must match from end to
// end: a trailing blank, a prefix, a missing extension or an underscore makes it a different
// program.
TEST(Cli, OtherInstanceIsAnotherProcessOfExactlyThatImageName) {
    struct Case {
        ProcessImage process;
        bool other;
    };
    const Case cases[] = {
        {{200, "Kelpa-TUN.exe"}, true},        {{200, "KELPA-TUN.EXE"}, true},
        {{100, "Kelpa-TUN.exe"}, false},       {{200, "Kelpa-TUN.exe "}, false},
        {{200, "xKelpa-TUN.exe"}, false},      {{200, "Kelpa-TUN"}, false},
        {{200, "Kelpa-TUN-Setup.exe"}, false}, {{200, "kelpa_tun.exe"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_other_instance(c.process, 100), c.other) << c.process.image << " " << c.process.pid;
    }
}
