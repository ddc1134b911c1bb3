// The system changes around the adapter: what the settings ask for, the order they are made in,
// and that every way of failing or stopping takes back exactly what was made.
#include "tun_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tun inbound's settings as the client writes them.
Json client_settings() {
    // Carries every setting the plan reads, so a test can replace one member and still have valid
    // input everywhere else.
    auto j =
        parse_json(R"({"autoOutboundsInterface":"auto","autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1"],
        "autoSystemWfpBlockLeak":["dns","misconfigtun"],"dns":["172.19.0.2"],"gateway":["172.19.0.1/30"],
        "mtu":9000,"name":"Kelpa"})");
    EXPECT_TRUE(j.has_value());
    // A literal that does not parse has already failed the expectation above; the default value
    // lets the calling test run on instead of dereferencing an empty result.
    return j ? *j : Json();
}

TEST(TunSystemPlan, TheClientsSettingsAskForEverything) {
    auto plan = plan_tun_system(client_settings(), 9000);
    ASSERT_TRUE(plan) << plan.error().full();
    EXPECT_EQ(plan->addressing.adapter_address, 0xAC130001u);
    EXPECT_EQ(plan->addressing.prefix_length, 30u);
    EXPECT_EQ(plan->mtu, 9000u);
    EXPECT_EQ(plan->dns, std::vector<std::uint32_t>{0xAC130002u});
    EXPECT_TRUE(plan->bind_outbound);
    ASSERT_EQ(plan->routes.size(), 2u);
    // The expected count comes from wfp_plan itself, so adding a filter there does not break this
    // test. At present it is 32: 24 for "dns" (4 layers, 2 protocols, 3 rules) and 8 for
    // "misconfigtun" (2 layers, 4 rules).
    EXPECT_EQ(plan->filters.size(), wfp_plan({"dns", "misconfigtun"}).filters.size());

    // Without any of them: the default network for the adapter, and nothing else.
    auto bare = plan_tun_system(Json::object(), 1500);
    ASSERT_TRUE(bare) << bare.error().full();
    EXPECT_EQ(bare->addressing.adapter_address, 0xAC130001u);
    EXPECT_TRUE(bare->dns.empty());
    EXPECT_FALSE(bare->bind_outbound);
    EXPECT_TRUE(bare->routes.empty());
    EXPECT_TRUE(bare->filters.empty());
}

// Each case replaces a single member of otherwise valid settings, so the refusal can only come
// from that member. The message is matched by a fragment, which must name the offending value or
// the reason, because the full text also carries context.
TEST(TunSystemPlan, WhatCannotBeCarriedOutInFullRefusesTheStart) {
    struct Case {
        const char* member;
        const char* value;
        const char* says;
    };
    for (const Case& c : {
             Case{"dns", R"(["172.19.0.2","::1"])", "\"::1\" is not an IPv4 address"},
             Case{"dns", R"("172.19.0.2")", "dns is not a list of texts"},
             Case{"autoSystemWfpBlockLeak", R"(["dns","everything"])", "\"everything\" is not known"},
             Case{"autoSystemRoutingTable", R"(["0.0.0.0/1",5])", "not a text"},
             Case{"autoSystemRoutingTable", R"(["0.0.0.1/1"])", "host bits"},
             Case{"autoOutboundsInterface", R"("Ethernet 2")", "only \"auto\""},
             Case{"autoOutboundsInterface", "true", "not a text"},
             Case{"gateway", "[]", "no gateway"},
         }) {
        SCOPED_TRACE(std::string(c.member) + " = " + c.value);
        // A fresh copy for each case, so that one bad member does not carry over into the next.
        Json settings = client_settings();
        auto value = parse_json(c.value);
        ASSERT_TRUE(value);
        settings[c.member] = *value;
        auto plan = plan_tun_system(settings, 1500);
        ASSERT_FALSE(plan);
        EXPECT_NE(plan.error().full().find(c.says), std::string::npos) << plan.error().full();
    }
    // Settings that are not an object at all are refused too, unlike the empty object above, which
    // gives the defaults.
    EXPECT_FALSE(plan_tun_system(Json::array(), 1500));
}

// Records every call; the call named `fail_at` fails.
class RecordingSystem final : public TunSystem {
public:
    // The log is held by reference because the changes take ownership of this object and destroy
    // it, while the test reads the log afterwards. The log must therefore be declared before the
    // changes.
    RecordingSystem(std::vector<std::string>& log, std::string fail_at)
        : log_(log), fail_at_(std::move(fail_at)) {}

    Result<void> add_address(const TunTarget& t, const TunAddressing&) override {
        return step("address " + t.name);
    }
    // Undo calls return nothing, so they bypass step() and cannot be made to fail; the leading "-"
    // tells them from the calls that make a change.
    void remove_address(const TunTarget& t, const TunAddressing&) override {
        log_.push_back("-address " + t.name);
    }
    Result<void> set_mtu(const TunTarget&, std::uint32_t mtu) override {
        return step("mtu " + std::to_string(mtu));
    }
    Result<void> set_dns(const TunTarget&, const std::vector<std::uint32_t>&) override { return step("dns"); }
    void clear_dns(const TunTarget&) override { log_.push_back("-dns"); }
    Result<std::vector<NetInterface>> interfaces() override {
        // The call is logged before the list is built, so a listing that succeeds but offers
        // nothing usable still leaves "interfaces" in the log.
        if (auto r = step("interfaces"); !r) {
            return fail(r.error());
        }
        NetInterface tunnel;
        tunnel.index = 9;
        tunnel.luid = 0x99;  // the adapter itself, with the best metric: never chosen
        tunnel.up = true;
        tunnel.ipv4 = {0xAC130001u};
        tunnel.default_route_metric = 0;
        NetInterface ethernet;
        ethernet.index = 4;
        ethernet.luid = 0x44;
        ethernet.up = true;
        ethernet.ipv4 = {0xC0A80102u};
        ethernet.default_route_metric = 25;
        std::vector<NetInterface> list{tunnel};
        // This value is the prefix of no call, so step() lets everything through. The listing
        // succeeds with the tunnel alone, and the failure has to come from choosing an interface,
        // not from the system call.
        if (fail_at_ != "no physical network") {
            list.push_back(ethernet);
        }
        return list;
    }
    // Binding has no result to check, so there is no failure case for it; an empty index means the
    // binding is taken back.
    void bind_outbound(std::optional<std::uint32_t> index) override {
        log_.push_back(index ? "bind " + std::to_string(*index) : "unbind");
    }
    Result<void> add_route(const TunTarget&, const TunRoute& r) override {
        return step("route " + ipv4_prefix_text(r.destination));
    }
    void remove_route(const TunTarget&, const TunRoute& r) override {
        log_.push_back("-route " + ipv4_prefix_text(r.destination));
    }
    Result<std::unique_ptr<TunFilters>> add_filters(const TunTarget&,
                                                    const std::vector<WfpFilter>& f) override {
        if (auto r = step("filters " + std::to_string(f.size())); !r) {
            return fail(r.error());
        }
        // Filters have no remove call: they last as long as the returned handle. Logging from the
        // destructor shows when the changes let go of it.
        struct Held final : TunFilters {
            std::vector<std::string>* log;
            ~Held() override { log->push_back("-filters"); }
        };
        auto held = std::make_unique<Held>();
        held->log = &log_;
        return std::unique_ptr<TunFilters>(std::move(held));
    }

private:
    Result<void> step(const std::string& call) {
        if (call.rfind(fail_at_, 0) == 0 && !fail_at_.empty()) {
            log_.push_back("failed " + call);
            return fail("system says no");
        }
        log_.push_back(call);
        return {};
    }
    std::vector<std::string>& log_;
    std::string fail_at_;
};

TEST(TunSystemChanges, MadeInOrderAndTakenBackInReverse) {
    // The settings say 9000 while the argument says 1500; the "mtu 1500" expected below shows that
    // the argument is the one applied.
    auto plan = plan_tun_system(client_settings(), 1500);
    ASSERT_TRUE(plan);
    const std::string filters = "filters " + std::to_string(plan->filters.size());
    std::vector<std::string> log;
    auto changes =
        TunSystemChanges::apply(std::make_unique<RecordingSystem>(log, ""), {0x99, "Kelpa"}, *plan);
    ASSERT_TRUE(changes) << changes.error().full();
    ASSERT_TRUE((*changes)->outbound().has_value());
    // Index 4 is the ethernet entry. The tunnel offers the better metric, 0 against 25, but its
    // luid 0x99 is that of the target passed to apply, which rules it out.
    EXPECT_EQ((*changes)->outbound()->index, 4u);
    // The order matters as much as the content: the bind comes before the first route, so the
    // core's sockets are already tied to the physical interface when the routes start to draw
    // traffic into the tunnel.
    const std::vector<std::string> made = {"address Kelpa",     "mtu 1500", "dns",
                                           "interfaces",        "bind 4",   "route 0.0.0.0/1",
                                           "route 128.0.0.0/1", filters};
    EXPECT_EQ(log, made);
    // Emptied so that the second comparison sees the undo calls alone.
    log.clear();
    changes->reset();
    // Eight calls made the changes but six take them back: listing the interfaces alters nothing,
    // and the MTU has no undo call in this interface.
    const std::vector<std::string> taken_back = {
        "-filters", "-route 128.0.0.0/1", "-route 0.0.0.0/1", "unbind", "-dns", "-address Kelpa"};
    EXPECT_EQ(log, taken_back);
}

// The step that fails must not be undone itself, only those that succeeded before it. A failed
// "dns", for instance, is followed by "-address Kelpa" without a "-dns".
TEST(TunSystemChanges, AFailedStepTakesBackWhatCameBeforeIt) {
    auto plan = plan_tun_system(client_settings(), 1500);
    ASSERT_TRUE(plan);
    struct Case {
        const char* fail_at;
        const char* context;
        std::vector<std::string> after_failure;  // the calls that follow the failed one
    };
    for (const Case& c : {
             // With the very first step failing, nothing has been made, so nothing may follow.
             Case{"address", "adapter address 172.19.0.1/30", {}},
             Case{"mtu", "adapter MTU 1500", {"-address Kelpa"}},
             Case{"dns", "adapter DNS server 172.19.0.2", {"-address Kelpa"}},
             Case{"interfaces", "outbound interface", {"-dns", "-address Kelpa"}},
             Case{"no physical network", "outbound interface", {"-dns", "-address Kelpa"}},
             Case{"route 128", "route 128.0.0.0/1", {"-route 0.0.0.0/1", "unbind", "-dns", "-address Kelpa"}},
             Case{"filters",
                  "leak filters",
                  {"-route 128.0.0.0/1", "-route 0.0.0.0/1", "unbind", "-dns", "-address Kelpa"}},
         }) {
        SCOPED_TRACE(c.fail_at);
        std::vector<std::string> log;
        auto changes = TunSystemChanges::apply(std::make_unique<RecordingSystem>(log, c.fail_at),
                                               {0x99, "Kelpa"}, *plan);
        ASSERT_FALSE(changes);
        // The outermost context names the step together with the value it was applying, so a user
        // can tell which setting was refused; the system's own text lies beneath it.
        EXPECT_EQ(changes.error().outermost(), c.context) << changes.error().full();
        // Where it went wrong: the failed call, or the listing that offered no interface to bind.
        const bool listing = std::string(c.fail_at) == "no physical network";
        std::vector<std::string> after;
        bool seen = false;
        for (const std::string& call : log) {
            if (seen) {
                after.push_back(call);
            }
            seen = seen || (listing ? call == "interfaces" : call.rfind("failed ", 0) == 0);
        }
        EXPECT_TRUE(seen) << "the step never came";
        EXPECT_EQ(after, c.after_failure);
    }
}

}  // namespace

// A machine that moves between networks: the interfaces it lists can be changed from the test's
// thread while the changes run (and outlive the TunSystem the changes own).
struct MovingNetwork {
    // Guards all the members below. The test's thread changes the network while the changes list
    // and bind from their own, so every method locks, and the readers return copies instead of
    // references.
    std::mutex lock;
    std::vector<NetInterface> physical;
    std::vector<int> binds;  // -1: unbound
    // Lets the test see that the network was looked at again even when no bind resulted.
    int listings = 0;

    // Replaces the whole list, so at most one physical interface exists at a time; without an
    // index the machine is offline. The luid repeats the index, and 4 and 7 both differ from the
    // adapter's 0x99, so neither is mistaken for the tunnel.
    void connect_to(std::optional<std::uint32_t> index) {
        std::lock_guard hold(lock);
        physical.clear();
        if (index) {
            NetInterface i;
            i.index = *index;
            i.luid = *index;
            i.up = true;
            i.ipv4 = {0xC0A80102u};
            i.default_route_metric = 25;
            physical.push_back(i);
        }
    }
    std::vector<int> bound() {
        std::lock_guard hold(lock);
        return binds;
    }
    int listed() {
        std::lock_guard hold(lock);
        return listings;
    }
};

class MovingSystem final : public TunSystem {
public:
    // Shared ownership keeps the network readable after the changes have destroyed this object,
    // which the checks following the reset rely on.
    explicit MovingSystem(std::shared_ptr<MovingNetwork> net) : net_(std::move(net)) {}
    // The address, MTU, DNS, route and filter calls simply succeed, so only the listings and binds
    // decide the outcome.
    Result<void> add_address(const TunTarget&, const TunAddressing&) override { return {}; }
    void remove_address(const TunTarget&, const TunAddressing&) override {}
    Result<void> set_mtu(const TunTarget&, std::uint32_t) override { return {}; }
    Result<void> set_dns(const TunTarget&, const std::vector<std::uint32_t>&) override { return {}; }
    void clear_dns(const TunTarget&) override {}
    Result<std::vector<NetInterface>> interfaces() override {
        std::lock_guard hold(net_->lock);
        ++net_->listings;
        return net_->physical;
    }
    void bind_outbound(std::optional<std::uint32_t> index) override {
        std::lock_guard hold(net_->lock);
        net_->binds.push_back(index ? static_cast<int>(*index) : -1);
    }
    Result<void> add_route(const TunTarget&, const TunRoute&) override { return {}; }
    void remove_route(const TunTarget&, const TunRoute&) override {}
    Result<std::unique_ptr<TunFilters>> add_filters(const TunTarget&,
                                                    const std::vector<WfpFilter>&) override {
        return std::make_unique<TunFilters>();
    }

private:
    std::shared_ptr<MovingNetwork> net_;
};

TEST(TunSystemChanges, TheCoresSocketsFollowTheMachineToAnotherNetwork) {
    using namespace std::chrono_literals;
    auto plan = plan_tun_system(client_settings(), 1500);
    ASSERT_TRUE(plan);
    auto net = std::make_shared<MovingNetwork>();
    net->connect_to(4);
    auto changes = TunSystemChanges::apply(std::make_unique<MovingSystem>(net), {0x99, "Kelpa"}, *plan, 10ms);
    ASSERT_TRUE(changes) << changes.error().full();
    // Polls instead of sleeping a fixed time: it returns as soon as the condition holds and gives
    // up after 500 sleeps of 10ms, about five seconds. The condition is tested once more at the
    // end, so the last sleep still counts.
    auto wait_for = [](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };
    // Cable to Wi-Fi: bound to the new interface once.
    net->connect_to(7);
    // The whole history is compared, so a second bind to 7 or an unbind in between would fail: 4
    // comes from apply, 7 from following the move.
    ASSERT_TRUE(wait_for([&] {
        return net->bound() == std::vector<int>{4, 7};
    })) << ::testing::PrintToString(net->bound());
    EXPECT_EQ((*changes)->outbound()->index, 7u);
    // No network for a while: the binding stays, so the core's sockets fail rather than loop.
    net->connect_to(std::nullopt);
    // Read after the disconnect, so each listing counted from here on returned an empty list.
    // Waiting for three more gives a follower that lists in sequence time to act on the earlier
    // ones before the binds are checked.
    const int listed = net->listed();
    ASSERT_TRUE(wait_for([&] { return net->listed() > listed + 2; }));
    EXPECT_EQ(net->bound(), (std::vector<int>{4, 7}));
    // Back on the cable.
    net->connect_to(4);
    // The earlier bind to 4 must not suppress this one: what counts is the present binding, 7.
    ASSERT_TRUE(wait_for([&] { return net->bound().size() == 3; }));
    changes->reset();
    EXPECT_EQ(net->bound(), (std::vector<int>{4, 7, 4, -1})) << "unbound last, nothing after";
    const int final_listings = net->listed();
    // Five times the 10ms given to apply, so a follower still running would have a chance to list
    // again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(net->listed(), final_listings) << "the follower ended with the changes";
}
