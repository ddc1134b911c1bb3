#pragma once
// The routing rules: in document order, the first rule whose every condition holds picks the
// outbound. A connection no rule takes goes to the first outbound of the document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config.h"
#include "matcher.h"
#include "net.h"

namespace kcore {

struct RouteQuery {
    const Origin& origin;
    const Endpoint& destination;
    bool udp = false;
    // A host name read from the connection's first bytes while the destination stays an address:
    // domain conditions then match this name, address conditions still the address.
    std::string_view sniffed_domain = {};
};

class Router {
public:
    [[nodiscard]] static Result<Router> build(const std::vector<RuleConfig>& rules,
                                              const std::vector<Outbound>& outbounds,
                                              GeoLoader& geo);
    // The index of the chosen outbound in the document's list.
    [[nodiscard]] std::size_t pick(const RouteQuery& q) const;

private:
    struct Rule {
        std::vector<std::string> inbound_tags;
        std::vector<std::string> users;
        bool has_domain = false;
        DomainMatcher domains;
        bool has_ip = false;
        IpMatcher ips;
        bool tcp = false;
        bool udp = false;
        std::vector<PortRange> ports;
        std::size_t outbound = 0;
    };
    std::vector<Rule> rules_;
};

}  // namespace kcore
