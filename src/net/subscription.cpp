#include "net/subscription.h"

#include "base/builtin.h"
#include "base/log.h"
#include "base/state.h"
#include "base/text.h"
#include "base/version.h"
#include "net/bootstrap.h"

namespace {

std::string localized(const SubscriptionFetchDeps& deps, std::string_view chinese, std::string_view english) {
    const bool zh = deps.ui_is_chinese ? deps.ui_is_chinese() : false;
    return std::string(zh ? chinese : english);
}

}  // namespace

bool subscription_verify_matches(std::string_view verify, std::string_view constant) {
    return ascii_iequals(verify, constant);
}

Result<FetchedSubscription> fetch_subscription(std::string_view address, const SubscriptionFetchDeps& deps) {
    const std::string url = trimmed(address);
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return fail(
            localized(deps, "订阅地址只接受 http 或 https", "Subscription URL must be http or https"));
    }
    if (!deps.device_id || !deps.check_nodes) {
        return fail("subscription fetch: device id or node check not provided");
    }
    auto device_id = deps.device_id();
    if (!device_id) {
        return fail(std::move(device_id.error()));
    }
    // The address is a credential of the user's account: neither it nor its token is logged.
    log_line(kInfo, "subscription fetch starting");
    // The list of the subscription stored before this download governs it, never the one it brings.
    const auto stored = load_store();
    const auto resolvers =
        bootstrap_resolvers(stored ? std::optional<std::string_view>(stored->raw) : std::nullopt);
    auto answer = bootstrap_fetch(url, resolvers, *device_id, kUserAgent);
    if (!answer) {
        return fail(std::move(answer.error()));
    }
    if (answer->verify.empty()) {
        return fail(localized(deps, "订阅校验头缺失", "Subscription verify header missing"));
    }
    if (!subscription_verify_matches(answer->verify, builtin_settings().subscription_verify)) {
        return fail(localized(deps, "订阅校验失败", "Subscription verify failed"));
    }
    if (auto nodes = deps.check_nodes(answer->body); !nodes) {
        return fail(std::move(nodes.error()));
    }
    return FetchedSubscription{url, std::move(answer->body), std::move(answer->expire)};
}

std::string subscription_token(std::string_view address) {
    const auto at = address.rfind("/sub/");
    if (at == std::string_view::npos) {
        return trimmed(address);
    }
    return trimmed(address.substr(at + 5));
}
