#include "engine/nodes.h"

#include <unordered_set>

#include "base/text.h"
#include "base/texts.h"

namespace {

// The member's text, or nothing when it is missing or not a string.
std::optional<std::string> member_text(const Json& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    return json_text(*it);
}

bool is_vless(const Json& element) {
    auto kind = member_text(element, "protocol");
    if (!kind) {
        kind = member_text(element, "type");
    }
    return kind && *kind == "vless";
}

// /settings/vnext/0/address, walked by hand so no shape of the element can make the library throw.
std::string vnext_address(const Json& element) {
    auto settings = element.find("settings");
    if (settings == element.end() || !settings->is_object()) {
        return {};
    }
    auto vnext = settings->find("vnext");
    if (vnext == settings->end() || !vnext->is_array() || vnext->empty()) {
        return {};
    }
    return member_text((*vnext)[0], "address").value_or("");
}

Error invalid_node() {
    return Error(localized("订阅节点无效", "Invalid subscription node"));
}

}  // namespace

Result<std::vector<Node>> subscription_nodes(std::string_view subscription_text) {
    auto doc = parse_json(subscription_text);
    if (!doc) {
        return fail(std::move(doc.error()).context(localized("订阅不是 JSON", "Subscription is not JSON")));
    }
    const Json* outbounds = nullptr;
    if (doc->is_object()) {
        if (auto it = doc->find("outbounds"); it != doc->end() && it->is_array()) {
            outbounds = &*it;
        }
    }
    if (outbounds == nullptr) {
        return fail(localized("订阅没有 outbounds", "Subscription has no outbounds"));
    }

    std::vector<Node> nodes;
    std::unordered_set<std::string> taken;
    for (const Json& element : *outbounds) {
        if (!is_vless(element)) {
            continue;
        }
        std::string name = trimmed(member_text(element, "tag").value_or(""));
        std::string address = trimmed(vnext_address(element));
        if (name.empty() || address.empty()) {
            return fail(invalid_node());
        }
        if (!taken.insert(name).second) {
            return fail(invalid_node());
        }
        nodes.push_back(Node{std::move(name), std::move(address), element});
    }
    if (nodes.empty()) {
        return fail(localized("订阅里没有 VLESS 节点", "No VLESS nodes in subscription"));
    }
    return nodes;
}

Result<std::vector<std::string>> parse_subscription_nodes(std::string_view subscription_text) {
    auto nodes = subscription_nodes(subscription_text);
    if (!nodes) {
        return std::unexpected(std::move(nodes.error()));
    }
    std::vector<std::string> names;
    names.reserve(nodes->size());
    for (Node& node : *nodes) {
        names.push_back(std::move(node.name));
    }
    return names;
}
