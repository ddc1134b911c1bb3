// GCC 12 warns that a std::function inside <regex>'s automaton "may be used uninitialized" once the
// optimiser inlines it (RelWithDebInfo with the sanitizers); the warning is about the library's own
// code, so it is silenced for this file alone, before anything of <regex> is seen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "matcher.h"

#include <algorithm>

#include "base/text.h"

namespace kcore {

// Turns textual rule entries into two kinds of matcher, one for host names and one for IP
// addresses, pulling category and country lists from the GeoLoader. Domain entries are sorted by
// kind into exact, suffix, keyword and regex stores, and a lookup tries them in that order until
// one hits. Address entries become ranges that must be sorted and merged by finish() before a
// lookup, because the lookup is a binary search. Stored names and looked-up hosts pass through the
// same normalisation, so "Example.COM." and "example.com" compare equal.
std::string normalize_host(std::string_view host) {
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    return ascii_lowercase(host);
}

void DomainMatcher::add(DomainKind kind, std::string value) {
    ++count_;
    switch (kind) {
    case DomainKind::Full:
        full_.insert(normalize_host(value));
        break;
    case DomainKind::Domain:
        suffixes_.insert(normalize_host(value));
        break;
    case DomainKind::Keyword:
        // Lower-cased but not stripped of a final dot: a keyword may sit in the middle of a host,
        // where "cdn." is a meaningful fragment.
        keywords_.push_back(ascii_lowercase(value));
        break;
    case DomainKind::Regex:
        // Callers check the pattern first (add_entry); a geosite pattern that does not compile
        // matches nothing rather than stopping the core.
        try {
            regexes_.emplace_back(value, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
        } catch (const std::regex_error&) {
            // Takes back the increment made on entry, so a matcher whose patterns all failed to
            // compile still counts as empty and match() returns at once.
            --count_;
        }
        break;
    }
}

namespace {

struct SiteSpec {
    std::string code;
    std::vector<std::pair<std::string, bool>> filters;  // attribute, wanted
};

// Splits "code@attr@!attr" at each '@'. For example "cn@ads@!Test" gives code "cn" and the filters
// ("ads", true) and ("test", false). Without an '@' the whole text is the code; a bare '@' or "@!"
// yields an empty attribute, which add_entry refuses.
SiteSpec parse_site_spec(std::string_view text) {
    SiteSpec spec;
    std::size_t at = text.find('@');
    spec.code = std::string(text.substr(0, at));
    while (at != std::string_view::npos) {
        std::size_t next = text.find('@', at + 1);
        std::string_view attr = text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        bool wanted = true;
        if (!attr.empty() && attr.front() == '!') {
            wanted = false;
            attr.remove_prefix(1);
        }
        // Geosite attributes are stored in lower case, so the filter is folded too and can be
        // compared directly.
        spec.filters.emplace_back(ascii_lowercase(attr), wanted);
        at = next;
    }
    return spec;
}

}  // namespace

// Adds one configured entry, choosing the kind by its prefix. A geosite entry expands into as many
// rules as its list holds after filtering; the others add one rule each.
Result<> DomainMatcher::add_entry(std::string_view entry, GeoLoader& geo) {
    auto value_after = [&](std::string_view prefix) { return std::string(entry.substr(prefix.size())); };
    if (entry.starts_with("geosite:")) {
        SiteSpec spec = parse_site_spec(entry.substr(8));
        if (spec.code.empty()) {
            return fail("empty geosite code");
        }
        for (const auto& f : spec.filters) {
            if (f.first.empty()) {
                return fail("empty attribute in \"" + std::string(entry) + "\"");
            }
        }
        auto list = geo.site(spec.code);
        if (!list) {
            return fail(list.error());
        }
        for (auto& d : *list) {
            bool keep = true;
            for (const auto& [attr, wanted] : spec.filters) {
                const bool has =
                    std::find(d.attributes.begin(), d.attributes.end(), attr) != d.attributes.end();
                // Filters combine with AND: with "@ads@!test" a domain must carry "ads" and lack
                // "test". With no filters every domain of the list is kept.
                keep = keep && has == wanted;
            }
            if (keep) {
                add(d.kind, std::move(d.value));
            }
        }
        return {};
    }
    if (entry.starts_with("domain:")) {
        add(DomainKind::Domain, value_after("domain:"));
    } else if (entry.starts_with("full:")) {
        add(DomainKind::Full, value_after("full:"));
    } else if (entry.starts_with("keyword:")) {
        add(DomainKind::Keyword, value_after("keyword:"));
    } else if (entry.starts_with("regexp:")) {
        std::string pattern = value_after("regexp:");
        try {
            // Compiled here just to report a bad pattern as an error, since add() would drop it
            // silently.
            std::regex check(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            return fail("bad regular expression \"" + pattern + "\"");
        }
        add(DomainKind::Regex, std::move(pattern));
    } else if (entry.starts_with("ext:") || entry.starts_with("dotless:")) {
        // Refused explicitly; otherwise these prefixes would fall through to the last branch and
        // become keywords that contain the prefix itself.
        return fail("unsupported domain entry \"" + std::string(entry) + "\"");
    } else {
        // An entry without a known prefix is a keyword, so plain "example.com" also matches
        // "notexample.com.net".
        add(DomainKind::Keyword, std::string(entry));
    }
    return {};
}

bool DomainMatcher::match(std::string_view raw) const {
    if (count_ == 0) {
        return false;
    }
    const std::string host = normalize_host(raw);
    if (full_.contains(host)) {
        return true;
    }
    if (!suffixes_.empty()) {
        // The host itself and every parent: "a.b.c" tries "a.b.c", "b.c" and "c".
        std::string_view rest = host;
        while (true) {
            // Cutting at dots keeps matches on label boundaries: for the rule "example.com", the
            // host "notexample.com" tries itself and then "com", and neither hits.
            if (suffixes_.contains(std::string(rest))) {
                return true;
            }
            const std::size_t dot = rest.find('.');
            if (dot == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(dot + 1);
        }
    }
    for (const auto& k : keywords_) {
        if (host.find(k) != std::string::npos) {
            return true;
        }
    }
    for (const auto& r : regexes_) {
        // The search is unanchored, so a pattern matches anywhere in the normalised host unless it
        // carries its own ^ and $.
        if (std::regex_search(host, r)) {
            return true;
        }
    }
    return false;
}

void IpSet::add(const std::vector<std::uint8_t>& ip, std::uint32_t prefix) {
    if (ip.size() == 4) {
        std::uint32_t v =
            (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
        // Shifting a 32-bit value by 32 is undefined, so a full-length prefix gets span 0, a
        // single address. Prefix 0 gives all ones, the whole space.
        const std::uint32_t span = prefix >= 32 ? 0 : (0xFFFFFFFFu >> prefix);
        v &= ~span;
        v4_.emplace_back(v, v | span);
    } else if (ip.size() == 16) {
        U128 v = 0;
        for (auto b : ip) {
            v = (v << 8) | b;
        }
        const U128 all = ~U128{0};
        const U128 span = prefix >= 128 ? 0 : (all >> prefix);
        v &= ~span;
        v6_.emplace_back(v, v | span);
    }
}

namespace {

// Sorts the ranges and joins those that overlap or touch: [1,5], [6,9], [20,30] become [1,9],
// [20,30]. The result is ordered and disjoint, which in_ranges relies on.
template <typename T>
void merge_ranges(std::vector<std::pair<T, T>>& r) {
    std::sort(r.begin(), r.end());
    std::vector<std::pair<T, T>> out;
    for (const auto& x : r) {
        // The maximum is tested first because adding 1 to it would wrap to 0 and a range that
        // belongs inside the last one would be appended separately.
        if (!out.empty() &&
            (out.back().second == std::numeric_limits<T>::max() || x.first <= out.back().second + 1)) {
            out.back().second = std::max(out.back().second, x.second);
        } else {
            out.push_back(x);
        }
    }
    r = std::move(out);
}

template <typename T>
bool in_ranges(const std::vector<std::pair<T, T>>& r, T v) {
    // Finds the first range starting after v. Since the ranges are disjoint and sorted, the one
    // just before it is the sole candidate to contain v; if there is none, v lies below every
    // range.
    auto it =
        std::upper_bound(r.begin(), r.end(), v, [](T x, const std::pair<T, T>& p) { return x < p.first; });
    return it != r.begin() && v <= std::prev(it)->second;
}

}  // namespace

void IpSet::finish() {
    merge_ranges(v4_);
    merge_ranges(v6_);
}

bool IpSet::match(const asio::ip::address& a) const {
    bool hit = false;
    if (a.is_v4()) {
        hit = in_ranges(v4_, a.to_v4().to_uint());
    } else {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) {
            hit = in_ranges(v4_, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
        } else {
            U128 v = 0;
            for (auto b : v6.to_bytes()) {
                v = (v << 8) | b;
            }
            hit = in_ranges(v6_, v);
        }
    }
    // Inversion applies to the final answer across both families: an inverted set holding just
    // IPv4 ranges matches every native IPv6 address.
    return hit != inverted_;
}

Result<std::pair<std::vector<std::uint8_t>, std::uint32_t>> parse_cidr_text(std::string_view s) {
    const std::size_t slash = s.find('/');
    const std::string addr_text(s.substr(0, slash));
    asio::error_code ec;
    const auto addr = asio::ip::make_address(addr_text, ec);
    if (ec) {
        return fail("bad address \"" + std::string(s) + "\"");
    }
    std::vector<std::uint8_t> bytes;
    if (addr.is_v4()) {
        const auto b = addr.to_v4().to_bytes();
        bytes.assign(b.begin(), b.end());
    } else {
        const auto b = addr.to_v6().to_bytes();
        bytes.assign(b.begin(), b.end());
    }
    std::uint32_t prefix = static_cast<std::uint32_t>(bytes.size() * 8);
    if (slash != std::string_view::npos) {
        auto p = parse_u32(s.substr(slash + 1));
        if (!p || *p > prefix) {
            return fail("bad prefix in \"" + std::string(s) + "\"");
        }
        prefix = *p;
    }
    return std::make_pair(std::move(bytes), prefix);
}

Result<> IpMatcher::add_entry(std::string_view entry, GeoLoader& geo) {
    if (entry.starts_with("geoip:")) {
        std::string_view code = entry.substr(6);
        bool invert = false;
        if (!code.empty() && code.front() == '!') {
            invert = true;
            code.remove_prefix(1);
        }
        if (code.empty()) {
            return fail("empty geoip code");
        }
        auto e = geo.ip(code);
        if (!e) {
            return fail(e.error());
        }
        IpSet set;
        for (const auto& c : e->cidrs) {
            set.add(c.ip, c.prefix);
        }
        // The list's own reverse flag and a leading '!' cancel out: "!xx" on a list already
        // reversed matches the addresses inside its ranges.
        set.set_inverted(e->reverse_match != invert);
        set.finish();
        // Each geoip entry keeps its own set, because inversion belongs to a whole set and merging
        // the ranges of several entries would lose it.
        sets_.push_back(std::move(set));
        return {};
    }
    if (entry.starts_with("ext:")) {
        return fail("unsupported address entry \"" + std::string(entry) + "\"");
    }
    auto c = parse_cidr_text(entry);
    if (!c) {
        return fail(c.error());
    }
    plain_.add(c->first, c->second);
    ++plain_count_;
    return {};
}

// Needed after the last plain address entry and before match(); the geoip sets were already
// finished as they were added.
void IpMatcher::finish() {
    plain_.finish();
}

// Entries combine with OR: an address matches if the plain ranges or any one geoip set accepts it.
// With no entries nothing matches.
bool IpMatcher::match(const asio::ip::address& a) const {
    if (plain_count_ > 0 && plain_.match(a)) {
        return true;
    }
    for (const auto& s : sets_) {
        if (s.match(a)) {
            return true;
        }
    }
    return false;
}

}  // namespace kcore
