#include "config.h"

#include <algorithm>
#include <set>

#include <asio/ip/address.hpp>

#include "base/text.h"

namespace kcore {
namespace {

// A whole number that is not negative, however the JSON reader stored it.
std::optional<std::uint64_t> whole_number(const Json& j) {
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    return std::nullopt;
}

// Reads the members of one JSON object; every error names the object it belongs to, so a refused
// document says where it went wrong without quoting any of its values.
class Obj {
public:
    Obj(const Json* v, std::string where) : v_(v), where_(std::move(where)) {}

    [[nodiscard]] const std::string& where() const { return where_; }
    [[nodiscard]] const Json* get(const char* key) const {
        if (v_ == nullptr || !v_->is_object()) {
            return nullptr;
        }
        auto it = v_->find(key);
        if (it == v_->end() || it->is_null()) {
            return nullptr;
        }
        return &*it;
    }
    [[nodiscard]] bool has(const char* key) const { return get(key) != nullptr; }

    [[nodiscard]] Error err(const std::string& what) const { return Error(where_ + ": " + what); }

    Result<std::string> text(const char* key, std::string fallback, bool required = false) const {
        const Json* j = get(key);
        if (j == nullptr) {
            if (required) {
                return fail(err("missing " + std::string(key)));
            }
            return fallback;
        }
        if (!j->is_string()) {
            return fail(err(std::string(key) + " is not a text"));
        }
        return j->get<std::string>();
    }

    Result<bool> flag(const char* key, bool fallback) const {
        const Json* j = get(key);
        if (j == nullptr) {
            return fallback;
        }
        if (!j->is_boolean()) {
            return fail(err(std::string(key) + " is not true or false"));
        }
        return j->get<bool>();
    }

    Result<std::uint64_t> number(const char* key, std::uint64_t fallback, std::uint64_t max) const {
        const Json* j = get(key);
        if (j == nullptr) {
            return fallback;
        }
        auto n = whole_number(*j);
        if (!n || *n > max) {
            return fail(err(std::string(key) + " is not a number from 0 to " + std::to_string(max)));
        }
        return *n;
    }

    Result<Obj> object(const char* key, bool required = false) const {
        const Json* j = get(key);
        if (j == nullptr) {
            if (required) {
                return fail(err("missing " + std::string(key)));
            }
            return Obj(nullptr, where_ + "." + key);
        }
        if (!j->is_object()) {
            return fail(err(std::string(key) + " is not an object"));
        }
        return Obj(j, where_ + "." + key);
    }

    // A list of texts; a single text counts as a list of one, which the document's writers use.
    Result<std::vector<std::string>> texts(const char* key) const {
        std::vector<std::string> out;
        const Json* j = get(key);
        if (j == nullptr) {
            return out;
        }
        if (j->is_string()) {
            out.push_back(j->get<std::string>());
            return out;
        }
        if (!j->is_array()) {
            return fail(err(std::string(key) + " is not a list of texts"));
        }
        for (const auto& item : *j) {
            if (!item.is_string()) {
                return fail(err(std::string(key) + " holds an item that is not a text"));
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    // Members whose presence would change what the core does, and which it cannot do.
    Result<> refuse(std::initializer_list<const char*> keys) const {
        for (const char* k : keys) {
            const Json* j = get(k);
            if (j == nullptr) {
                continue;
            }
            const bool empty = (j->is_string() && j->get<std::string>().empty()) ||
                               ((j->is_array() || j->is_object()) && j->empty()) ||
                               (j->is_boolean() && !j->get<bool>());
            if (!empty) {
                return fail(err("unsupported member " + std::string(k)));
            }
        }
        return {};
    }

private:
    const Json* v_;
    std::string where_;
};

Result<std::uint16_t> port_value(const Obj& o, const char* key) {
    const Json* j = o.get(key);
    if (j == nullptr) {
        return fail(o.err("missing " + std::string(key)));
    }
    std::optional<std::uint32_t> n;
    if (auto u = whole_number(*j)) {
        n = *u <= 65535 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u)) : std::nullopt;
    } else if (j->is_string()) {
        n = parse_u32(j->get<std::string>());
    }
    if (!n || *n == 0 || *n > 65535) {
        return fail(o.err(std::string(key) + " is not a port from 1 to 65535"));
    }
    return static_cast<std::uint16_t>(*n);
}

Result<DomainStrategy> strategy_value(const Obj& o, const char* key) {
    auto t = o.text(key, "AsIs");
    if (!t) {
        return fail(t.error());
    }
    const std::string& s = *t;
    if (s == "AsIs" || s.empty()) {
        return DomainStrategy::AsIs;
    }
    if (s == "UseIP" || s == "ForceIP") {
        return DomainStrategy::UseIP;
    }
    if (s == "UseIPv4" || s == "ForceIPv4") {
        return DomainStrategy::UseIPv4;
    }
    if (s == "UseIPv6" || s == "ForceIPv6") {
        return DomainStrategy::UseIPv6;
    }
    return fail(o.err("unsupported " + std::string(key) + " \"" + s + "\""));
}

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

Result<TlsOptions> parse_tls(const Obj& tls) {
    TlsOptions o;
    auto sni = tls.text("serverName", "");
    if (!sni) {
        return fail(sni.error());
    }
    o.server_name = *sni;
    auto alpn = tls.texts("alpn");
    if (!alpn) {
        return fail(alpn.error());
    }
    for (const auto& a : *alpn) {
        if (a.empty() || a.size() > 255) {
            return fail(tls.err("alpn entries must be 1 to 255 bytes"));
        }
    }
    o.alpn = std::move(*alpn);
    auto version = [&](const char* key, int& out) -> Result<> {
        auto v = tls.text(key, "");
        if (!v) {
            return fail(v.error());
        }
        if (v->empty()) {
            out = 0;
        } else if (*v == "1.2") {
            out = 12;
        } else if (*v == "1.3") {
            out = 13;
        } else if (*v == "1.0" || *v == "1.1") {
            // Versions below 1.2 are never offered.
            out = 12;
        } else {
            return fail(tls.err("unsupported " + std::string(key) + " \"" + *v + "\""));
        }
        return {};
    };
    if (auto r = version("minVersion", o.min_version); !r) {
        return fail(r.error());
    }
    if (auto r = version("maxVersion", o.max_version); !r) {
        return fail(r.error());
    }
    if (auto r =
            tls.refuse({"certificates", "pinnedPeerCertificateChainSha256",
                        "pinnedPeerCertificatePublicKeySha256", "echConfigList", "verifyPeerCertInNames"});
        !r) {
        return fail(r.error());
    }
    return o;
}

// Transport TCP only, security none or TLS; the socket option's domain strategy decides whether the
// node's name goes through the document's DNS.
Result<> parse_stream(const Obj& out, VlessOutbound& v) {
    auto stream = out.object("streamSettings");
    if (!stream) {
        return fail(stream.error());
    }
    auto network = stream->text("network", "tcp");
    if (!network) {
        return fail(network.error());
    }
    if (*network != "tcp" && *network != "raw" && !network->empty()) {
        return fail(stream->err("unsupported transport \"" + *network + "\""));
    }
    for (const char* key : {"tcpSettings", "rawSettings"}) {
        auto raw = stream->object(key);
        if (!raw) {
            return fail(raw.error());
        }
        auto header = raw->object("header");
        if (!header) {
            return fail(header.error());
        }
        auto type = header->text("type", "none");
        if (!type) {
            return fail(type.error());
        }
        if (*type != "none") {
            return fail(header->err("unsupported header type \"" + *type + "\""));
        }
    }
    auto security = stream->text("security", "none");
    if (!security) {
        return fail(security.error());
    }
    if (*security == "tls") {
        v.tls = true;
        auto tls = stream->object("tlsSettings");
        if (!tls) {
            return fail(tls.error());
        }
        auto o = parse_tls(*tls);
        if (!o) {
            return fail(o.error());
        }
        v.tls_options = std::move(*o);
    } else if (*security != "none" && !security->empty()) {
        return fail(stream->err("unsupported security \"" + *security + "\""));
    }
    auto sockopt = stream->object("sockopt");
    if (!sockopt) {
        return fail(sockopt.error());
    }
    auto strategy = strategy_value(*sockopt, "domainStrategy");
    if (!strategy) {
        return fail(strategy.error());
    }
    v.strategy = *strategy;
    return sockopt->refuse({"dialerProxy"});
}

Result<VlessOutbound> parse_vless(const Obj& out, const Obj& settings) {
    VlessOutbound v;
    const Json* vnext = settings.get("vnext");
    if (vnext == nullptr || !vnext->is_array() || vnext->empty()) {
        return fail(settings.err("missing vnext"));
    }
    Obj server(&(*vnext)[0], settings.where() + ".vnext[0]");
    if (!(*vnext)[0].is_object()) {
        return fail(server.err("not an object"));
    }
    auto address = server.text("address", "", true);
    if (!address) {
        return fail(address.error());
    }
    std::string host(trim_unicode(*address));
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    if (host.empty()) {
        return fail(server.err("empty address"));
    }
    v.address = host;
    auto port = port_value(server, "port");
    if (!port) {
        return fail(port.error());
    }
    v.port = *port;
    const Json* users = server.get("users");
    if (users == nullptr || !users->is_array() || users->empty() || !(*users)[0].is_object()) {
        return fail(server.err("missing users"));
    }
    Obj user(&(*users)[0], server.where() + ".users[0]");
    auto id = user.text("id", "", true);
    if (!id) {
        return fail(id.error());
    }
    auto uuid = parse_uuid(*id);
    if (!uuid) {
        return fail(user.err("id is not a UUID"));
    }
    v.id = *uuid;
    auto encryption = user.text("encryption", "none");
    if (!encryption) {
        return fail(encryption.error());
    }
    if (*encryption != "none" && !encryption->empty()) {
        return fail(user.err("unsupported encryption \"" + *encryption + "\""));
    }
    auto flow = user.text("flow", "");
    if (!flow) {
        return fail(flow.error());
    }
    if (!flow->empty()) {
        return fail(user.err("unsupported flow \"" + *flow + "\""));
    }
    if (auto r = parse_stream(out, v); !r) {
        return fail(r.error());
    }
    return v;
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

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view s) {
    if (s.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            if (c >= 'a' && c <= 'f') {
                return c - 'a' + 10;
            }
            if (c >= 'A' && c <= 'F') {
                return c - 'A' + 10;
            }
            return -1;
        };
        const int hi = hex(s[i]);
        const int lo = hex(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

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
        Obj out(&item, "outbounds[" + std::to_string(oi++) + "]");
        if (!item.is_object()) {
            return fail(out.err("not an object"));
        }
        auto tag = out.text("tag", "");
        if (!tag) {
            return fail(tag.error());
        }
        // A node that the subscription names by `type` keeps that member in the document.
        auto protocol = out.text(out.has("protocol") ? "protocol" : "type", "", true);
        if (!protocol) {
            return fail(Error(out.where() + ": missing protocol"));
        }
        auto settings = out.object("settings");
        if (!settings) {
            return fail(settings.error());
        }
        Obj named(&item, "outbound \"" + *tag + "\"");
        if (!tag->empty() && !outbound_tags.insert(*tag).second) {
            return fail(named.err("duplicate tag"));
        }
        if (auto r = named.refuse({"proxySettings", "sendThrough"}); !r) {
            return fail(r.error());
        }
        auto mux = named.object("mux");
        if (!mux) {
            return fail(mux.error());
        }
        auto mux_on = mux->flag("enabled", false);
        if (!mux_on) {
            return fail(mux_on.error());
        }
        if (*mux_on) {
            return fail(named.err("mux is not supported"));
        }
        Outbound ob;
        ob.tag = *tag;
        Obj named_settings(out.get("settings"), named.where() + ".settings");
        if (*protocol == "vless") {
            auto v = parse_vless(named, named_settings);
            if (!v) {
                return fail(v.error());
            }
            ob.kind = std::move(*v);
        } else if (*protocol == "freedom") {
            FreedomOutbound f;
            auto s = strategy_value(named_settings, "domainStrategy");
            if (!s) {
                return fail(s.error());
            }
            f.strategy = *s;
            if (auto r = named_settings.refuse({"redirect", "fragment", "noises", "proxyProtocol"}); !r) {
                return fail(r.error());
            }
            ob.kind = f;
        } else if (*protocol == "blackhole") {
            BlackholeOutbound b;
            auto response = named_settings.object("response");
            if (!response) {
                return fail(response.error());
            }
            auto type = response->text("type", "none");
            if (!type) {
                return fail(type.error());
            }
            if (*type == "http") {
                b.http_response = true;
            } else if (*type != "none") {
                return fail(response->err("unsupported type \"" + *type + "\""));
            }
            ob.kind = b;
        } else if (*protocol == "dns") {
            if (auto r = named_settings.refuse({"address", "port", "network", "nonIPQuery"}); !r) {
                return fail(r.error());
            }
            ob.kind = DnsOutbound{};
        } else {
            return fail(named.err("unsupported protocol \"" + *protocol + "\""));
        }
        cfg.outbounds.push_back(std::move(ob));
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
