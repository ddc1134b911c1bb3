#include "engine/nodes.h"

#include <algorithm>
#include <unordered_set>

#include "base/core_outbound.h"
#include "base/device_id.h"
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

// A fault that only the node's name can point the user to: the name leads, the detail follows.
Error invalid_named_node(const std::string& name, Error detail) {
    return std::move(detail).context(
        localized("订阅节点 \"" + name + "\" 无效", "Invalid subscription node \"" + name + "\""));
}

// Tags of the outbounds the client's document adds after the nodes; a node of the same name would
// make the core refuse the document as a duplicate.
bool is_reserved_tag(std::string_view name) {
    return name == "direct" || name == "block" || name == "dns-out";
}

// Copying and writing a JSON value recurse once per level, so a node nested deeper than any real
// outbound would be (the subscription comes from the network) is refused before it is copied.
bool nested_too_deep(const Json& root) {
    constexpr std::size_t kMaxDepth = 64;
    std::vector<std::pair<const Json*, std::size_t>> pending = {{&root, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        if (depth > kMaxDepth) {
            return true;
        }
        for (const auto& child : *value) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

// Makes `parent[key]` an object to write into: a missing or null member becomes an empty one. Any
// other non-object is refused rather than replaced, since dropping a node's transport settings would
// send it over a different (perhaps unencrypted) transport.
Json* object_member(Json& parent, const char* key) {
    Json& member = parent[key];
    if (member.is_null()) {
        member = Json::object();
    }
    return member.is_object() ? &member : nullptr;
}

}  // namespace

Result<Json> core_node_outbound(const Json& element) {
    if (nested_too_deep(element)) {
        return fail("the node is nested too deeply");
    }
    Json node = element;
    auto tag = node.find("tag");
    std::string name =
        tag != node.end() && tag->is_string() ? trimmed(tag->get_ref<const std::string&>()) : "";
    if (name.empty()) {
        return fail("the node has no tag");
    }
    node["tag"] = name;
    const std::string where = "outbound \"" + name + "\": ";
    Json* stream = object_member(node, "streamSettings");
    if (stream == nullptr) {
        return fail(where + "streamSettings is not an object");
    }
    Json* sockopt = object_member(*stream, "sockopt");
    if (sockopt == nullptr) {
        return fail(where + "streamSettings.sockopt is not an object");
    }
    (*sockopt)["domainStrategy"] = "UseIP";
    return node;
}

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
        if (is_reserved_tag(name)) {
            return fail(invalid_named_node(
                name, Error(localized("这个名称留给客户端自己的出站",
                                      "the name is reserved for the client's own outbounds"))));
        }
        // The node as the core will read it, checked by the core's own reader: a node the core would
        // refuse makes it refuse the whole document, and with it every node.
        auto outbound = core_node_outbound(element);
        if (!outbound) {
            return fail(invalid_named_node(name, std::move(outbound.error())));
        }
        if (auto checked = kcore::parse_outbound(*outbound, nodes.size()); !checked) {
            return fail(invalid_named_node(name, std::move(checked.error())));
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

Settings settings_after_import(Settings settings,
                               const SubscriptionStore& store,
                               const std::vector<std::string>& names) {
    settings.last_subscription_url = store.url;
    settings.account_expire = store.expire;
    if (!names.empty() &&
        (settings.node.empty() || std::find(names.begin(), names.end(), settings.node) == names.end())) {
        settings.node = names.front();
    }
    return settings;
}

SubscriptionFetchDeps program_fetch_deps() {
    SubscriptionFetchDeps deps;
    deps.device_id = [] { return load_or_create_device_id(); };
    deps.check_nodes = [](std::string_view raw) -> Result<> {
        auto names = parse_subscription_nodes(raw);
        if (!names) {
            return fail(std::move(names.error()));
        }
        return {};
    };
    deps.ui_is_chinese = [] { return ui_is_chinese(); };
    return deps;
}
