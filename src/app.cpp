/*
 * Picks the process's early role from its arguments and brings saved preferences back in line with
 * the stored subscription. The role choice and settled_preferences work only on what they are
 * given; settle_preferences loads, asks for the decision, and saves.
 */
#include "app.h"

#include "base/log.h"
#include "base/state.h"
#include "engine/nodes.h"

EarlyRole early_role(const std::vector<std::string>& args) {
    // Command words are compared as whole arguments and case-sensitively: "--cli REMOTE" is an
    // ordinary command that waits for the single-instance check.
    if (args.size() >= 2 && args[0] == "--cli" && (args[1] == "remote" || args[1] == "disconnect")) {
        return EarlyRole::ImmediateCli;
    }
    if (!args.empty() && args[0] == "--apply-update") {
        return EarlyRole::ApplyUpdate;
    }
    return EarlyRole::SingleInstance;
}

std::optional<Settings> settled_preferences(const std::optional<SubscriptionStore>& store,
                                            const Settings& stored) {
    if (!store) {
        return std::nullopt;
    }
    const auto names = parse_subscription_nodes(store->raw);
    if (!names) {
        return std::nullopt;
    }
    Settings settled = settings_after_import(stored, *store, *names);
    // Equal settings give nothing, so an ordinary start writes no file.
    if (settled == stored) {
        return std::nullopt;
    }
    return settled;
}

void settle_preferences() {
    const auto settled = settled_preferences(load_store(), load_settings());
    if (!settled) {
        return;
    }
    // A failed save is only logged, so start-up carries on with the preferences as they were
    // stored.
    if (auto saved = save_settings(*settled); !saved) {
        log_line(kError, "settling preferences failed: " + saved.error().full());
        return;
    }
    log_line(kInfo, "preferences settled with the stored subscription node=" + settled->node);
}
