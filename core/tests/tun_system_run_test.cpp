// A running core's changes around its adapter: made by the start, taken back by the stop after the
// adapter's packets have stopped and before the adapter goes, and a start that cannot make one of
// them fails whole.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "instance.h"

namespace {

// Runs a whole core on a fake adapter and a fake system that write what is asked of them into one
// shared log, then compares that log with the expected order of calls. The core gets both fakes
// from the factories in its start options, and the adapter's settings from a generated JSON
// document. A named step can be made to fail, which shows how a half-made start is undone. Undoing
// is logged partly by calls and partly by destructors, so the fakes share ownership of the log
// with the test. Taking the log empties it, so a second take holds just what happened since the
// first.
struct Log {
    std::mutex lock;
    std::vector<std::string> calls;
    void add(std::string s) {
        // Held while appending, so an entry added on a core thread cannot race with a take on the
        // test's thread.
        std::lock_guard g(lock);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> take() {
        std::lock_guard g(lock);
        return std::move(calls);
    }
};

class LoggedSession final : public kcore::PacketSession {
public:
    explicit LoggedSession(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    // The adapter's end is seen through destruction alone, so this entry marks the moment the core
    // lets go of the session.
    ~LoggedSession() override { log_->add("adapter gone"); }
    void start_reading(Receive) override { log_->add("packets start"); }
    void stop_reading() override { log_->add("packets stop"); }
    void send(std::span<const std::uint8_t>) override {}

private:
    std::shared_ptr<Log> log_;
};

class LoggedSystem final : public TunSystem {
public:
    LoggedSystem(std::shared_ptr<Log> log, std::string fail_at)
        : log_(std::move(log)), fail_at_(std::move(fail_at)) {}
    Result<void> add_address(const TunTarget& t, const TunAddressing&) override {
        return step("address " + t.name);
    }
    void remove_address(const TunTarget&, const TunAddressing&) override { log_->add("-address"); }
    Result<void> set_mtu(const TunTarget&, std::uint32_t mtu) override {
        return step("mtu " + std::to_string(mtu));
    }
    Result<void> set_dns(const TunTarget&, const std::vector<std::uint32_t>&) override { return step("dns"); }
    void clear_dns(const TunTarget&) override { log_->add("-dns"); }
    // Offers a single interface that is up and has a default route, so the automatic choice of
    // outbound interface has one candidate. Its index 3 is what the start test expects back as
    // "bind 3". The lookup itself is not logged.
    Result<std::vector<NetInterface>> interfaces() override {
        NetInterface wire;
        wire.index = 3;
        wire.luid = 0x33;
        wire.up = true;
        wire.ipv4 = {0x0A000001u};
        wire.default_route_metric = 1;
        return std::vector<NetInterface>{wire};
    }
    // An empty index stands for taking the binding back and is logged as "unbind". It returns
    // nothing, so it cannot be picked as the failing step.
    void bind_outbound(std::optional<std::uint32_t> index) override {
        log_->add(index ? "bind " + std::to_string(*index) : "unbind");
    }
    Result<void> add_route(const TunTarget&, const TunRoute& r) override {
        return step("route " + ipv4_prefix_text(r.destination));
    }
    void remove_route(const TunTarget&, const TunRoute& r) override {
        log_->add("-route " + ipv4_prefix_text(r.destination));
    }
    Result<std::unique_ptr<TunFilters>> add_filters(const TunTarget&,
                                                    const std::vector<WfpFilter>&) override {
        if (auto r = step("filters"); !r) {
            return fail(r.error());
        }
        // The filters have no removal call: dropping the returned object is what removes them, so
        // the destructor makes the entry.
        struct Held final : TunFilters {
            std::shared_ptr<Log> log;
            ~Held() override { log->add("-filters"); }
        };
        auto held = std::make_unique<Held>();
        // Must be set before the object can be destroyed, because the destructor writes through
        // this pointer.
        held->log = log_;
        return std::unique_ptr<TunFilters>(std::move(held));
    }

private:
    Result<void> step(const std::string& call) {
        log_->add(call);
        if (call == fail_at_) {
            return fail("system says no");
        }
        return {};
    }
    std::shared_ptr<Log> log_;
    std::string fail_at_;
};

// The values come back in the expected logs: the name in "address Kelpa", the mtu in "mtu 1500",
// and the two routes, which together cover all of IPv4, in the order listed here.
std::string document() {
    const Json doc = {
        {"inbounds",
         {{{"protocol", "tun"},
           {"tag", "tun-in"},
           {"settings",
            {{"autoOutboundsInterface", "auto"},
             {"autoSystemRoutingTable", {"0.0.0.0/1", "128.0.0.0/1"}},
             {"autoSystemWfpBlockLeak", {"dns", "misconfigtun"}},
             {"dns", {"172.19.0.2"}},
             {"gateway", {"172.19.0.1/30"}},
             {"mtu", 1500},
             {"name", "Kelpa"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}},
    };
    return dump_json(doc);
}

kcore::StartOptions options(const std::shared_ptr<Log>& log, const std::string& fail_at) {
    kcore::StartOptions opts;
    // The factories capture the log by value, so they stay usable after this function returns,
    // whenever the core calls them.
    opts.test_session = [log] { return std::make_unique<LoggedSession>(log); };
    opts.test_system = [log, fail_at] { return std::make_unique<LoggedSystem>(log, fail_at); };
    return opts;
}

TEST(TunSystemRun, StartMakesTheChangesAndStopTakesThemBackBeforeTheAdapterGoes) {
    auto log = std::make_shared<Log>();
    auto core = kcore::Instance::start(document(), options(log, ""));
    ASSERT_TRUE(core) << core.error().full();
    const std::vector<std::string> started = {"address Kelpa", "mtu 1500",        "dns",
                                              "bind 3",        "route 0.0.0.0/1", "route 128.0.0.0/1",
                                              "filters",       "packets start"};
    EXPECT_EQ(log->take(), started);
    core->reset();
    // Reads as the start in reverse, with packets stopped first and the adapter gone last. The mtu
    // has no entry because the system interface has no call that undoes it. The log is read
    // straight after the reset, so the teardown must be complete when the reset returns.
    const std::vector<std::string> stopped = {"packets stop",     "-filters",    "-route 128.0.0.0/1",
                                              "-route 0.0.0.0/1", "unbind",      "-dns",
                                              "-address",         "adapter gone"};
    EXPECT_EQ(log->take(), stopped);
}

TEST(TunSystemRun, AStepThatFailsFailsTheStartAndLeavesNothing) {
    auto log = std::make_shared<Log>();
    auto core = kcore::Instance::start(document(), options(log, "route 128.0.0.0/1"));
    ASSERT_FALSE(core);
    // The message names the inbound's tag, then the step, then the system's own words.
    EXPECT_EQ(core.error().full(), "inbound \"tun-in\": route 128.0.0.0/1: system says no");
    const std::vector<std::string> calls = log->take();
    // Stops the test here when fewer than four calls were logged, since calls.end() - 4 would then
    // point before the beginning.
    ASSERT_GE(calls.size(), 4u);
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"unbind", "-dns", "-address", "adapter gone"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "packets start"), 0)
        << "packets flowed before the start was whole";
}

TEST(TunSystemRun, SettingsItCannotCarryOutRefuseTheStartBeforeAnyChange) {
    auto log = std::make_shared<Log>();
    auto doc = parse_json(document());
    ASSERT_TRUE(doc);
    (*doc)["inbounds"][0]["settings"]["autoSystemWfpBlockLeak"] = {"dns", "ipv6-everything"};
    auto core = kcore::Instance::start(dump_json(*doc), options(log, ""));
    ASSERT_FALSE(core);
    EXPECT_NE(core.error().full().find("\"ipv6-everything\" is not known"), std::string::npos)
        << core.error().full();
    // An empty log also rules out a session that was made and dropped again, as its destructor
    // would have logged "adapter gone".
    EXPECT_TRUE(log->take().empty());
}

}  // namespace
