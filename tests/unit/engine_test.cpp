#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/folders.h"
#include "base/json.h"
#include "base/log.h"
#include "engine/nodes.h"
#include "support.h"

namespace {

// The configuration builder's fixture, with its first node made one the core can connect: every
// connect checks the nodes as the core will (a flow and a security it does not speak are refused).
std::string subscription() {
    auto text = read_whole_file(
        path_from_utf8(std::string(KELPA_TEST_SOURCE_DIR) + "/unit/fixtures/config/subscription.json"));
    EXPECT_TRUE(text.has_value());
    auto doc = parse_json_ordered(text.value_or(""));
    EXPECT_TRUE(doc.has_value());
    if (!doc) {
        return "";
    }
    OrderedJson& first = (*doc)["outbounds"][0];
    first["settings"]["vnext"][0]["users"][0].erase("flow");
    first["streamSettings"]["security"] = "tls";
    first["streamSettings"].erase("realitySettings");
    return dump_json(*doc);
}

const std::vector<std::string> kNodes = {"东京 \"1\"", "Singapore"};
const std::string kNoNodes = R"({"outbounds":[{"tag":"d","protocol":"freedom"}]})";
const Ipv4 kA{1, 2, 3, 4};
const Ipv4 kB{5, 6, 7, 8};
const Ipv4 kC{9, 9, 9, 9};

std::string peers_text(const std::vector<Ipv4>& peers) {
    std::string s;
    for (const Ipv4& p : peers) {
        if (!s.empty()) {
            s += ',';
        }
        s += ipv4_text(p);
    }
    return s;
}

// The system as the engine sees it, with a virtual clock. Every call is recorded in order, and a test
// may act at any recorded call (for example raise the generation) through `on_call`.
class FakePorts : public EnginePorts {
public:
    bool libxray = true;
    bool wintun = true;
    Result<Path> dir = Path("prog");
    Result<> load = {};
    std::deque<Result<>> core_answers;  // one per core_run; success once they run out
    std::vector<Ipv4> remembered;
    Result<std::vector<Ipv4>> collected = std::vector<Ipv4>{};
    Result<> add = {};
    Result<std::uint16_t> port = std::uint16_t{41234};
    // Whether the adapter is there at the n-th poll (counted from 0).
    std::function<bool(int)> adapter = [](int) { return true; };
    std::function<void(const std::string&)> on_call;

    std::vector<std::string> calls;
    std::vector<std::string> documents;
    std::vector<std::uint64_t> core_run_times;
    int polls = 0;
    bool peers_cleared = false;
    std::uint64_t clock = 5000;

    void remove_leftover_adapters() override { note("leftover"); }
    Result<Path> program_dir() override {
        note("program_dir");
        return dir;
    }
    bool file_present(const Path& file) override {
        note("present " + path_to_utf8(file.filename()));
        return file.filename() == "libXray.dll" ? libxray : file.filename() == "wintun.dll" ? wintun : false;
    }
    Result<> load_core_library(const Path& library) override {
        note("load " + path_to_utf8(library));
        return load;
    }
    Result<> core_run(std::string_view document) override {
        documents.emplace_back(document);
        core_run_times.push_back(clock);
        Result<> answer = {};
        if (!core_answers.empty()) {
            answer = core_answers.front();
            core_answers.pop_front();
        }
        note(answer ? "run" : "run refused");
        return answer;
    }
    void core_stop() override { note("stop"); }
    void apply_staged_geo() override { note("geo apply"); }
    void start_geo_thread() override {
        // Called under the engine lock, so no lock check here.
        calls.push_back("geo thread");
    }
    std::vector<Ipv4> remembered_peers() override {
        note("remembered");
        return remembered;
    }
    void clear_remembered_peers() override {
        note("clear peers");
        peers_cleared = true;
    }
    Result<std::vector<Ipv4>> collect_remote_peers() override {
        note("collect");
        return collected;
    }
    Result<> add_exclusion_routes(const std::vector<Ipv4>& peers) override {
        note("add " + peers_text(peers));
        return add;
    }
    void delete_exclusion_routes(const std::vector<Ipv4>& peers) override {
        note("delete " + peers_text(peers));
    }
    Result<std::uint16_t> pick_probe_port() override {
        note("port");
        return port;
    }
    Result<> random_bytes(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(next_random_++ * 37 % 256);
        }
        note("random");
        return {};
    }
    bool tun_adapter_present() override {
        const bool there = adapter(polls++);
        note(there ? "adapter" : "no adapter");
        return there;
    }
    std::uint64_t now_ms() override { return clock; }
    void sleep_ms(std::uint32_t ms) override {
        clock += ms;
        note("sleep " + std::to_string(ms));
    }

    [[nodiscard]] bool called(const std::string& c) const {
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    }
    [[nodiscard]] int count(const std::string& c) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), c));
    }
    // Whether `a` was called and `b` was called after the first `a`.
    [[nodiscard]] bool before(const std::string& a, const std::string& b) const {
        auto ia = std::find(calls.begin(), calls.end(), a);
        return ia != calls.end() && std::find(ia, calls.end(), b) != calls.end();
    }

private:
    void note(const std::string& c) {
        // The engine lock must be free whenever the engine calls out: another thread can take it. A
        // lock that stays held fails the test instead of hanging it.
        if (!lock_checker_.engine_lock_free()) {
            ADD_FAILURE() << "engine lock held while calling out: " << c;
        }
        calls.push_back(c);
        if (on_call) {
            on_call(c);
        }
    }

    // One long-lived thread that takes the engine lock on request. A thread per check was too slow to
    // start on a loaded machine under Wine; this one starts once per fake.
    class LockChecker {
    public:
        LockChecker() : worker_([this] { serve(); }) {}
        LockChecker(const LockChecker&) = delete;
        LockChecker& operator=(const LockChecker&) = delete;
        ~LockChecker() {
            {
                std::lock_guard lock(m_);
                stop_ = true;
            }
            cv_.notify_all();
            worker_.join();
        }
        bool engine_lock_free() {
            std::unique_lock lock(m_);
            const std::uint64_t ticket = ++asked_;
            cv_.notify_all();
            return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_ >= ticket; });
        }

    private:
        void serve() {
            std::unique_lock lock(m_);
            while (true) {
                cv_.wait(lock, [&] { return stop_ || asked_ > answered_; });
                if (asked_ > answered_) {
                    const std::uint64_t ticket = asked_;
                    lock.unlock();
                    (void)conn_state();  // blocks while the engine holds its lock
                    lock.lock();
                    answered_ = ticket;
                    cv_.notify_all();
                } else if (stop_) {
                    return;
                }
            }
        }

        std::mutex m_;
        std::condition_variable cv_;
        std::uint64_t asked_ = 0;
        std::uint64_t answered_ = 0;
        bool stop_ = false;
        std::thread worker_;
    };
    LockChecker lock_checker_;
    unsigned next_random_ = 1;
};

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_log().has_value());
        FakePorts reset;
        stop_engine_with(reset, PeerMemory::Keep);
        store_.raw = subscription();
    }

    Result<> connect(FakePorts& ports) {
        return run_engine_with(ports, store_, settings_, connect_generation.load());
    }
    static void supersede() { connect_generation.fetch_add(1); }

    std::string log_text() {
        std::string text;
        for (const auto& name : list_folder(log_dir()).value_or(std::vector<std::string>{})) {
            text += read_text(log_dir() / name);
        }
        return text;
    }

    ScopedProgramData data_;
    SubscriptionStore store_;
    Settings settings_;
};

TEST_F(Engine, ConnectRecordsTheRunningCore) {
    FakePorts p;
    p.remembered = {kB, kA};
    p.collected = std::vector<Ipv4>{kA, kC, kB};
    settings_.custom_direct = {"a.example", "b.example"};
    settings_.custom_proxy = {"c.example"};
    ASSERT_TRUE(connect(p).has_value());

    EXPECT_EQ(conn_state(), ConnState::Connected);
    const EngineState st = engine_snapshot();
    EXPECT_EQ(st.routes, (std::vector<Ipv4>{kB, kA, kC}))
        << "recorded first, then the new ones in collected order";
    EXPECT_EQ(st.probe_port, 41234);
    ASSERT_EQ(st.probe_table.size(), 2u);
    EXPECT_EQ(st.probe_table[0].tag, kNodes[0]);
    EXPECT_EQ(st.probe_table[0].user, "probe0");
    EXPECT_EQ(st.probe_table[1].tag, kNodes[1]);
    EXPECT_EQ(st.probe_table[1].user, "probe1");
    EXPECT_NE(st.probe_table[0].pass, st.probe_table[1].pass);
    EXPECT_FALSE(p.peers_cleared) << "the recorded list stays as recorded";

    // The accounts the probes will use are the ones the core was given.
    ASSERT_EQ(p.documents.size(), 1u);
    auto doc = parse_json(p.documents[0]);
    ASSERT_TRUE(doc.has_value());
    const Json& probe = (*doc)["inbounds"][1];
    EXPECT_EQ(probe["port"], 41234);
    EXPECT_EQ(probe["settings"]["accounts"][1]["pass"], st.probe_table[1].pass);
    EXPECT_EQ((*doc)["env"]["xray.location.asset"], path_to_utf8(geo_dir()));

    EXPECT_EQ(p.calls.front(), "leftover");
    EXPECT_TRUE(p.before("load " + path_to_utf8(Path("prog") / "libXray.dll"), "geo apply"));
    EXPECT_TRUE(p.before("geo apply", "add 5.6.7.8,1.2.3.4,9.9.9.9"));
    EXPECT_TRUE(p.before("add 5.6.7.8,1.2.3.4,9.9.9.9", "run"));
    EXPECT_TRUE(p.before("run", "adapter"));
    EXPECT_EQ(p.calls.back(), "geo thread");
    EXPECT_FALSE(p.called("stop"));

    const std::string log = log_text();
    EXPECT_NE(log.find("INFO custom routing direct=2 proxy=1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO runXray node=东京 \"1\" mode=rule mtu=1500\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(st.probe_table[0].pass), std::string::npos) << "probe passwords never reach the log";
}

TEST_F(Engine, SelectedNodeAndLoggedSettings) {
    struct Case {
        const char* node;
        const char* mode;
        bool mtu_9000;
        const char* line;
    } cases[] = {
        {"", "rule", false, "runXray node=东京 \"1\" mode=rule mtu=1500"},
        {" \t ", "rule", false, "runXray node=东京 \"1\" mode=rule mtu=1500"},
        {"Singapore", " global ", true, "runXray node=Singapore mode= global  mtu=9000"},
        {" Singapore ", "global", false, "runXray node= Singapore  mode=global mtu=1500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FakePorts p;
        settings_.node = c.node;
        settings_.mode = c.mode;
        settings_.mtu_9000 = c.mtu_9000;
        ASSERT_TRUE(connect(p).has_value());
        EXPECT_NE(log_text().find(std::string("INFO ") + c.line + "\n"), std::string::npos);
        auto doc = parse_json(p.documents.at(0));
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ((*doc)["inbounds"][0]["settings"]["mtu"], c.mtu_9000 ? 9000 : 1500);
        stop_engine_with(p, PeerMemory::Keep);
    }

    FakePorts p;
    settings_.node = "Nowhere";
    auto r = connect(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outermost(), "找不到节点 Nowhere");
    EXPECT_EQ(conn_state(), ConnState::Failed);
}

TEST_F(Engine, RefusedWhileSwitching) {
    // A second connect arriving while the first one starts the core, and one arriving while a stop
    // works, are both refused and leave the state alone.
    FakePorts p;
    std::optional<Result<>> inner;
    ConnState during = ConnState::Idle;
    p.on_call = [&](const std::string& c) {
        if (c == "run" && !inner) {
            FakePorts other;
            inner = connect(other);
            during = conn_state();
            EXPECT_TRUE(other.calls.empty());
        }
    };
    ASSERT_TRUE(connect(p).has_value());
    ASSERT_TRUE(inner.has_value());
    ASSERT_FALSE(inner->has_value());
    EXPECT_EQ(inner->error().outermost(), "正在切换连接状态");
    EXPECT_EQ(during, ConnState::Connecting);

    FakePorts q;
    inner.reset();
    q.on_call = [&](const std::string& c) {
        if (c == "stop") {
            FakePorts other;
            inner = connect(other);
            during = conn_state();
        }
    };
    stop_engine_with(q, PeerMemory::Forget);
    ASSERT_TRUE(inner.has_value() && !inner->has_value());
    EXPECT_EQ(inner->error().outermost(), "正在切换连接状态");
    EXPECT_EQ(during, ConnState::Disconnecting);
    EXPECT_EQ(conn_state(), ConnState::Idle);
}

TEST_F(Engine, EnvironmentFailures) {
    struct Case {
        const char* why;
        std::function<void(FakePorts&)> setup;
        std::vector<std::string> chain;
        bool loaded;
    } cases[] = {
        {"no program folder",
         [](FakePorts& p) { p.dir = fail("无法定位程序目录"); },
         {"无法定位程序目录"},
         false},
        {"no libXray.dll", [](FakePorts& p) { p.libxray = false; }, {"缺少 libXray.dll"}, false},
        {"no wintun.dll", [](FakePorts& p) { p.wintun = false; }, {"缺少 wintun.dll"}, false},
        {"load refused",
         [](FakePorts& p) { p.load = fail("无法加载 libXray.dll"); },
         {"无法加载 libXray.dll"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakePorts p;
        p.remembered = {kA};
        c.setup(p);
        auto r = connect(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain(), c.chain);
        EXPECT_EQ(r.error().kind(), ErrorKind::General);
        EXPECT_EQ(conn_state(), ConnState::Failed);
        EXPECT_EQ(p.called("load " + path_to_utf8(Path("prog") / "libXray.dll")), c.loaded);
        EXPECT_FALSE(p.called("geo apply"));
        EXPECT_FALSE(p.called("add 1.2.3.4"));
        EXPECT_FALSE(p.called("run"));
    }
}

TEST_F(Engine, FailuresAfterTheRoutesDeleteThem) {
    struct Case {
        const char* why;
        std::function<void(FakePorts&)> setup;
        std::vector<std::string> chain;
        std::string raw = {};  // the stored subscription; empty: the fixture
    } cases[] = {
        {"no nodes", [](FakePorts&) {}, parse_subscription_nodes(kNoNodes).error().chain(), kNoNodes},
        {"no probe port", [](FakePorts& p) { p.port = fail("bind: in use"); }, {"bind: in use"}},
        {"core refused",
         [](FakePorts& p) { p.core_answers = {fail("bad config")}; },
         {"Xray 启动失败", "bad config"}},
        {"adapter never came",
         [](FakePorts& p) { p.adapter = [](int) { return false; }; },
         {"TUN 网卡没有出现"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakePorts p;
        p.remembered = {kA};
        c.setup(p);
        store_.raw = c.raw.empty() ? subscription() : c.raw;
        auto r = connect(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain(), c.chain);
        EXPECT_EQ(conn_state(), ConnState::Failed);
        EXPECT_EQ(p.count("delete 1.2.3.4"), 1);
        EXPECT_EQ(p.called("stop"), std::string(c.why) == "adapter never came")
            << "only a started core is stopped";
        EXPECT_FALSE(p.called("geo thread"));
    }

    // A failed add leaves the clean-up to the route module, and the error passes unchanged.
    FakePorts p;
    p.remembered = {kA};
    p.collected = fail("无法读取远程连接");
    p.add = fail(Error("route").context("无法添加远程例外 1.2.3.4"));
    auto r = connect(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"无法添加远程例外 1.2.3.4", "route"}));
    EXPECT_TRUE(p.called("add 1.2.3.4")) << "a failed collection leaves the recorded peers alone";
    EXPECT_FALSE(p.called("delete 1.2.3.4"));
    EXPECT_FALSE(p.called("port"));
}

TEST_F(Engine, NoRecordedPeersNoRoutes) {
    FakePorts p;
    ASSERT_TRUE(connect(p).has_value());
    EXPECT_FALSE(p.called("collect"));
    EXPECT_FALSE(std::any_of(p.calls.begin(), p.calls.end(),
                             [](const std::string& c) { return c.starts_with("add"); }));
    EXPECT_TRUE(engine_snapshot().routes.empty());
}

TEST_F(Engine, AdapterWait) {
    // Found at the first look without waiting; found later after whole polls; never found: 8 s.
    {
        FakePorts p;
        ASSERT_TRUE(wait_tun_adapter_with(p, connect_generation.load()).has_value());
        EXPECT_EQ(p.clock, 5000u);
    }
    {
        FakePorts p;
        p.adapter = [](int n) { return n == 3; };
        ASSERT_TRUE(wait_tun_adapter_with(p, connect_generation.load()).has_value());
        EXPECT_EQ(p.clock, 5000u + 3 * 150);
    }
    {
        FakePorts p;
        p.adapter = [](int) { return false; };
        auto r = wait_tun_adapter_with(p, connect_generation.load());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().outermost(), "TUN 网卡没有出现");
        EXPECT_GE(p.clock, 5000u + 8000);
        EXPECT_LT(p.clock, 5000u + 8000 + 150);
        EXPECT_EQ(p.polls, 54);
    }
}

TEST_F(Engine, RetryAfterAStartThatLeftoversSpoiled) {
    for (const char* text : {"tun: adapter ALREADY Exists", "Wintun Not Functioning",
                             "the operation has already been completed"}) {
        SCOPED_TRACE(text);
        {
            FakePorts p;
            p.core_answers = {fail(text)};
            ASSERT_TRUE(connect(p).has_value());
            EXPECT_EQ(conn_state(), ConnState::Connected);
            ASSERT_EQ(p.core_run_times.size(), 2u);
            EXPECT_EQ(p.core_run_times[1] - p.core_run_times[0], 2000u);
            EXPECT_EQ(p.documents[0], p.documents[1]);
            // Leftovers are removed right after the refusal and again just before the second start.
            auto refused = std::find(p.calls.begin(), p.calls.end(), "run refused");
            EXPECT_EQ(*(refused + 1), "leftover");
            auto second = std::find(refused, p.calls.end(), "run");
            EXPECT_EQ(*(second - 1), "leftover");
            stop_engine_with(p, PeerMemory::Keep);
        }
        {
            FakePorts p;
            p.remembered = {kA};
            p.core_answers = {fail(text), fail(Error("inner").context("second refusal"))};
            auto r = connect(p);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().chain(),
                      (std::vector<std::string>{"Xray 启动失败", "second refusal", "inner"}));
            EXPECT_EQ(conn_state(), ConnState::Failed);
            EXPECT_EQ(p.core_run_times.size(), 2u);
            EXPECT_EQ(p.count("delete 1.2.3.4"), 1);
        }
    }
    // Only the outermost text decides; a cause that mentions the words does not.
    FakePorts p;
    p.core_answers = {fail(Error("already exists").context("libXray 调用失败"))};
    auto r = connect(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(p.core_run_times.size(), 1u);
    EXPECT_EQ(r.error().outermost(), "Xray 启动失败");
}

TEST_F(Engine, SupersededAtEachCheck) {
    struct Case {
        const char* why;
        const char* raise_at;       // the recorded call after which the generation moves
        std::deque<Result<>> core;  // the core's answers
        std::function<bool(int)> adapter;
        bool core_started;
        int starts;                  // calls of core_run
        std::uint64_t max_delay_ms;  // from raising to the end of the attempt, on the virtual clock
    } cases[] = {
        {"before the core starts", "random", {}, nullptr, false, 0, 0},
        {"the core refused", "run refused", {fail("bad config")}, nullptr, false, 1, 0},
        {"during the 2 s wait", "sleep 100", {fail("already exists")}, nullptr, false, 1, 100},
        {"right after the start", "run", {}, nullptr, true, 1, 0},
        {"during the adapter wait", "no adapter", {}, [](int) { return false; }, true, 1, 150},
        {"when the adapter appeared", "adapter", {}, nullptr, true, 1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakePorts p;
        p.remembered = {kA};
        p.core_answers = c.core;
        if (c.adapter) {
            p.adapter = c.adapter;
        }
        std::uint64_t raised_at = 0;
        p.on_call = [&](const std::string& call) {
            if (call == c.raise_at && raised_at == 0) {
                raised_at = p.clock;
                supersede();
            }
        };
        auto r = connect(p);
        ASSERT_NE(raised_at, 0u);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(is_superseded(r.error()));
        EXPECT_EQ(r.error().full(), "connect superseded");
        EXPECT_EQ(conn_state(), ConnState::Idle);
        EXPECT_LE(p.clock - raised_at, c.max_delay_ms);
        EXPECT_EQ(p.count("delete 1.2.3.4"), 1);
        EXPECT_EQ(p.called("stop"), c.core_started);
        if (c.core_started) {
            EXPECT_TRUE(p.before("stop", "leftover"));
            EXPECT_TRUE(p.before("stop", "delete 1.2.3.4"));
        }
        EXPECT_EQ(p.count("run") + p.count("run refused"), c.starts) << "no second start";
        EXPECT_FALSE(p.called("geo thread"));
    }
}

TEST_F(Engine, StaleFromTheStartTouchesNothing) {
    FakePorts p;
    ASSERT_TRUE(connect(p).has_value());
    const EngineState before = engine_snapshot();

    FakePorts q;
    const std::uint64_t old = connect_generation.load();
    supersede();
    auto r = run_engine_with(q, store_, settings_, old);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_superseded(r.error()));
    EXPECT_TRUE(q.calls.empty());
    EXPECT_EQ(conn_state(), ConnState::Connected);
    EXPECT_EQ(engine_snapshot().probe_table.size(), before.probe_table.size());
}

TEST_F(Engine, Stop) {
    auto disconnected_lines = [&] {
        const std::string log = log_text();
        int n = 0;
        for (auto at = log.find("INFO disconnected\n"); at != std::string::npos;
             at = log.find("INFO disconnected\n", at + 1)) {
            ++n;
        }
        return n;
    };
    // Without any connect: nothing to stop, still Idle and logged.
    {
        FakePorts p;
        const int lines = disconnected_lines();
        stop_engine_with(p, PeerMemory::Forget);
        EXPECT_EQ(conn_state(), ConnState::Idle);
        EXPECT_EQ(p.calls, (std::vector<std::string>{"stop", "leftover", "delete ", "clear peers"}));
        EXPECT_EQ(disconnected_lines(), lines + 1);
    }
    // After a connect: the routes are deleted once; the probe record stays for its readers.
    for (PeerMemory memory : {PeerMemory::Forget, PeerMemory::Keep}) {
        FakePorts p;
        p.remembered = {kA, kB};
        ASSERT_TRUE(connect(p).has_value());
        ConnState during = ConnState::Idle;
        p.calls.clear();
        p.on_call = [&](const std::string& c) {
            if (c == "stop") {
                during = conn_state();
            }
        };
        stop_engine_with(p, memory);
        EXPECT_EQ(during, ConnState::Disconnecting);
        EXPECT_EQ(conn_state(), ConnState::Idle);
        std::vector<std::string> want = {"stop", "leftover", "delete 1.2.3.4,5.6.7.8"};
        if (memory == PeerMemory::Forget) {
            want.push_back("clear peers");
        }
        EXPECT_EQ(p.calls, want);
        const EngineState st = engine_snapshot();
        EXPECT_TRUE(st.routes.empty());
        EXPECT_EQ(st.probe_port, 41234);
        EXPECT_EQ(st.probe_table.size(), 2u);

        FakePorts again;
        stop_engine_with(again, memory);
        EXPECT_TRUE(again.called("delete ")) << "a second stop has no routes left to delete";
    }
}

TEST(EngineDecisions, AdapterName) {
    EXPECT_TRUE(is_tun_adapter_name("Kelpa"));
    EXPECT_TRUE(is_tun_adapter_name("KELPA"));
    EXPECT_FALSE(is_tun_adapter_name("Kelpa 2"));
    EXPECT_FALSE(is_tun_adapter_name(" Kelpa"));
    EXPECT_FALSE(is_tun_adapter_name("Kelp"));
    EXPECT_FALSE(is_tun_adapter_name("Kelpa\xEF\xBF\xBD"));
}

class BytePorts : public FakePorts {
public:
    std::function<Result<>(std::span<std::uint8_t>)> source;
    Result<> random_bytes(std::span<std::uint8_t> out) override { return source(out); }
};

TEST(EngineDecisions, ProbePasswords) {
    BytePorts p;
    unsigned next = 0;
    p.source = [&](std::span<std::uint8_t> out) -> Result<> {
        for (auto& b : out) {
            // 0, 61, 62, then bytes the alphabet cannot take evenly, then ordinary ones.
            static const std::uint8_t seq[] = {0, 61, 62, 248, 255, 25};
            b = seq[std::min<unsigned>(next++, 5)];
        }
        return {};
    };
    auto pass = make_probe_password(p);
    ASSERT_TRUE(pass.has_value());
    EXPECT_EQ(*pass, "A9A" + std::string(13, 'Z'));

    p.source = [](std::span<std::uint8_t>) -> Result<> { return fail("rng down"); };
    auto down = make_probe_password(p);
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().chain(), (std::vector<std::string>{"无法生成探测密码", "rng down"}));

    // A source that only gives unusable bytes ends instead of spinning.
    p.source = [](std::span<std::uint8_t> out) -> Result<> {
        std::fill(out.begin(), out.end(), 250);
        return {};
    };
    EXPECT_FALSE(make_probe_password(p).has_value());
}

TEST(EngineDecisions, RetryableStartErrors) {
    EXPECT_TRUE(core_start_retryable(Error("A file ALREADY EXISTS")));
    EXPECT_TRUE(core_start_retryable(Error("driver not functioning")));
    EXPECT_TRUE(core_start_retryable(Error("Already Been Completed")));
    EXPECT_FALSE(core_start_retryable(Error("already exist")));
    EXPECT_FALSE(core_start_retryable(Error("not-functioning")));
}

}  // namespace
