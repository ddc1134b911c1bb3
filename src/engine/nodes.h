#pragma once
// The VLESS nodes of a subscription. This is the one test of whether a subscription is usable: the
// fetch, the window, the command line and every connect ask it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/state.h"
#include "net/subscription.h"

// One VLESS outbound of the subscription, known to the user by its name (the trimmed `tag`).
struct Node {
    std::string name;
    std::string address;  // trimmed text at /settings/vnext/0/address
    Json outbound;        // the element as the subscription holds it
};

// The node as the core's document carries it: the tag trimmed, and the socket option set so that the
// node's own name is resolved through the document's DNS. A streamSettings or sockopt that is neither
// an object nor null cannot take it and is refused.
[[nodiscard]] Result<Json> core_node_outbound(const Json& element);

// Every VLESS node in subscription order, or the first fault: the whole subscription is then
// unusable, never a part of it. Each node is checked as the core will check it in the document, so a
// subscription the core would refuse is refused here, with the node's name. Messages are in the user's
// language of the moment.
[[nodiscard]] Result<std::vector<Node>> subscription_nodes(std::string_view subscription_text);

// The node names in subscription order (at least one), or the error of subscription_nodes.
[[nodiscard]] Result<std::vector<std::string>> parse_subscription_nodes(std::string_view subscription_text);

// The preferences as an import leaves them once `store` is stored: its address and expiry copied, and
// a remembered node that `names` (the store's nodes) lacks replaced by the first node. The import
// applies it, and so does every start, which settles preferences that an import killed between its
// two saves left behind.
[[nodiscard]] Settings settings_after_import(Settings settings,
                                             const SubscriptionStore& store,
                                             const std::vector<std::string>& names);

// What a subscription download of the program needs: the saved device id, this node check and the
// language of the moment.
[[nodiscard]] SubscriptionFetchDeps program_fetch_deps();
