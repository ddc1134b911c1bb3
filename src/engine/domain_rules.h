#pragma once
// Custom per-domain rules: at most five domains sent direct or through the node, in the rule mode.
// The operations change only the Settings record they are given; the caller saves it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/state.h"

inline constexpr std::size_t kMaxCustomRules = 5;

// Trims, drops leading "*." pairs and dots at both ends, and lower-cases ASCII letters.
[[nodiscard]] std::string normalize_domain(std::string_view text);
// The host of what the user typed (a bare domain, an address or a URL), normalised; an IPv4
// literal, a name without a dot or nothing at all is refused.
[[nodiscard]] Result<std::string> parse_domain_input(std::string_view typed);
// Adds the typed domain to custom_proxy (to_proxy) or custom_direct. A domain in the other list moves
// over whatever the count; a new one needs a free place among the five.
[[nodiscard]] Result<> add_custom_rule(Settings& settings, std::string_view typed, bool to_proxy);
// Removes the domain as listed (ASCII case ignored) from both lists.
[[nodiscard]] Result<> remove_custom_rule(Settings& settings, std::string_view domain);
// The entries a stored list contributes to the core configuration: "domain:" + the normalised domain,
// empty ones skipped, repeats (ASCII case ignored) dropped, first appearance kept.
[[nodiscard]] std::vector<std::string> domain_rule_list(const std::vector<std::string>& stored);
