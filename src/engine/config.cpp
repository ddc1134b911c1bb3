/*
 * Turns a subscription, a selected node name and the run's inputs into the JSON configuration of
 * the proxy core. read_subscription makes the checks that can fail and leaves a Plan; the section
 * builders that follow have no error path of their own. The sections are tied together by tags:
 * tun-in, dns-client, direct, dns-out and the node tags must be spelled alike where they are
 * defined and where a routing rule names them. In rule mode the same domain lists feed DNS and
 * routing, so a name is looked up along the path its traffic will take.
 */
#include "engine/config.h"

#include <algorithm>
#include <initializer_list>

#include "base/adapter_id.h"
#include "base/builtin.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/domain_rules.h"
#include "engine/nodes.h"

namespace {

// What the node pass learns from the subscription; the DNS section and the routing rules are made
// from it.
struct Plan {
    // Converted outbounds in subscription order; a non-empty list is guaranteed once
    // read_subscription succeeds.
    Json nodes = Json::array();
    std::string chosen_tag;
    std::string node_address;
    // True when the subscription lists node_address under kelpa.dns.unbound; lookups then go to
    // the DNS server on the node itself instead of public DoH.
    bool unbound = false;
    std::vector<std::string> resolvers;
    std::vector<std::string> custom_direct;
    std::vector<std::string> custom_proxy;
};

// A JSON Pointer walk that never throws: an object step takes the member of that name, an array step
// needs an index in the canonical decimal form.
const Json* at_pointer(const Json& root, std::initializer_list<std::string_view> tokens) {
    // The result points into root, so it is valid only while that document lives unchanged. A
    // missing member, a bad index or a step into a scalar gives null.
    const Json* at = &root;
    for (std::string_view token : tokens) {
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) {
                return nullptr;
            }
            at = &*it;
        } else if (at->is_array()) {
            auto index = parse_u32(token);
            // "0" selects the first element, but "00" is refused, and so is an index equal to the
            // size.
            if (!index || (token.size() > 1 && token[0] == '0') || *index >= at->size()) {
                return nullptr;
            }
            at = &(*at)[*index];
        } else {
            return nullptr;
        }
    }
    return at;
}

std::string node_kind(const Json& item) {
    // "protocol" wins over "type", but a "protocol" that is not a string is passed over and "type"
    // is still tried. With neither, the empty result makes the caller skip the item.
    for (const char* key : {"protocol", "type"}) {
        auto it = item.find(key);
        if (it != item.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

// The setting may be one string or an array; array items that are not strings are ignored. The
// address is expected already trimmed, because only the listed side is trimmed here.
bool listed_unbound(const Json& doc, std::string_view address) {
    const Json* value = at_pointer(doc, {"kelpa", "dns", "unbound"});
    if (value == nullptr) {
        return false;
    }
    auto matches = [&](const Json& v) {
        if (!v.is_string()) {
            return false;
        }
        std::string_view candidate = trim_unicode(v.get_ref<const std::string&>());
        return !candidate.empty() && ascii_iequals(candidate, address);
    };
    if (value->is_array()) {
        for (const auto& item : *value) {
            if (matches(item)) {
                return true;
            }
        }
        return false;
    }
    return matches(*value);
}

std::vector<std::string> resolver_list(const Json& doc) {
    if (const Json* value = at_pointer(doc, {"kelpa", "dns", "resolver"}); value != nullptr) {
        // A value that yields no strings counts as absent, so the built-in resolvers take over.
        if (auto listed = json_string_list(*value); !listed.empty()) {
            return listed;
        }
    }
    return builtin_resolver_list();
}

Result<Plan> read_subscription(std::string_view raw,
                               std::string_view selected_name,
                               const CoreConfigInput& input) {
    auto doc = parse_json(raw);
    if (!doc) {
        return fail(std::move(doc.error()).context("订阅不是 JSON"));
    }
    const Json* outbounds = at_pointer(*doc, {"outbounds"});
    if (outbounds == nullptr || !outbounds->is_array()) {
        return fail("订阅没有 outbounds");
    }
    Plan plan;
    // Entries of other kinds are skipped, but one VLESS entry that cannot be converted fails the
    // whole build, even when a different node is selected.
    for (const auto& item : *outbounds) {
        if (!item.is_object() || node_kind(item) != "vless") {
            continue;
        }
        // The detail is the node parser's to give; the build keeps its one message.
        auto node = core_node_outbound(item);
        if (!node) {
            return fail("订阅节点无效");
        }
        plan.nodes.push_back(std::move(*node));
    }
    if (plan.nodes.empty()) {
        return fail("订阅里没有 VLESS 节点");
    }

    // This points into plan.nodes, so the list must not grow or move until the tag and address
    // have been copied out. A blank selected name keeps the first node.
    const Json* chosen = &plan.nodes[0];
    if (std::string_view wanted = trim_unicode(selected_name); !wanted.empty()) {
        chosen = nullptr;
        for (const auto& node : plan.nodes) {
            // The wanted name is trimmed and the tag is compared exactly as it stands; if two
            // nodes share a tag, the first one is taken.
            if (node["tag"].get_ref<const std::string&>() == wanted) {
                chosen = &node;
                break;
            }
        }
        if (chosen == nullptr) {
            return fail("找不到节点 " + std::string(selected_name));
        }
    }
    plan.chosen_tag = (*chosen)["tag"].get<std::string>();

    // The address is read from the converted outbound, so this path relies on the shape that
    // core_node_outbound produces. The "0" is an index into the vnext array.
    const Json* address = at_pointer(*chosen, {"settings", "vnext", "0", "address"});
    if (address == nullptr || !address->is_string()) {
        return fail("节点没有地址");
    }
    std::string_view host = trim_unicode(address->get_ref<const std::string&>());
    // A trailing dot marks a fully qualified name: "example.org." becomes "example.org", the form
    // used in the "full:" DNS entry. An address made only of dots ends up empty and is refused
    // below.
    while (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    if (host.empty()) {
        return fail("节点地址为空");
    }
    plan.node_address = std::string(host);
    plan.unbound = listed_unbound(*doc, plan.node_address);
    plan.resolvers = resolver_list(*doc);
    plan.custom_direct = domain_rule_list(input.custom_direct);
    plan.custom_proxy = domain_rule_list(input.custom_proxy);
    return plan;
}

// ---- DNS section ----

std::string public_doh_address() {
    return "https://" + builtin_settings().public_doh_ip + "/dns-query";
}

// The node's own DNS server: loopback as the node sees it, reached through the node.
Json node_dns_server() {
    return {{"address", "tcp://127.0.0.1"}, {"port", 53}, {"skipFallback", false}, {"timeoutMs", 800}};
}

Json dns_section(const Plan& plan, const CoreConfigInput& input) {
    const auto& settings = builtin_settings();
    Json servers = Json::array();
    // The node's own name is resolved outside the tunnel, so reaching the node never depends on it.
    for (std::size_t i = 0; i < plan.resolvers.size(); ++i) {
        // "full:" matches this exact name and not its subdomains. With skipFallback set, these
        // servers answer for the node's name only and are not tried for others.
        Json server = {{"address", plan.resolvers[i]},
                       {"domains", {"full:" + plan.node_address}},
                       {"port", 53},
                       {"skipFallback", true},
                       {"timeoutMs", 1500}};
        // With two resolvers, only the second (i = 1) gets finalQuery. A lookup of the node's name
        // that fails there ends, rather than going on to servers that are themselves reached
        // through the node.
        if (i + 1 == plan.resolvers.size()) {
            server["finalQuery"] = true;
        }
        servers.push_back(std::move(server));
    }
    if (input.rule_mode) {
        // The user's direct domains come first, matching their place in the routing rules. The
        // server is left out when the list is empty, since an entry without domains would not be
        // limited to any.
        if (!plan.custom_direct.empty()) {
            servers.push_back({{"address", settings.domestic_dns_ip},
                               {"domains", plan.custom_direct},
                               {"port", 53},
                               {"skipFallback", true}});
        }
        // This is a copy, because the built-in list is shared by the whole program and must not
        // receive the user's entries.
        Json proxied_domains = builtin_proxy_domains();
        for (const auto& entry : plan.custom_proxy) {
            proxied_domains.push_back(entry);
        }
        // Names bound for the node are resolved through the node in both cases: by its own DNS
        // server when it is listed as unbound, otherwise by public DoH.
        Json proxied = plan.unbound
                           ? node_dns_server()
                           : Json{{"address", public_doh_address()}, {"port", 443}, {"skipFallback", true}};
        proxied["domains"] = std::move(proxied_domains);
        servers.push_back(std::move(proxied));
        servers.push_back({{"address", settings.domestic_dns_ip},
                           {"domains", builtin_direct_domains()},
                           {"port", 53},
                           {"skipFallback", true}});
    } else if (plan.unbound) {
        // Outside rule mode this server has no domain list, so it is the general server and the
        // public DoH entry after it is the fallback.
        servers.push_back(node_dns_server());
    }
    // It carries no domains and does not skip fallback, so it takes the names that no earlier
    // server claims.
    servers.push_back({{"address", public_doh_address()}, {"port", 443}});
    // The tag marks the core's own DNS queries; dns_client_rule matches on the same text. If the
    // two differed, those queries would fall through to the general rules.
    return {{"disableCache", false},
            {"queryStrategy", "UseIPv4"},
            {"serveStale", false},
            {"servers", std::move(servers)},
            {"tag", "dns-client"}};
}

// ---- routing ----

// Dotted IPv4 as resolver entries write it: leading zeros allowed, the text kept as written.
bool loose_ipv4(std::string_view s) {
    int parts = 0;
    while (true) {
        std::size_t dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        if (part.empty() || part.size() > 3) {
            return false;
        }
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
            // At most three digits reach this point, so the value stays at or below 999 and cannot
            // overflow.
            value = value * 10 + (c - '0');
        }
        if (value > 255 || ++parts > 4) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return parts == 4;
        }
        s.remove_prefix(dot + 1);
    }
}

Json resolver_addresses(const std::vector<std::string>& resolvers) {
    Json out = Json::array();
    for (std::string_view entry : resolvers) {
        for (std::string_view scheme : {"https://", "h2c://"}) {
            if (entry.starts_with(scheme)) {
                entry.remove_prefix(scheme.size());
                break;
            }
        }
        entry = entry.substr(0, entry.find('/'));
        entry = entry.substr(0, entry.find(':'));
        if (!loose_ipv4(entry)) {
            continue;
        }
        std::string cidr = std::string(entry) + "/32";
        if (std::find(out.begin(), out.end(), cidr) == out.end()) {
            out.push_back(std::move(cidr));
        }
    }
    return out;
}

Json dns_client_rule(Json ip, const std::string& outbound) {
    // Limits a rule to queries made by the core's own DNS client, so that application traffic to
    // the same address still follows the later rules.
    return {{"inboundTag", {"dns-client"}}, {"ip", std::move(ip)}, {"outboundTag", outbound}};
}

Json routing_section(const Plan& plan, const CoreConfigInput& input) {
    const auto& settings = builtin_settings();
    const std::string& node = plan.chosen_tag;
    // The first matching rule wins, so the order of the pushes below is the policy itself.
    Json rules = Json::array();
    rules.push_back(
        {{"inboundTag", {"tun-in"}}, {"network", "udp,tcp"}, {"outboundTag", "dns-out"}, {"port", "53"}});
    rules.push_back(dns_client_rule(resolver_addresses(plan.resolvers), "direct"));
    rules.push_back(dns_client_rule({settings.domestic_dns_ip + "/32"}, "direct"));
    // Sends public DoH through the node. An address that is also a listed resolver has already
    // matched the direct rule above.
    rules.push_back(dns_client_rule({settings.public_doh_ip + "/32"}, node));
    if (plan.unbound) {
        Json rule = dns_client_rule({"127.0.0.1/32"}, node);
        rule["port"] = 53;
        rules.push_back(std::move(rule));
    }
    rules.push_back({{"ip",
                      {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                       "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"}},
                     {"outboundTag", "direct"}});
    // Ties each probe login to the outbound it measures. These rules stand ahead of the domain
    // rules and the catch-all, which would choose the outbound by destination and so measure the
    // wrong node.
    if (input.probe_port) {
        for (const auto& entry : input.probe_entries) {
            rules.push_back({{"outboundTag", entry.tag}, {"user", {entry.user}}});
        }
    }
    if (input.rule_mode) {
        // User lists precede the built-in ones, so they can override them, and a domain in both
        // user lists goes direct.
        if (!plan.custom_direct.empty()) {
            rules.push_back({{"domain", plan.custom_direct}, {"outboundTag", "direct"}});
        }
        if (!plan.custom_proxy.empty()) {
            rules.push_back({{"domain", plan.custom_proxy}, {"outboundTag", node}});
        }
        // Proxy domains must precede direct ones: linkedin.cn matches "domain:linkedin.cn" here,
        // while the direct list's "domain:cn" would also cover it.
        rules.push_back({{"domain", builtin_proxy_domains()}, {"outboundTag", node}});
        rules.push_back({{"domain", builtin_direct_domains()}, {"outboundTag", "direct"}});
        rules.push_back({{"ip", {"geoip:cn"}}, {"outboundTag", "direct"}});
    }
    // Names the chosen node outright. Without this rule the core would send unmatched traffic to
    // its first outbound, which is the first node of the subscription and not necessarily the
    // selected one.
    rules.push_back({{"network", "tcp,udp"}, {"outboundTag", node}});
    // With "AsIs" the router does not resolve a name to try the IP rules, so these apply to
    // destinations already given as addresses.
    return {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}};
}

// ---- inbounds and outbounds ----

Json inbounds_section(const CoreConfigInput& input) {
    Json inbounds = Json::array();
    // The two /1 routes together cover all IPv4 and are more specific than a default route, so
    // they win without replacing it. The /30 leaves two host addresses, .1 for the adapter and .2
    // for DNS. With routeOnly, a sniffed host name is used to pick a rule while the connection
    // keeps its original destination.
    inbounds.push_back(
        {{"protocol", "tun"},
         {"settings",
          {{"autoOutboundsInterface", "auto"},
           {"autoSystemRoutingTable", {"0.0.0.0/1", "128.0.0.0/1"}},
           {"autoSystemWfpBlockLeak", {"dns", "misconfigtun"}},
           {"dns", {"172.19.0.2"}},
           {"gateway", {"172.19.0.1/30"}},
           {"mtu", input.mtu},
           {"name", kAdapterName}}},
         {"sniffing", {{"destOverride", {"http", "tls"}}, {"enabled", true}, {"routeOnly", true}}},
         {"tag", "tun-in"}});
    // The probe listener exists only when a port is given, the same condition that adds its
    // routing rules. It binds to loopback and asks for a password; the user name in each account
    // is what those rules match.
    if (input.probe_port) {
        Json accounts = Json::array();
        for (const auto& entry : input.probe_entries) {
            accounts.push_back({{"pass", entry.pass}, {"user", entry.user}});
        }
        inbounds.push_back(
            {{"listen", "127.0.0.1"},
             {"port", *input.probe_port},
             {"protocol", "socks"},
             {"settings", {{"accounts", std::move(accounts)}, {"auth", "password"}, {"udp", false}}},
             {"tag", "probe-in"}});
    }
    return inbounds;
}

Json outbounds_section(Json nodes) {
    // The helpers go behind the nodes, under the tags that the routing rules use.
    nodes.push_back({{"protocol", "freedom"}, {"tag", "direct"}});
    nodes.push_back({{"protocol", "blackhole"}, {"tag", "block"}});
    nodes.push_back({{"protocol", "dns"}, {"tag", "dns-out"}});
    return nodes;
}

// The maker's own services come from a distributor's setting, a comma-separated list.
std::vector<std::string> maker_service_entries() {
    std::vector<std::string> out;
    std::string_view rest = builtin_settings().maker_service_domains;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // Blank pieces and those that normalize to nothing are dropped, so "a.com,,b.com," gives
        // two entries.
        if (std::string domain = normalize_domain(rest.substr(0, comma)); !domain.empty()) {
            out.push_back("domain:" + domain);
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return out;
}

}  // namespace

// Used for both DNS and routing. "domain:" covers the name and its subdomains, so "domain:in"
// takes the whole country domain.
const std::vector<std::string>& builtin_proxy_domains() {
    static const std::vector<std::string> list = {
        "geosite:google",
        "geosite:tiktok",
        "geosite:alibaba@!cn",
        "geosite:naver",
        "geosite:coupang",
        "geosite:whatsapp",
        "geosite:facebook",
        "geosite:twitter",
        "geosite:instagram",
        "geosite:youtube",
        "geosite:netflix",
        "geosite:telegram",
        "geosite:zoom",
        "geosite:linkedin",
        // trading and shopping platforms and apps
        "domain:binance.com",
        "domain:tradingview.com",
        "domain:ebay.com",
        "domain:etsy.com",
        "domain:mercadolibre.com",
        // an AI chat service
        "domain:openai.com",
        "domain:chatgpt.com",
        "domain:oaistatic.com",
        "domain:oaiusercontent.com",
        // the national site of a professional network
        "domain:linkedin.cn",
        // whole country domains
        "domain:in",
        "domain:sa",
        "domain:br",
        "domain:kr",
    };
    return list;
}

const std::vector<std::string>& builtin_direct_domains() {
    // Built once, on the first call, because the maker's entries are read from the settings; the
    // returned reference stays valid for the rest of the program.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out = {
            "geosite:cn",
            "domain:cn",
            "domain:com.cn",
            // seller portals of cross-border marketplaces
            "domain:sellercentral.amazon.com",
            "domain:seller.walmart.com",
            // an e-commerce group's content delivery
            "domain:360buyimg.com",
            // one device maker: main site, cloud, mail, content delivery, app store, DNS
            "domain:apple.com",
            "domain:icloud.com",
            "domain:icloud-content.com",
            "domain:apple-cloudkit.com",
            "domain:me.com",
            "domain:mzstatic.com",
            "domain:cdn-apple.com",
            "domain:aaplimg.com",
            "domain:itunes.com",
            "domain:apple-dns.net",
        };
        for (auto& entry : maker_service_entries()) {
            out.push_back(std::move(entry));
        }
        // Remote-desktop sessions must not detour through the node.
        for (const char* entry : {"domain:teamviewer.com", "domain:anydesk.com", "domain:rustdesk.com",
                                  "domain:todesk.com", "domain:oray.com", "domain:splashtop.com",
                                  "domain:parsec.app", "domain:realvnc.com", "domain:logmein.com"}) {
            out.push_back(entry);
        }
        return out;
    }();
    return list;
}

Result<std::string> build_core_config(std::string_view raw,
                                      std::string_view selected_name,
                                      const CoreConfigInput& input) {
    auto plan = read_subscription(raw, selected_name, input);
    if (!plan) {
        return fail(std::move(plan.error()));
    }
    // The DNS and routing sections read the plan while it is still whole.
    Json doc = {{"dns", dns_section(*plan, input)},
                {"env", {{"xray.location.asset", input.asset_dir}}},
                {"inbounds", inbounds_section(input)},
                {"log", {{"access", "none"}, {"logLevel", "warning"}}},
                {"policy", {{"levels", {{"0", {{"connIdle", 60}}}}}}},
                {"routing", routing_section(*plan, input)}};
    // Set last, because this moves the nodes out of the plan.
    doc["outbounds"] = outbounds_section(std::move(plan->nodes));
    return dump_json(doc);
}
