#pragma once
// The proxy core's configuration document, made afresh for every connect attempt from the stored
// subscription, the selected node and what the engine chose for this attempt. Pure: no file, no log,
// no state. The document holds node user ids and probe passwords, so it must never be logged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The SOCKS5 account through which the latency probe of one node reaches that node.
struct ProbeEntry {
    std::string tag;   // the node's name
    std::string user;  // "probe" + the node's index
    std::string pass;  // made at run time for each entry
};

struct CoreConfigInput {
    std::string asset_dir;  // where the core finds geoip.dat and geosite.dat
    std::vector<ProbeEntry> probe_entries;
    std::vector<std::string> custom_direct;  // Settings::custom_direct as stored
    std::vector<std::string> custom_proxy;   // Settings::custom_proxy as stored
    // No port: no probe inbound and no probe routing rules.
    std::optional<std::uint16_t> probe_port;
    std::uint32_t mtu = 1500;
    bool rule_mode = true;
};

// The document as compact JSON with the members of every object in byte order of their keys, or an
// error carrying one Chinese message.
[[nodiscard]] Result<std::string> build_core_config(std::string_view raw,
                                                    std::string_view selected_name,
                                                    const CoreConfigInput& input);

// The domains the rule mode sends through the node (with their DNS asked through the node too), and
// those it sends direct with a domestic resolver.
[[nodiscard]] const std::vector<std::string>& builtin_proxy_domains();
[[nodiscard]] const std::vector<std::string>& builtin_direct_domains();
