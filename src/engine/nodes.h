#pragma once
// The VLESS nodes of a subscription. This is the one test of whether a subscription is usable: the
// fetch, the window, the command line and every connect ask it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// One VLESS outbound of the subscription, known to the user by its name (the trimmed `tag`).
struct Node {
    std::string name;
    std::string address;  // trimmed text at /settings/vnext/0/address
    Json outbound;        // the element as the subscription holds it
};

// Every VLESS node in subscription order, or the first fault: the whole subscription is then
// unusable, never a part of it. Messages are in the user's language of the moment.
[[nodiscard]] Result<std::vector<Node>> subscription_nodes(std::string_view subscription_text);

// The node names in subscription order (at least one), or the error of subscription_nodes.
[[nodiscard]] Result<std::vector<std::string>> parse_subscription_nodes(std::string_view subscription_text);
