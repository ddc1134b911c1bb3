/*
 * Turns the gateway, routing and leak-blocking settings into checked plain values, and picks the
 * physical interface from a list the caller supplies. Gateway and routing entries go through the
 * same prefix parser, whose errors are passed up with the setting's name added. Nothing here calls
 * the system or keeps state between calls, so the functions can run in any order. The filter plan
 * alone has no failure result: names it does not know are handed back for the caller to judge.
 */
#include "tun_plan.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint32_t mask_of(unsigned length) {
    // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. A /30 shifts by 2
    // and gives 0xFFFFFFFC; the length must not exceed 32.
    return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

std::string quoted(std::string_view s) {
    std::string q(1, '"');
    q.append(s);
    q += '"';
    return q;
}

std::string address_text(std::uint32_t a) {
    return ipv4_text({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                      static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
}

}  // namespace

Result<Ipv4Prefix> parse_ipv4_prefix(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return fail(quoted(text) + " has no prefix length");
    }
    const auto address = parse_ipv4_strict(text.substr(0, slash));
    const std::string_view length = text.substr(slash + 1);
    unsigned n = 0;
    // The loop below still runs over bad or overlong text, where the unsigned sum may wrap, but
    // this flag then stays false and the number is ignored.
    bool digits = !length.empty() && length.size() <= 2;
    for (char c : length) {
        digits = digits && c >= '0' && c <= '9';
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // Two digits allow up to 99, hence the check against 32. A leading zero is refused, so "/08"
    // fails while "/0" and "/8" pass.
    if (!address || !digits || n > 32 || (length.size() == 2 && length[0] == '0')) {
        return fail(quoted(text) + " is not an IPv4 prefix");
    }
    const auto& a = *address;
    return Ipv4Prefix{
        (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3], n};
}

std::string ipv4_prefix_text(const Ipv4Prefix& p) {
    return address_text(p.address) + "/" + std::to_string(p.length);
}

Result<TunAddressing> tun_addressing(const std::vector<std::string>& gateway) {
    if (gateway.empty()) {
        return fail("the tun inbound has no gateway");
    }
    auto prefix = parse_ipv4_prefix(gateway.front());
    if (!prefix) {
        return fail(std::move(prefix.error()).context("tun gateway"));
    }
    const std::uint32_t mask = mask_of(prefix->length);
    const std::uint32_t network = prefix->address & mask;
    const std::uint32_t broadcast = network | ~mask;
    const std::uint32_t a = prefix->address;
    TunAddressing out{a, prefix->length, 0};
    // Has to come before the next test, which would turn down both addresses of a /31 as network
    // and broadcast.
    if (prefix->length == 31) {
        out.stack_address = a ^ 1;  // both addresses of a /31 are hosts
    } else if (prefix->length > 31 || a == network || a == broadcast) {
        return fail("tun gateway " + gateway.front() + " is not a host of a network with room for two");
    } else {
        // The next address up, or the one below when that would be the broadcast: in the /30
        // above, .1 gets .2 and .2 gets .1. With a /30 or shorter, the step down cannot land on
        // the network address.
        out.stack_address = a + 1 != broadcast ? a + 1 : a - 1;
    }
    const std::uint32_t top = a >> 24;
    if (top == 0 || top == 127 || top >= 224) {
        return fail("tun gateway " + gateway.front() + " is not a unicast address");
    }
    return out;
}

Result<std::vector<TunRoute>> tun_routes(const std::vector<std::string>& table) {
    std::vector<TunRoute> routes;
    for (const std::string& entry : table) {
        auto prefix = parse_ipv4_prefix(entry);
        if (!prefix) {
            return fail(std::move(prefix.error()).context("autoSystemRoutingTable"));
        }
        if ((prefix->address & ~mask_of(prefix->length)) != 0) {
            return fail("autoSystemRoutingTable: " + entry + " has host bits set (the network is " +
                        ipv4_prefix_text({prefix->address & mask_of(prefix->length), prefix->length}) + ")");
        }
        // A repeated entry is dropped without an error, so each destination is planned once, in
        // the order of its first mention.
        const bool seen = std::any_of(routes.begin(), routes.end(),
                                      [&](const TunRoute& r) { return r.destination == *prefix; });
        if (!seen) {
            routes.push_back({*prefix, 0});
        }
    }
    return routes;
}

Result<NetInterface> choose_outbound_interface(const std::vector<NetInterface>& interfaces,
                                               std::uint64_t tun_luid) {
    const NetInterface* best = nullptr;
    for (const NetInterface& i : interfaces) {
        // The check for a metric is also what permits the dereferences below, for the candidate
        // and for the best so far.
        if (i.luid == tun_luid || !i.up || i.loopback || i.ipv4.empty() || !i.default_route_metric) {
            continue;
        }
        // Lowest metric first, then lowest index, so equal metrics give the same choice whatever
        // order the system lists the interfaces in.
        if (best == nullptr ||
            std::tie(*i.default_route_metric, i.index) < std::tie(*best->default_route_metric, best->index)) {
            best = &i;
        }
    }
    if (best == nullptr) {
        return fail("no network interface besides the tunnel has an IPv4 default route");
    }
    return *best;
}

WfpPlan wfp_plan(const std::vector<std::string>& block_leak) {
    WfpPlan plan;
    bool dns = false;
    bool misconfigured_tun = false;
    // Names only set flags here, so giving one twice does not double its filters; an unknown name
    // is likewise reported once.
    for (const std::string& name : block_leak) {
        if (name == "dns") {
            dns = true;
        } else if (name == "misconfigtun") {
            misconfigured_tun = true;
        } else if (std::find(plan.not_planned.begin(), plan.not_planned.end(), name) ==
                   plan.not_planned.end()) {
            plan.not_planned.push_back(name);
        }
    }
    if (dns) {
        for (WfpLayer layer :
             {WfpLayer::ConnectV4, WfpLayer::ConnectV6, WfpLayer::RecvAcceptV4, WfpLayer::RecvAcceptV6}) {
            for (std::uint8_t protocol : {kUdp, kTcp}) {
                const std::string suffix = std::string(protocol == kUdp ? " UDP" : " TCP");
                // The weights settle overlaps, highest first: the core's own program (14), then
                // the adapter (13), then the block (12). The values are positional: after the
                // weight come own_program, tun_interface, protocol, port and IPv6 network.
                plan.filters.push_back({"Kelpa: DNS of the core" + suffix, layer, WfpAction::Permit, 14, true,
                                        false, protocol, 53, std::nullopt});
                plan.filters.push_back({"Kelpa: DNS through the tunnel" + suffix, layer, WfpAction::Permit,
                                        13, false, true, protocol, 53, std::nullopt});
                plan.filters.push_back({"Kelpa: DNS elsewhere" + suffix, layer, WfpAction::Block, 12, false,
                                        false, protocol, 53, std::nullopt});
            }
        }
    }
    if (misconfigured_tun) {
        // Below the DNS filters, so DNS to a link-local server is still a DNS leak and blocked.
        Ipv6Prefix loopback;
        // ::1/128, a single address.
        loopback.address[15] = 1;
        loopback.length = 128;
        Ipv6Prefix link_local;
        // fe80::/10, the link-local range.
        link_local.address[0] = 0xfe;
        link_local.address[1] = 0x80;
        link_local.length = 10;
        for (WfpLayer layer : {WfpLayer::ConnectV6, WfpLayer::RecvAcceptV6}) {
            plan.filters.push_back({"Kelpa: IPv6 of the core", layer, WfpAction::Permit, 10, true, false,
                                    std::nullopt, std::nullopt, std::nullopt});
            plan.filters.push_back({"Kelpa: IPv6 loopback", layer, WfpAction::Permit, 10, false, false,
                                    std::nullopt, std::nullopt, loopback});
            plan.filters.push_back({"Kelpa: IPv6 link-local", layer, WfpAction::Permit, 10, false, false,
                                    std::nullopt, std::nullopt, link_local});
            // Has no conditions, so it catches all that the weight 10 permits above do not match;
            // at an equal or higher weight it could override them.
            plan.filters.push_back({"Kelpa: IPv6 around the tunnel", layer, WfpAction::Block, 9, false, false,
                                    std::nullopt, std::nullopt, std::nullopt});
        }
    }
    return plan;
}
