#pragma once
// Matchers for the domain and address conditions of routing rules and DNS servers. Entries are
// compiled once at start: host names into hash sets (exact names, and suffixes for "domain:"),
// address ranges into sorted, merged intervals, so a lookup costs a few probes whatever the list size.
#include <array>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.h"
#include "geodata.h"

namespace kcore {

class DomainMatcher {
public:
    void add(DomainKind kind, std::string value);
    // The document's forms: "domain:", "full:", "keyword:", "regexp:", "geosite:CODE[@attr][@!attr]"
    // and a bare text, which matches as a keyword.
    [[nodiscard]] Result<> add_entry(std::string_view entry, GeoLoader& geo);
    // The host in any letter case, with or without a trailing dot.
    [[nodiscard]] bool match(std::string_view host) const;
    [[nodiscard]] bool empty() const { return count_ == 0; }

private:
    std::unordered_set<std::string> full_;
    std::unordered_set<std::string> suffixes_;
    std::vector<std::string> keywords_;
    std::vector<std::regex> regexes_;
    std::size_t count_ = 0;
};

// One set of addresses, possibly inverted (a "geoip:!cn" entry or a reverse-matched country).
class IpSet {
public:
    void add(const std::vector<std::uint8_t>& ip, std::uint32_t prefix);
    void finish();  // sorts and merges; call once before matching
    void set_inverted(bool v) { inverted_ = v; }
    [[nodiscard]] bool match(const asio::ip::address& a) const;

private:
    using U128 = unsigned __int128;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
    std::vector<std::pair<U128, U128>> v6_;
    bool inverted_ = false;
};

class IpMatcher {
public:
    // "geoip:CODE", "geoip:!CODE", an address, or an address with a "/prefix".
    [[nodiscard]] Result<> add_entry(std::string_view entry, GeoLoader& geo);
    void finish();
    [[nodiscard]] bool match(const asio::ip::address& a) const;
    [[nodiscard]] bool empty() const { return plain_count_ == 0 && sets_.empty(); }

private:
    IpSet plain_;
    std::size_t plain_count_ = 0;
    std::vector<IpSet> sets_;
};

// "10.0.0.0/8", "::1", "2001:db8::/32": the address bytes and the prefix length.
[[nodiscard]] Result<std::pair<std::vector<std::uint8_t>, std::uint32_t>> parse_cidr_text(std::string_view s);
// Lower case, without one trailing dot.
[[nodiscard]] std::string normalize_host(std::string_view host);

}  // namespace kcore
