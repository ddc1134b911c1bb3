/*
 * Checks the built-in defaults: the embedded certificate bundle, the ordered resolver list and, in
 * builds with test hooks, the JSON overrides. The tests read the shared builtin settings, while
 * the override test changes a local copy, so nothing leaks from one test to another.
 */
#include <gtest/gtest.h>

#include "base/builtin.h"
#include "base/json.h"
#include "support.h"

TEST(Builtin, RootStoreIsTheEmbeddedBundle) {
    const auto store = embedded_root_store();
    EXPECT_GT(store.size(), 100000u);
    EXPECT_TRUE(store.starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(store.rfind("-----END CERTIFICATE-----"), std::string_view::npos);
    // Reads one element past the view, which is valid only while the storage behind it carries a
    // terminator.
    EXPECT_EQ(store.data()[store.size()], '\0');  // readable as one C string
    // Compares just the prefix, so certificates appended after the bundle don't fail the test.
    EXPECT_EQ(builtin_settings().root_store_pem.substr(0, store.size()), store);
}

TEST(Builtin, ResolverListOrder) {
    const auto& s = builtin_settings();
    EXPECT_EQ(builtin_resolver_list(),
              (std::vector<std::string>{"https://" + s.maker_doh_ip + "/7e1fa2d5",
                                        "https://" + s.resolver_public_doh_ip + "/dns-query",
                                        s.resolver_plain_dns_ip}));
}

#ifdef KELPA_TEST_HOOKS
TEST(Builtin, TestOverrides) {
    TempDir dir;
    write_text(dir.path() / "ca.pem", "-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n");
    BuiltinSettings s;
    s.root_store_pem = "BUNDLE";
    OrderedJson overrides = OrderedJson::object();
    overrides["maker_doh_ip"] = "127.0.0.1";
    overrides["extra_ca_pem_files"] = {path_to_utf8(dir.path() / "ca.pem")};
    // An unknown key and a wrongly typed value must both be reported without stopping the valid
    // overrides beside them.
    overrides["nope"] = "x";
    overrides["resolver_plain_dns_ip"] = 5;
    const std::string doc = dump_json(overrides);
    std::string problems = apply_test_overrides(s, doc);
    EXPECT_EQ(s.maker_doh_ip, "127.0.0.1");
    // A value of the wrong type leaves the configured one, whatever a distributor configured.
    EXPECT_EQ(s.resolver_plain_dns_ip, BuiltinSettings{}.resolver_plain_dns_ip);
    // "BUNDLE" has no final newline, so one must be inserted before the extra certificate.
    EXPECT_EQ(s.root_store_pem, "BUNDLE\n-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n");
    EXPECT_NE(problems.find("nope"), std::string::npos);
    EXPECT_NE(problems.find("resolver_plain_dns_ip"), std::string::npos);
    EXPECT_NE(apply_test_overrides(s, "[1]"), "");
}
#endif
