#pragma once
// Custom per-domain rules: at most five domains sent direct or through the node, in the rule mode.
#include <string>
#include <string_view>
#include <vector>

// Trims, drops leading "*." pairs and dots at both ends, and lower-cases ASCII letters.
[[nodiscard]] std::string normalize_domain(std::string_view text);
// The entries a stored list contributes to the core configuration: "domain:" + the normalised domain,
// empty ones skipped, repeats (ASCII case ignored) dropped, first appearance kept.
[[nodiscard]] std::vector<std::string> domain_rule_list(const std::vector<std::string>& stored);
