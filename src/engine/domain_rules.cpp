/*
 * Turns what a user typed into a bare lower-case host name, edits the two custom rule lists in
 * Settings with it, and renders a stored list as entries for the core configuration. Adding puts a
 * domain in one list and takes it out of the other; lookups and removals ignore ASCII case. A
 * refused call leaves the settings as they were.
 */
#include "engine/domain_rules.h"

#include <algorithm>

#include "base/text.h"
#include "base/texts.h"

namespace {

Error input_error() {
    return Error(
        localized("输入无效，请填写域名（不支持 IP）。", "Enter a domain (IP addresses are not supported)."));
}

bool holds(const std::vector<std::string>& list, std::string_view domain) {
    return std::ranges::any_of(list, [&](const std::string& e) { return ascii_iequals(e, domain); });
}

void remove_all(std::vector<std::string>& list, std::string_view domain) {
    std::erase_if(list, [&](const std::string& e) { return ascii_iequals(e, domain); });
}

}  // namespace

std::string normalize_domain(std::string_view text) {
    std::string_view s = trim_unicode(text);
    while (s.starts_with("*.")) {
        s.remove_prefix(2);
    }
    while (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
    }
    return ascii_lowercase(s);
}

Result<std::string> parse_domain_input(std::string_view typed) {
    std::string_view s = trim_unicode(typed);
    if (s.empty()) {
        return fail(input_error());
    }
    if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
        s.remove_prefix(scheme + 3);
    }
    s = s.substr(0, s.find_first_of("#/?"));
    if (auto at = s.rfind('@'); at != std::string_view::npos) {
        s.remove_prefix(at + 1);
    }
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) {
        s.remove_suffix(1);
    }
    // An IPv6 literal ends here too: "[2001:db8::1]" is cut down to "2001", which has no dot and
    // is refused below.
    s = s.substr(0, s.find(':'));
    std::string domain = normalize_domain(trim_unicode(s));
    if (domain.empty() || domain.find('.') == std::string::npos || parse_ipv4_strict(domain)) {
        return fail(input_error());
    }
    return domain;
}

Result<> add_custom_rule(Settings& settings, std::string_view typed, bool to_proxy) {
    auto domain = parse_domain_input(typed);
    if (!domain) {
        return std::unexpected(std::move(domain.error()));
    }
    std::vector<std::string>& target = to_proxy ? settings.custom_proxy : settings.custom_direct;
    const std::vector<std::string>& other = to_proxy ? settings.custom_direct : settings.custom_proxy;
    if (holds(target, *domain)) {
        return fail(localized("该域名已在列表中。", "That domain is already listed."));
    }
    const bool moving = holds(other, *domain);
    // A move does not raise the total, so with 5 rules stored it still goes through while a new
    // domain is refused.
    if (!moving && settings.custom_direct.size() + settings.custom_proxy.size() >= kMaxCustomRules) {
        return fail(localized("自定义域名规则最多 5 条。", "At most 5 custom domain rules."));
    }
    remove_all(settings.custom_direct, *domain);
    remove_all(settings.custom_proxy, *domain);
    target.push_back(std::move(*domain));
    return {};
}

Result<> remove_custom_rule(Settings& settings, std::string_view domain) {
    const std::size_t before = settings.custom_direct.size() + settings.custom_proxy.size();
    remove_all(settings.custom_direct, domain);
    remove_all(settings.custom_proxy, domain);
    // Only a drop in the total tells whether anything matched; the domain is compared as given,
    // without normalising.
    if (settings.custom_direct.size() + settings.custom_proxy.size() == before) {
        return fail(localized("没有这条规则", "Rule not found"));
    }
    return {};
}

std::vector<std::string> domain_rule_list(const std::vector<std::string>& stored) {
    std::vector<std::string> entries;
    for (const auto& text : stored) {
        // Normalised again, so the result does not hang on how the list was stored: "*.A.com" and
        // "a.com." both give "domain:a.com" and yield one entry.
        std::string domain = normalize_domain(text);
        if (domain.empty()) {
            continue;
        }
        std::string entry = "domain:" + domain;
        if (!holds(entries, entry)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}
