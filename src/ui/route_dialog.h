#pragma once
// The custom-routing and add-rule dialogs' decisions that need no window system; the windows
// themselves are route_dialog_win.h.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/state.h"
#include "engine/engine.h"

// The add-rule field is read into 256 UTF-16 units.
inline constexpr std::size_t kRuleFieldUnits = 256;

// One line per rule: every custom_direct domain with "    直连" / "    direct", then every custom_proxy
// domain with "    走代理" / "    proxy", in list order; the language is asked for each line.
[[nodiscard]] std::vector<std::string> route_list_lines(const Settings& settings);
// The domain of a list line: leading white space skipped, then everything up to the first white
// space (Unicode white space; empty when the line holds nothing else).
[[nodiscard]] std::string route_line_domain(std::string_view line);
// The add-rule field's text as the rule parser gets it: the first 255 units in UTF-8 (an unpaired
// surrogate becomes U+FFFD), untrimmed.
[[nodiscard]] std::string rule_field_text(std::u16string_view field);

// The mode text is "rule" in any ASCII case, exactly 4 characters.
[[nodiscard]] bool mode_is_rule(std::string_view mode);
// Whether a rule change must re-establish the connection: the model exists (`mode` is its mode),
// the mode is rule and the engine is connected.
[[nodiscard]] bool rule_change_needs_reconnect(const std::optional<std::string>& mode, ConnState state);

// "请先选择一条规则。" / "Select a rule first."
[[nodiscard]] std::string select_rule_first_text();
