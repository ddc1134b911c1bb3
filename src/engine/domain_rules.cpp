#include "engine/domain_rules.h"

#include "base/text.h"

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

std::vector<std::string> domain_rule_list(const std::vector<std::string>& stored) {
    std::vector<std::string> entries;
    for (const auto& text : stored) {
        std::string domain = normalize_domain(text);
        if (domain.empty()) {
            continue;
        }
        std::string entry = "domain:" + domain;
        bool seen = false;
        for (const auto& e : entries) {
            seen = seen || ascii_iequals(e, entry);
        }
        if (!seen) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}
