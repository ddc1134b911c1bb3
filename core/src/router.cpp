#include "router.h"

#include <algorithm>

namespace kcore {

Result<Router> Router::build(const std::vector<RuleConfig>& rules,
                             const std::vector<Outbound>& outbounds,
                             GeoLoader& geo) {
    Router r;
    std::size_t n = 0;
    for (const auto& rc : rules) {
        const std::string where = "routing rule " + std::to_string(n++);
        Rule rule;
        rule.inbound_tags = rc.inbound_tags;
        rule.users = rc.users;
        rule.tcp = rc.tcp;
        rule.udp = rc.udp;
        rule.ports = rc.ports;
        for (const auto& d : rc.domains) {
            if (auto added = rule.domains.add_entry(d, geo); !added) {
                return fail(std::move(added.error()).context(where));
            }
        }
        rule.has_domain = rc.has_domain;
        for (const auto& ip : rc.ips) {
            if (auto added = rule.ips.add_entry(ip, geo); !added) {
                return fail(std::move(added.error()).context(where));
            }
        }
        rule.ips.finish();
        rule.has_ip = rc.has_ip;
        auto it = std::find_if(outbounds.begin(), outbounds.end(),
                               [&](const Outbound& o) { return o.tag == rc.outbound_tag; });
        if (it == outbounds.end()) {
            return fail(where + ": unknown outbound \"" + rc.outbound_tag + "\"");
        }
        rule.outbound = static_cast<std::size_t>(it - outbounds.begin());
        r.rules_.push_back(std::move(rule));
    }
    return r;
}

std::size_t Router::pick(const RouteQuery& q) const {
    const Endpoint& d = q.destination;
    const std::string_view name = d.is_domain() ? std::string_view(d.domain) : q.sniffed_domain;
    for (const auto& rule : rules_) {
        if (!rule.inbound_tags.empty() && std::find(rule.inbound_tags.begin(), rule.inbound_tags.end(),
                                                    q.origin.inbound_tag) == rule.inbound_tags.end()) {
            continue;
        }
        if (!rule.users.empty() && (q.origin.user.empty() || std::find(rule.users.begin(), rule.users.end(),
                                                                       q.origin.user) == rule.users.end())) {
            continue;
        }
        if ((rule.tcp || rule.udp) && !(q.udp ? rule.udp : rule.tcp)) {
            continue;
        }
        if (!rule.ports.empty() &&
            std::none_of(rule.ports.begin(), rule.ports.end(),
                         [&](const PortRange& p) { return d.port >= p.from && d.port <= p.to; })) {
            continue;
        }
        // Names are not looked up for routing: a domain condition needs a name, an address
        // condition an address.
        if (rule.has_domain && (name.empty() || !rule.domains.match(name))) {
            continue;
        }
        if (rule.has_ip && (d.is_domain() || !rule.ips.match(d.ip))) {
            continue;
        }
        return rule.outbound;
    }
    return 0;
}

}  // namespace kcore
