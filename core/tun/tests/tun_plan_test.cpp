// The tun inbound's decisions: addressing from `gateway`, routes, the outbound interface, the WFP plan.
#include "tun_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace {

// Packs the parts with the first in the top byte, so ip(172, 19, 0, 1) is 0xAC130001. Each part
// must be 0 to 255: nothing is masked, and a larger one would spill into its neighbour.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(TunPlan, PrefixesParseStrictly) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
        unsigned length;
    };
    for (const Case& c :
         {Case{"0.0.0.0/1", true, 0, 1}, Case{"128.0.0.0/1", true, ip(128, 0, 0, 0), 1},
          Case{"172.19.0.1/30", true, ip(172, 19, 0, 1), 30}, Case{"10.0.0.0/0", true, ip(10, 0, 0, 0), 0},
          Case{"1.2.3.4/32", true, ip(1, 2, 3, 4), 32}, Case{"1.2.3.4", false, 0, 0},
          Case{"1.2.3.4/33", false, 0, 0}, Case{"1.2.3.4/", false, 0, 0}, Case{"1.2.3.4/01", false, 0, 0},
          Case{"1.2.3/8", false, 0, 0}, Case{"01.2.3.4/8", false, 0, 0}, Case{" 1.2.3.4/8", false, 0, 0},
          Case{"1.2.3.4/8 ", false, 0, 0}, Case{"1.2.3.4/-1", false, 0, 0}, Case{"/8", false, 0, 0}}) {
        SCOPED_TRACE(c.text);
        auto p = parse_ipv4_prefix(c.text);
        // Has to be an ASSERT: the branches below read the value or the error according to c.ok,
        // which is valid only if the result agrees with it.
        ASSERT_EQ(p.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(p->address, c.address);
            EXPECT_EQ(p->length, c.length);
            EXPECT_EQ(ipv4_prefix_text(*p), c.text);
        } else {
            EXPECT_FALSE(p.error().outermost().empty());
        }
    }
}

TEST(TunPlan, AddressingTakesTheOtherHostOfTheGatewayNetwork) {
    auto a = tun_addressing({"172.19.0.1/30"});
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(a->adapter_address, ip(172, 19, 0, 1));
    EXPECT_EQ(a->prefix_length, 30u);
    EXPECT_EQ(a->stack_address, ip(172, 19, 0, 2));  // also the adapter's DNS address, 172.19.0.2
    struct Case {
        const char* gateway;
        std::uint32_t stack;
    };
    for (const Case& c : {Case{"172.19.0.2/30", ip(172, 19, 0, 1)}, Case{"10.0.0.1/24", ip(10, 0, 0, 2)},
                          Case{"10.0.0.254/24", ip(10, 0, 0, 253)}, Case{"10.0.0.7/31", ip(10, 0, 0, 6)},
                          Case{"10.0.0.6/31", ip(10, 0, 0, 7)}}) {
        SCOPED_TRACE(c.gateway);
        // Only the first gateway entry counts; the second is not even a valid prefix and must not
        // cause a failure.
        auto r = tun_addressing({c.gateway, "ignored"});
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->stack_address, c.stack);
    }
    for (const char* bad : {"172.19.0.0/30", "172.19.0.3/30", "172.19.0.1/32", "127.0.0.1/8", "224.0.0.1/30",
                            "0.0.0.1/30", "172.19.0.1", "garbage"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(tun_addressing({bad}));
    }
    EXPECT_FALSE(tun_addressing({}));
}

TEST(TunPlan, RoutesOfTheTableAreOnLinkNetworks) {
    // The two /1 halves together cover all of IPv4, and being longer than a /0 they win over an
    // existing default route without replacing it.
    auto r = tun_routes({"0.0.0.0/1", "128.0.0.0/1"});
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].destination, (Ipv4Prefix{0, 1}));
    EXPECT_EQ((*r)[1].destination, (Ipv4Prefix{ip(128, 0, 0, 0), 1}));
    EXPECT_EQ((*r)[0].metric, 0u);
    // Repeats are added once; host bits and garbage refuse the whole table.
    auto twice = tun_routes({"0.0.0.0/1", "0.0.0.0/1"});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), 1u);
    auto host_bits = tun_routes({"0.0.0.0/1", "128.0.0.1/1"});
    ASSERT_FALSE(host_bits);
    EXPECT_NE(host_bits.error().full().find("128.0.0.0/1"), std::string::npos) << host_bits.error().full();
    EXPECT_FALSE(tun_routes({"0.0.0.0/1", "nonsense"}));
    // An empty route table is valid and adds nothing, unlike an empty gateway list, which is an
    // error.
    auto none = tun_routes({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(TunPlan, OutboundInterfaceCarriesTheBestDefaultRouteOutsideTheTunnel) {
    const std::uint64_t tun = 0x7000;
    auto iface = [](std::uint32_t index, std::uint64_t luid, bool up, bool loopback, bool has_ipv4,
                    std::optional<std::uint32_t> metric) {
        NetInterface i;
        i.index = index;
        i.luid = luid;
        i.name = "if" + std::to_string(index);
        i.up = up;
        i.loopback = loopback;
        if (has_ipv4) {
            i.ipv4.push_back(ip(192, 168, 1, static_cast<unsigned>(index)));
        }
        i.default_route_metric = metric;
        return i;
    };
    // Interfaces 1 to 4 have lower metrics than the winner's 25, so dropping any one of those
    // exclusions would change the choice. Among the usable ones 55 loses to 25, and the tie
    // between 7 and 8 goes to 7.
    const std::vector<NetInterface> all = {
        iface(1, 0x1000, true, true, true, 1),              // loopback
        iface(2, tun, true, false, true, 0),                // the tunnel's own adapter
        iface(3, 0x3000, false, false, true, 5),            // down
        iface(4, 0x4000, true, false, false, 5),            // no IPv4 address
        iface(5, 0x5000, true, false, true, std::nullopt),  // no default route
        iface(6, 0x6000, true, false, true, 55),            // Wi-Fi
        iface(7, 0x8000, true, false, true, 25),            // Ethernet: the best
        iface(8, 0x9000, true, false, true, 25),            // same metric, higher index
    };
    auto best = choose_outbound_interface(all, tun);
    ASSERT_TRUE(best) << best.error().full();
    EXPECT_EQ(best->index, 7u);
    // Only the tunnel and unusable interfaces: a clear error.
    auto none = choose_outbound_interface({all[0], all[1], all[2], all[3], all[4]}, tun);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().outermost().find("default route"), std::string::npos);
}

TEST(TunPlan, DnsFiltersLetDnsOutOnlyThroughTheTunnelOrFromTheCore) {
    const WfpPlan plan = wfp_plan({"dns", "dns", "something-new"});
    EXPECT_EQ(plan.not_planned, std::vector<std::string>{"something-new"});
    // Each layer needs six filters: for TCP and for UDP, one block, one permit for the core's
    // program and one permit for the tunnel interface. Four layers make 24, and naming "dns" twice
    // must not double them.
    ASSERT_EQ(plan.filters.size(), 4u * 2u * 3u);
    // The key leaves out weight and name, so two filters with the same conditions and action count
    // as a repeat even if those differ.
    std::set<std::tuple<WfpLayer, std::uint8_t, WfpAction, bool, bool>> seen;
    for (const WfpFilter& f : plan.filters) {
        ASSERT_TRUE(f.remote_port.has_value());
        EXPECT_EQ(*f.remote_port, 53);
        ASSERT_TRUE(f.protocol.has_value());
        EXPECT_TRUE(*f.protocol == 6 || *f.protocol == 17);
        // Conditions within one filter must all hold, so a permit naming both the program and the
        // tunnel would be narrower than the two separate permits intended here.
        EXPECT_FALSE(f.own_program && f.tun_interface);
        EXPECT_FALSE(f.remote_v6.has_value());
        // Permits outrank the block; the block has no exception of its own.
        if (f.action == WfpAction::Block) {
            EXPECT_FALSE(f.own_program || f.tun_interface);
            EXPECT_LT(f.weight, 13);
        } else {
            EXPECT_TRUE(f.own_program || f.tun_interface);
            EXPECT_GT(f.weight, 12);
        }
        EXPECT_TRUE(seen.insert({f.layer, *f.protocol, f.action, f.own_program, f.tun_interface}).second)
            << "a filter twice: " << f.name;
    }
    EXPECT_TRUE(wfp_plan({}).filters.empty());
}

// Which IPv6 connection the misconfigured-tunnel filters let through, decided the way the filtering
// engine does: the heaviest matching filter of the sublayer wins.
TEST(TunPlan, Ipv6GoesNowhereButLoopbackLinkLocalAndTheCore) {
    // Both plans are requested together because some cases below depend on how their weights
    // compare, not on either plan alone.
    const WfpPlan plan = wfp_plan({"misconfigtun", "dns"});
    EXPECT_TRUE(plan.not_planned.empty());
    // Compares bit by bit from the top of each byte, so lengths need not be multiples of 8. For
    // fe80::/10, fec0:: agrees up to bit 8 and differs at bit 9, where the mask is 0x40. A length
    // of 0 matches every address.
    auto in_prefix = [](const std::array<std::uint8_t, 16>& a, const Ipv6Prefix& p) {
        for (unsigned bit = 0; bit < p.length; ++bit) {
            const unsigned byte = bit / 8;
            const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
            if ((a[byte] & mask) != (p.address[byte] & mask)) {
                return false;
            }
        }
        return true;
    };
    // Models a TCP connection outside the tunnel: filters tied to the tunnel interface never
    // match, and a condition a filter leaves unset matches anything. On equal weights the earlier
    // filter stays the winner.
    auto decide = [&](WfpLayer layer, const std::array<std::uint8_t, 16>& remote, std::uint16_t port,
                      bool own_program) {
        const WfpFilter* winner = nullptr;
        for (const WfpFilter& f : plan.filters) {
            const bool match = f.layer == layer && (!f.own_program || own_program) && !f.tun_interface &&
                               (!f.remote_port || *f.remote_port == port) &&
                               (!f.protocol || *f.protocol == 6) &&
                               (!f.remote_v6 || in_prefix(remote, *f.remote_v6));
            if (match && (winner == nullptr || f.weight > winner->weight)) {
                winner = &f;
            }
        }
        // With no matching filter the connection is allowed, so a Block result proves that some
        // filter really caught it.
        return winner == nullptr ? WfpAction::Permit : winner->action;
    };
    const std::array<std::uint8_t, 16> global{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> site_local{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char* what;
        WfpLayer layer;
        std::array<std::uint8_t, 16> remote;
        std::uint16_t port;
        bool own_program;
        WfpAction expected;
    };
    // The link-local pair shows the weights at work: port 445 is permitted, while port 53 to the
    // same address is blocked because the DNS block outweighs the link-local permit. The core's
    // own DNS passes, as its permit is heavier still.
    for (const Case& c : {
             Case{"a web site", WfpLayer::ConnectV6, global, 443, false, WfpAction::Block},
             Case{"an incoming connection", WfpLayer::RecvAcceptV6, global, 50000, false, WfpAction::Block},
             Case{"fec0::/10 is not link-local", WfpLayer::ConnectV6, site_local, 443, false,
                  WfpAction::Block},
             Case{"loopback", WfpLayer::ConnectV6, loopback, 443, false, WfpAction::Permit},
             Case{"link-local", WfpLayer::ConnectV6, link_local, 445, false, WfpAction::Permit},
             Case{"link-local DNS is still a DNS leak", WfpLayer::ConnectV6, link_local, 53, false,
                  WfpAction::Block},
             Case{"the core to its node", WfpLayer::ConnectV6, global, 443, true, WfpAction::Permit},
             Case{"the core's own DNS", WfpLayer::ConnectV6, global, 53, true, WfpAction::Permit},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decide(c.layer, c.remote, c.port, c.own_program), c.expected);
    }
    // Filters outside the two IPv6 layers are accepted only if they name a remote port, as the DNS
    // ones do. A filter without a port on another layer would affect IPv4 traffic in general.
    for (const WfpFilter& f : plan.filters) {
        EXPECT_TRUE(f.layer == WfpLayer::ConnectV6 || f.layer == WfpLayer::RecvAcceptV6 || f.remote_port)
            << "IPv4 is the tunnel's business: " << f.name;
    }
}

}  // namespace
