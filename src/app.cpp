#include "app.h"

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
