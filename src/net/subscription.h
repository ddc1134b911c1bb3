#pragma once
// The subscription download: one address in, a verified subscription out. Nothing is stored here;
// the caller keeps the result as the stored subscription and copies address and expiry into the
// settings, so a failed download leaves everything as it was.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

struct FetchedSubscription {
    std::string url;     // trimmed
    std::string raw;     // the body as received
    std::string expire;  // trimmed X-Account-Expire, empty when absent

    bool operator==(const FetchedSubscription&) const = default;
};

// What the download needs from the rest of the client.
struct SubscriptionFetchDeps {
    // The machine's device id, made and saved on first use.
    std::function<Result<std::string>()> device_id;
    // Whether the body holds at least one usable node; its error is the user's message.
    std::function<Result<>(std::string_view raw)> check_nodes;
    // Whether user-facing texts are shown in Chinese, asked afresh for every text.
    std::function<bool()> ui_is_chinese;
};

// Downloads and verifies one subscription. The outermost text of an error is meant for the user.
[[nodiscard]] Result<FetchedSubscription> fetch_subscription(std::string_view address,
                                                             const SubscriptionFetchDeps& deps);

// The part after the last "/sub/" (the whole address without one), trimmed: the short form the
// window shows. Never fails.
[[nodiscard]] std::string subscription_token(std::string_view address);

// True when the server's verify text equals the built-in constant, ASCII letter case ignored.
[[nodiscard]] bool subscription_verify_matches(std::string_view verify, std::string_view constant);
