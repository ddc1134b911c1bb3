#include "ui/route_dialog.h"

#include "base/text.h"
#include "base/texts.h"

std::vector<std::string> route_list_lines(const Settings& settings) {
    std::vector<std::string> lines;
    lines.reserve(settings.custom_direct.size() + settings.custom_proxy.size());
    for (const std::string& domain : settings.custom_direct) {
        lines.push_back(domain + localized("    直连", "    direct"));
    }
    for (const std::string& domain : settings.custom_proxy) {
        lines.push_back(domain + localized("    走代理", "    proxy"));
    }
    return lines;
}

std::string route_line_domain(std::string_view line) {
    const std::string_view rest = trim_unicode(line);
    // A position starts a white-space character exactly when trimming the text from there moves its
    // start; only character starts (no UTF-8 continuation byte) are tried.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) {
            continue;
        }
        const std::string_view tail = rest.substr(i);
        if (trim_unicode(tail).data() != tail.data()) {
            return std::string(rest.substr(0, i));
        }
    }
    return std::string(rest);
}

std::string rule_field_text(std::u16string_view field) {
    return utf16_to_utf8(field.substr(0, kRuleFieldUnits - 1));
}

bool mode_is_rule(std::string_view mode) {
    return mode.size() == 4 && ascii_iequals(mode, "rule");
}

bool rule_change_needs_reconnect(const std::optional<std::string>& mode, ConnState state) {
    return mode && mode_is_rule(*mode) && state == ConnState::Connected;
}

std::string select_rule_first_text() {
    return localized("请先选择一条规则。", "Select a rule first.");
}
