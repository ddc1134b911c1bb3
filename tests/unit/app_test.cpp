#include <gtest/gtest.h>

#include "app.h"
#include "base/folders.h"
#include "base/state.h"
#include "support.h"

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

// What an import killed between its two saves leaves: the new subscription stored, the preferences of
// the old one. The start settles the file; agreeing preferences are never rewritten.
TEST(App, StartSettlesPreferencesAnImportLeftBehind) {
    ScopedProgramData pd;
    const std::string id = R"(,"port":443,"users":[{"id":"0b3d8e5c-2f41-4a7e-9c1d-5e6f7a8b9c0d"}]})";
    const std::string raw =
        R"({"outbounds":[{"protocol":"vless","tag":"n1","settings":{"vnext":[{"address":"a")" + id +
        R"(]}},{"protocol":"vless","tag":"n2","settings":{"vnext":[{"address":"b")" + id + "]}}]}";
    ASSERT_TRUE(save_store(SubscriptionStore{"https://new.example/sub/N", raw, "2030-01-01"}));
    Settings old;
    old.node = "gone";
    old.mode = "global";
    old.last_subscription_url = "https://old.example/sub/O";
    old.custom_proxy = {"example.org"};
    ASSERT_TRUE(save_settings(old));

    settle_preferences();
    Settings want = old;
    want.node = "n1";
    want.last_subscription_url = "https://new.example/sub/N";
    want.account_expire = "2030-01-01";
    EXPECT_EQ(load_settings(), want);

    // A node the subscription has is kept, and a file that agrees is not written again.
    want.node = "n2";
    ASSERT_TRUE(save_settings(want));
    write_text(data_dir() / kSettingsFile, settings_text(want) + " ");
    settle_preferences();
    EXPECT_EQ(read_text(data_dir() / kSettingsFile), settings_text(want) + " ");

    // Without a usable stored subscription there is nothing to agree with.
    write_text(data_dir() / kStoreFile, "{");
    write_text(data_dir() / kSettingsFile, settings_text(old));
    settle_preferences();
    EXPECT_EQ(read_text(data_dir() / kSettingsFile), settings_text(old));
}
