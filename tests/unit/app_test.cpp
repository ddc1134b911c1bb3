#include <gtest/gtest.h>

#include "app.h"

TEST(App, EarlyRoles) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        EarlyRole want;
    } cases[] = {
        {{}, EarlyRole::SingleInstance},
        {{"--cli", "remote"}, EarlyRole::ImmediateCli},
        {{"--cli", "disconnect", "x"}, EarlyRole::ImmediateCli},
        {{"--cli", "REMOTE"}, EarlyRole::SingleInstance},
        {{"--cli"}, EarlyRole::SingleInstance},
        {{"--cli", "status"}, EarlyRole::SingleInstance},
        {{"remote", "--cli"}, EarlyRole::SingleInstance},
        {{"--apply-update", "1", "a", "b"}, EarlyRole::ApplyUpdate},
        {{"--apply-update"}, EarlyRole::ApplyUpdate},
        {{"--APPLY-UPDATE"}, EarlyRole::SingleInstance},
        {{"whatever"}, EarlyRole::SingleInstance},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(early_role(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
    }
}
