#pragma once
// The core's document: what `runXray` receives, checked and turned into plain records before
// anything starts. A document the core cannot honour is refused here with a text that names the
// member at fault; nothing of it is ever logged, since it carries user ids and passwords.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core_outbound.h"
#include "base/error.h"
#include "base/json.h"

namespace kcore {

struct SocksAccount {
    std::string user;
    std::string pass;
};

struct SocksInbound {
    std::string listen = "0.0.0.0";
    std::uint16_t port = 0;
    bool password_auth = false;
    std::vector<SocksAccount> accounts;
    bool udp = false;
};

// Which first bytes of a tun flow are read for a host name, and what the name then serves.
struct Sniffing {
    bool enabled = false;
    bool http = false;  // the Host of an HTTP/1.x request
    bool tls = false;   // the server_name of a TLS ClientHello
    // The name serves the routing rules only and the connection still goes to the address the
    // program chose; otherwise the name becomes the destination.
    bool route_only = false;
};

// The virtual adapter and what the core sets up around it.
struct TunInbound {
    std::string name;
    std::uint32_t mtu = 1500;
    Json settings;  // routing table, leak blocking, addresses and DNS, as given
    Sniffing sniffing;
};

struct Inbound {
    std::string tag;
    std::variant<SocksInbound, TunInbound> kind;
};

enum class DnsTransport { Udp, Tcp, Https };

struct DnsServer {
    DnsTransport transport = DnsTransport::Udp;
    std::string host;  // an address literal, or a name for an https server
    std::uint16_t port = 53;
    std::string path = "/dns-query";
    std::vector<std::string> domains;
    bool skip_fallback = false;
    bool final_query = false;
    std::uint32_t timeout_ms = 4000;
};

struct DnsConfig {
    std::string tag = "dns";  // the inbound tag of the core's own queries in the routing rules
    std::vector<DnsServer> servers;
    DomainStrategy query_strategy = DomainStrategy::UseIP;
    bool disable_cache = false;
    bool serve_stale = false;
};

struct PortRange {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
};

struct RuleConfig {
    std::vector<std::string> inbound_tags;
    std::vector<std::string> users;
    std::vector<std::string> domains;
    std::vector<std::string> ips;
    // A present but empty list is a condition that nothing meets.
    bool has_domain = false;
    bool has_ip = false;
    bool tcp = false;  // network condition; both false when the rule has none
    bool udp = false;
    std::vector<PortRange> ports;
    std::string outbound_tag;
};

struct CoreConfig {
    std::string asset_dir;  // empty: the core's own folder
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;
    DnsConfig dns;
    std::vector<RuleConfig> rules;
    std::uint32_t conn_idle_seconds = 300;
    std::string log_level = "warning";
    std::string access_log;
};

[[nodiscard]] Result<CoreConfig> parse_core_config(std::string_view text);

// "a-b" or "a" or "a,b-c"; a JSON number is taken as one port.
[[nodiscard]] Result<std::vector<PortRange>> parse_port_list(const Json& v);

}  // namespace kcore
