#include "config.h"

#include <algorithm>
#include <set>

#include <asio/ip/address.hpp>

#include "base/core_reader.h"
#include "base/text.h"

namespace kcore {
namespace {

Result<SocksInbound> parse_socks(const Obj& in, const Obj& settings) {
    SocksInbound s;
    auto listen = in.text("listen", "0.0.0.0");
    if (!listen) {
        return fail(listen.error());
    }
    s.listen = *listen;
    auto port = port_value(in, "port");
    if (!port) {
        return fail(port.error());
    }
    s.port = *port;
    auto auth = settings.text("auth", "noauth");
    if (!auth) {
        return fail(auth.error());
    }
    if (*auth == "password") {
        s.password_auth = true;
    } else if (*auth != "noauth") {
        return fail(settings.err("unsupported auth \"" + *auth + "\""));
    }
    if (const Json* accounts = settings.get("accounts")) {
        if (!accounts->is_array()) {
            return fail(settings.err("accounts is not a list"));
        }
        std::size_t i = 0;
        for (const auto& a : *accounts) {
            Obj acc(&a, settings.where() + ".accounts[" + std::to_string(i++) + "]");
            if (!a.is_object()) {
                return fail(acc.err("not an object"));
            }
            auto user = acc.text("user", "", true);
            auto pass = acc.text("pass", "", true);
            if (!user) {
                return fail(user.error());
            }
            if (!pass) {
                return fail(pass.error());
            }
            // RFC 1929 carries each in one length byte.
            if (user->empty() || user->size() > 255 || pass->size() > 255) {
                return fail(acc.err("user and pass must be 1 to 255 bytes"));
            }
            s.accounts.push_back({std::move(*user), std::move(*pass)});
        }
    }
    if (s.password_auth && s.accounts.empty()) {
        return fail(settings.err("password auth without accounts"));
    }
    auto udp = settings.flag("udp", false);
    if (!udp) {
        return fail(udp.error());
    }
    if (*udp) {
        return fail(settings.err("udp relay is not supported"));
    }
    s.udp = false;
    return s;
}

Result<Sniffing> parse_sniffing(const Obj& in) {
    auto sn = in.object("sniffing");
    if (!sn) {
        return fail(sn.error());
    }
    Sniffing s;
    auto enabled = sn->flag("enabled", false);
    auto route_only = sn->flag("routeOnly", false);
    auto overrides = sn->texts("destOverride");
    if (!enabled) {
        return fail(enabled.error());
    }
    if (!route_only) {
        return fail(route_only.error());
    }
    if (!overrides) {
        return fail(overrides.error());
    }
    s.enabled = *enabled;
    s.route_only = *route_only;
    for (const auto& o : *overrides) {
        if (o == "http") {
            s.http = true;
        } else if (o == "tls") {
            s.tls = true;
        } else {
            return fail(sn->err("unsupported destOverride \"" + o + "\""));
        }
    }
    if (auto refused = sn->refuse({"domainsExcluded", "metadataOnly"}); !refused) {
        return fail(refused.error());
    }
    return s;
}

Result<TunInbound> parse_tun(const Obj& in, const Obj& settings) {
    TunInbound t;
    auto name = settings.text("name", "", true);
    if (!name) {
        return fail(name.error());
    }
    if (name->empty() || name->size() > 127) {
        return fail(settings.err("name must be 1 to 127 bytes"));
    }
    t.name = *name;
    auto mtu = settings.number("mtu", 1500, 65535);
    if (!mtu) {
        return fail(mtu.error());
    }
    t.mtu = static_cast<std::uint32_t>(*mtu);
    if (const Json* s = in.get("settings")) {
        t.settings = *s;
    }
    auto sniffing = parse_sniffing(in);
    if (!sniffing) {
        return fail(sniffing.error());
    }
    t.sniffing = *sniffing;
    return t;
}

Result<> parse_dns_address(const Obj& o,
                           const std::string& address,
                           std::optional<std::uint16_t> port_member,
                           DnsServer& s) {
    std::string rest = address;
    auto take_scheme = [&](std::string_view scheme) {
        if (rest.starts_with(scheme)) {
            rest.erase(0, scheme.size());
            return true;
        }
        return false;
    };
    bool url = true;
    if (take_scheme("https://")) {
        s.transport = DnsTransport::Https;
        s.port = 443;
    } else if (take_scheme("tcp://")) {
        s.transport = DnsTransport::Tcp;
        s.port = 53;
    } else if (take_scheme("udp://")) {
        s.transport = DnsTransport::Udp;
        s.port = 53;
    } else if (rest.find("://") != std::string::npos || rest == "localhost" || rest == "fakedns") {
        return fail(o.err("unsupported DNS server \"" + address + "\""));
    } else {
        url = false;
        s.transport = DnsTransport::Udp;
    }
    std::string hostport = rest;
    if (url) {
        const std::size_t slash = rest.find('/');
        hostport = rest.substr(0, slash);
        if (slash != std::string::npos) {
            s.path = rest.substr(slash);
        }
        if (s.transport != DnsTransport::Https && slash != std::string::npos && s.path != "/") {
            return fail(o.err("unsupported DNS server \"" + address + "\""));
        }
    }
    // "[v6]:port", "v4:port", or a bare host; a bare IPv6 address has several colons.
    std::string host = hostport;
    std::optional<std::uint16_t> port;
    if (!hostport.empty() && hostport.front() == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string::npos) {
            return fail(o.err("bad DNS server \"" + address + "\""));
        }
        host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') {
                return fail(o.err("bad DNS server \"" + address + "\""));
            }
            auto p = parse_u32(hostport.substr(close + 2));
            if (!p || *p == 0 || *p > 65535) {
                return fail(o.err("bad port in DNS server \"" + address + "\""));
            }
            port = static_cast<std::uint16_t>(*p);
        }
    } else if (std::count(hostport.begin(), hostport.end(), ':') == 1) {
        const std::size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        auto p = parse_u32(hostport.substr(colon + 1));
        if (!p || *p == 0 || *p > 65535) {
            return fail(o.err("bad port in DNS server \"" + address + "\""));
        }
        port = static_cast<std::uint16_t>(*p);
    }
    if (host.empty()) {
        return fail(o.err("bad DNS server \"" + address + "\""));
    }
    asio::error_code ec;
    (void)asio::ip::make_address(host, ec);
    if (ec && s.transport != DnsTransport::Https) {
        // Plain and TCP servers are addressed by literal; looking them up would need DNS itself.
        return fail(o.err("DNS server \"" + address + "\" is not an address literal"));
    }
    s.host = host;
    if (port) {
        s.port = *port;
    } else if (!url && port_member) {
        // The port member serves the bare form; a URL carries its own port or its scheme's.
        s.port = *port_member;
    }
    return {};
}

Result<DnsConfig> parse_dns(const Obj& dns) {
    DnsConfig d;
    auto tag = dns.text("tag", "dns");
    if (!tag) {
        return fail(tag.error());
    }
    d.tag = tag->empty() ? "dns" : *tag;
    auto qs = dns.text("queryStrategy", "UseIP");
    if (!qs) {
        return fail(qs.error());
    }
    if (*qs == "UseIP") {
        d.query_strategy = DomainStrategy::UseIP;
    } else if (*qs == "UseIPv4") {
        d.query_strategy = DomainStrategy::UseIPv4;
    } else if (*qs == "UseIPv6") {
        d.query_strategy = DomainStrategy::UseIPv6;
    } else {
        return fail(dns.err("unsupported queryStrategy \"" + *qs + "\""));
    }
    auto dc = dns.flag("disableCache", false);
    auto ss = dns.flag("serveStale", false);
    if (!dc) {
        return fail(dc.error());
    }
    if (!ss) {
        return fail(ss.error());
    }
    d.disable_cache = *dc;
    d.serve_stale = *ss;
    if (auto r = dns.refuse({"hosts", "fakedns"}); !r) {
        return fail(r.error());
    }
    const Json* servers = dns.get("servers");
    if (servers != nullptr && !servers->is_array()) {
        return fail(dns.err("servers is not a list"));
    }
    if (servers == nullptr) {
        return d;
    }
    std::size_t i = 0;
    for (const auto& item : *servers) {
        Obj so(&item, dns.where() + ".servers[" + std::to_string(i++) + "]");
        DnsServer s;
        if (item.is_string()) {
            if (auto r = parse_dns_address(so, item.get<std::string>(), std::nullopt, s); !r) {
                return fail(r.error());
            }
        } else if (item.is_object()) {
            auto address = so.text("address", "", true);
            if (!address) {
                return fail(address.error());
            }
            std::optional<std::uint16_t> port;
            if (so.has("port")) {
                auto p = port_value(so, "port");
                if (!p) {
                    return fail(p.error());
                }
                port = *p;
            }
            if (auto r = parse_dns_address(so, *address, port, s); !r) {
                return fail(r.error());
            }
            auto domains = so.texts("domains");
            auto skip = so.flag("skipFallback", false);
            auto final_query = so.flag("finalQuery", false);
            auto timeout = so.number("timeoutMs", 4000, 600000);
            if (!domains) {
                return fail(domains.error());
            }
            if (!skip) {
                return fail(skip.error());
            }
            if (!final_query) {
                return fail(final_query.error());
            }
            if (!timeout) {
                return fail(timeout.error());
            }
            s.domains = std::move(*domains);
            s.skip_fallback = *skip;
            s.final_query = *final_query;
            s.timeout_ms = *timeout == 0 ? 4000 : static_cast<std::uint32_t>(*timeout);
            if (auto r = so.refuse({"expectIPs", "expectedIPs", "unexpectedIPs"}); !r) {
                return fail(r.error());
            }
        } else {
            return fail(so.err("not a text or an object"));
        }
        d.servers.push_back(std::move(s));
    }
    return d;
}

Result<RuleConfig> parse_rule(const Obj& r) {
    RuleConfig rule;
    auto type = r.text("type", "field");
    if (!type) {
        return fail(type.error());
    }
    if (*type != "field") {
        return fail(r.err("unsupported type \"" + *type + "\""));
    }
    if (auto refused = r.refuse({"balancerTag", "source", "sourcePort", "protocol", "attrs", "localIP",
                                 "localPort", "process", "vlessRoute", "sourceIP", "webhook"});
        !refused) {
        return fail(refused.error());
    }
    auto tag = r.text("outboundTag", "", true);
    if (!tag) {
        return fail(tag.error());
    }
    rule.outbound_tag = *tag;
    auto inbound = r.texts("inboundTag");
    auto users = r.texts("user");
    auto domains = r.texts(r.has("domain") ? "domain" : "domains");
    auto ips = r.texts("ip");
    if (!inbound) {
        return fail(inbound.error());
    }
    if (!users) {
        return fail(users.error());
    }
    if (!domains) {
        return fail(domains.error());
    }
    if (!ips) {
        return fail(ips.error());
    }
    rule.has_domain = r.has("domain") || r.has("domains");
    rule.has_ip = r.has("ip");
    rule.inbound_tags = std::move(*inbound);
    rule.users = std::move(*users);
    rule.domains = std::move(*domains);
    rule.ips = std::move(*ips);
    if (const Json* net = r.get("network")) {
        std::vector<std::string> parts;
        if (net->is_string()) {
            std::string s = net->get<std::string>();
            std::size_t start = 0;
            while (start <= s.size()) {
                std::size_t comma = s.find(',', start);
                parts.emplace_back(
                    trim_unicode(s.substr(start, comma == std::string::npos ? comma : comma - start)));
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        } else if (net->is_array()) {
            auto list = r.texts("network");
            if (!list) {
                return fail(list.error());
            }
            parts = std::move(*list);
        } else {
            return fail(r.err("network is not a text"));
        }
        for (const auto& p : parts) {
            if (p == "tcp") {
                rule.tcp = true;
            } else if (p == "udp") {
                rule.udp = true;
            } else {
                return fail(r.err("unsupported network \"" + p + "\""));
            }
        }
    }
    if (const Json* port = r.get("port")) {
        auto ports = parse_port_list(*port);
        if (!ports) {
            return fail(ports.error().context(r.where() + ": port"));
        }
        rule.ports = std::move(*ports);
    }
    if (rule.inbound_tags.empty() && rule.users.empty() && !rule.has_domain && !rule.has_ip && !rule.tcp &&
        !rule.udp && rule.ports.empty()) {
        return fail(r.err("the rule has no condition"));
    }
    return rule;
}

}  // namespace

Result<std::vector<PortRange>> parse_port_list(const Json& v) {
    std::vector<PortRange> out;
    if (auto n = whole_number(v)) {
        if (*n > 65535) {
            return fail("not a port");
        }
        out.push_back({static_cast<std::uint16_t>(*n), static_cast<std::uint16_t>(*n)});
        return out;
    }
    if (!v.is_string()) {
        return fail("not a number or a text");
    }
    const std::string s = v.get<std::string>();
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t comma = s.find(',', start);
        const std::string part(
            trim_unicode(s.substr(start, comma == std::string::npos ? comma : comma - start)));
        const std::size_t dash = part.find('-');
        auto a = parse_u32(part.substr(0, dash));
        auto b = dash == std::string::npos ? a : parse_u32(part.substr(dash + 1));
        if (!a || !b || *a > 65535 || *b > 65535 || *a > *b) {
            return fail("bad port \"" + part + "\"");
        }
        out.push_back({static_cast<std::uint16_t>(*a), static_cast<std::uint16_t>(*b)});
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

Result<CoreConfig> parse_core_config(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Reject);
    if (!parsed) {
        return fail(std::move(parsed.error()).context("the document is not JSON"));
    }
    if (!parsed->is_object()) {
        return fail("the document is not a JSON object");
    }
    const Json& doc = *parsed;
    Obj top(&doc, "document");
    CoreConfig cfg;
    if (auto r = top.refuse({"api", "stats", "reverse", "fakedns", "observatory", "burstObservatory",
                             "transport", "metrics"});
        !r) {
        return fail(r.error());
    }

    auto env = top.object("env");
    if (!env) {
        return fail(env.error());
    }
    auto asset = env->text("xray.location.asset", "");
    if (!asset) {
        return fail(asset.error());
    }
    cfg.asset_dir = *asset;

    auto log = top.object("log");
    if (!log) {
        return fail(log.error());
    }
    auto level = log->text(log->has("loglevel") ? "loglevel" : "logLevel", "warning");
    if (!level) {
        return fail(level.error());
    }
    static const std::set<std::string> levels = {"debug", "info", "warning", "error", "none"};
    if (!levels.contains(*level)) {
        return fail(log->err("unsupported logLevel \"" + *level + "\""));
    }
    cfg.log_level = *level;
    auto access = log->text("access", "none");
    if (!access) {
        return fail(access.error());
    }
    cfg.access_log = *access;

    auto policy = top.object("policy");
    if (!policy) {
        return fail(policy.error());
    }
    auto levels_obj = policy->object("levels");
    if (!levels_obj) {
        return fail(levels_obj.error());
    }
    auto level0 = levels_obj->object("0");
    if (!level0) {
        return fail(level0.error());
    }
    auto idle = level0->number("connIdle", 300, 86400 * 7);
    if (!idle) {
        return fail(idle.error());
    }
    cfg.conn_idle_seconds = static_cast<std::uint32_t>(*idle == 0 ? 300 : *idle);

    std::set<std::string> inbound_tags;
    if (const Json* inbounds = top.get("inbounds")) {
        if (!inbounds->is_array()) {
            return fail(top.err("inbounds is not a list"));
        }
        std::size_t i = 0;
        for (const auto& item : *inbounds) {
            Obj in(&item, "inbounds[" + std::to_string(i++) + "]");
            if (!item.is_object()) {
                return fail(in.err("not an object"));
            }
            auto tag = in.text("tag", "");
            auto protocol = in.text("protocol", "", true);
            auto settings = in.object("settings");
            if (!tag) {
                return fail(tag.error());
            }
            if (!protocol) {
                return fail(protocol.error());
            }
            if (!settings) {
                return fail(settings.error());
            }
            Obj named(&item, "inbound \"" + *tag + "\"");
            if (!tag->empty() && !inbound_tags.insert(*tag).second) {
                return fail(named.err("duplicate tag"));
            }
            Inbound ib;
            ib.tag = *tag;
            if (*protocol == "socks") {
                auto s = parse_socks(named, *settings);
                if (!s) {
                    return fail(s.error());
                }
                ib.kind = std::move(*s);
            } else if (*protocol == "tun") {
                auto t = parse_tun(named, *settings);
                if (!t) {
                    return fail(t.error());
                }
                ib.kind = std::move(*t);
            } else {
                return fail(named.err("unsupported protocol \"" + *protocol + "\""));
            }
            cfg.inbounds.push_back(std::move(ib));
        }
    }

    const Json* outbounds = top.get("outbounds");
    if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) {
        return fail("document: missing outbounds");
    }
    std::set<std::string> outbound_tags;
    std::size_t oi = 0;
    for (const auto& item : *outbounds) {
        auto ob = parse_outbound(item, oi++);
        if (!ob) {
            return fail(std::move(ob.error()));
        }
        if (!ob->tag.empty() && !outbound_tags.insert(ob->tag).second) {
            return fail(Error("outbound \"" + ob->tag + "\": duplicate tag"));
        }
        cfg.outbounds.push_back(std::move(*ob));
    }

    auto dns = top.object("dns");
    if (!dns) {
        return fail(dns.error());
    }
    auto d = parse_dns(*dns);
    if (!d) {
        return fail(d.error());
    }
    cfg.dns = std::move(*d);

    auto routing = top.object("routing");
    if (!routing) {
        return fail(routing.error());
    }
    auto strategy = routing->text("domainStrategy", "AsIs");
    if (!strategy) {
        return fail(strategy.error());
    }
    if (*strategy != "AsIs") {
        return fail(routing->err("unsupported domainStrategy \"" + *strategy + "\""));
    }
    if (auto r = routing->refuse({"balancers"}); !r) {
        return fail(r.error());
    }
    if (const Json* rules = routing->get("rules")) {
        if (!rules->is_array()) {
            return fail(routing->err("rules is not a list"));
        }
        std::size_t ri = 0;
        for (const auto& item : *rules) {
            Obj ro(&item, "routing rule " + std::to_string(ri++));
            if (!item.is_object()) {
                return fail(ro.err("not an object"));
            }
            auto rule = parse_rule(ro);
            if (!rule) {
                return fail(rule.error());
            }
            if (!outbound_tags.contains(rule->outbound_tag)) {
                return fail(ro.err("unknown outbound \"" + rule->outbound_tag + "\""));
            }
            cfg.rules.push_back(std::move(*rule));
        }
    }
    return cfg;
}

}  // namespace kcore
