#include <gtest/gtest.h>

#include "base/folders.h"
#include "base/state.h"
#include "support.h"

namespace {

Settings settings_with(void (*edit)(Settings&)) {
    Settings s;
    edit(s);
    return s;
}

}  // namespace

TEST(State, LoadSettingsForms) {
    const Settings defaults;
    EXPECT_EQ(defaults.mode, "rule");
    EXPECT_TRUE(defaults.auto_connect_on_launch);
    EXPECT_FALSE(defaults.mtu_9000);
    const Settings global = settings_with([](Settings& s) { s.mode = "global"; });
    const Settings array2 = settings_with([](Settings& s) { s.mode = "global", s.node = "n1"; });
    struct Case {
        const char* name;
        std::string text;
        Settings want;
    } cases[] = {
        {"one key", R"({"mode":"global"})", global},
        {"array of two", R"( ["global","n1"] )", array2},
        {"array of nine", R"(["global","n","u","e",true,false,[],[],1])", defaults},
        {"wrong type", R"({"mode":"global","mtu_9000":"yes"})", defaults},
        {"null", R"({"mode":null})", defaults},
        {"unknown key with object", R"({"mode":"global","extra":{"deep":[1,{"x":2}]}})", global},
        {"duplicate key", R"({"mode":"global","mode":"rule"})", defaults},
        {"duplicate unknown key", R"({"x":1,"x":2,"mode":"global"})", defaults},
        {"repeat inside an unknown member", R"({"mode":"global","extra":{"a":1,"a":2}})", global},
        {"byte-order mark", "\xEF\xBB\xBF{\"mode\":\"global\"}", defaults},
        {"list of non-texts", R"({"mode":"global","custom_direct":[1]})", defaults},
        {"text after value", R"({"mode":"global"} x)", defaults},
        {"not an object", R"("global")", defaults},
        {"truncated", R"({"mode":"glo)", defaults},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_settings(c.text).value_or(Settings{}), c.want) << c.name;
    }
}

TEST(State, SavedBytesAreExact) {
    ScopedProgramData pd;
    Settings s;
    s.mode = "global";
    s.node = "节点 \"1\"";
    s.custom_direct = {"a.com", "b.cn"};
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(read_text(data_dir() / "xray_prefs.json"),
              "{\n"
              "  \"mode\": \"global\",\n"
              "  \"node\": \"节点 \\\"1\\\"\",\n"
              "  \"last_subscription_url\": \"\",\n"
              "  \"account_expire\": \"\",\n"
              "  \"auto_connect_on_launch\": true,\n"
              "  \"mtu_9000\": false,\n"
              "  \"custom_direct\": [\n"
              "    \"a.com\",\n"
              "    \"b.cn\"\n"
              "  ],\n"
              "  \"custom_proxy\": []\n"
              "}");
    EXPECT_EQ(load_settings(), s);

    ASSERT_TRUE(save_intent(true));
    EXPECT_EQ(read_text(data_dir() / "xray_session_intent.json"), R"({"want_connected":true})");
    EXPECT_TRUE(load_intent());

    SubscriptionStore st{"https://h/s?t=1", "{\"outbounds\":[]}\n\t\x01 中", ""};
    ASSERT_TRUE(save_store(st));
    EXPECT_EQ(
        read_text(data_dir() / "xray_store.json"),
        "{\"expire\":\"\",\"raw\":\"{\\\"outbounds\\\":[]}\\n\\t\\u0001 中\",\"url\":\"https://h/s?t=1\"}");
    EXPECT_EQ(load_store(), st);
    // Nothing but the three files is left behind: the temporary files of the saves are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir()), {}), 3);
}

TEST(State, IntentAndStoreReading) {
    struct IntentCase {
        const char* text;
        bool want;
    } intents[] = {{R"({"want_connected":true})", true},
                   {"[true]", true},
                   {"[true,1]", false},
                   {R"({"want_connected":1})", false},
                   {R"({})", false},
                   {"true", false},
                   {R"({"want_connected":true,"want_connected":true})", false}};
    for (const auto& c : intents) {
        EXPECT_EQ(parse_intent(c.text).value_or(false), c.want) << c.text;
    }
    struct StoreCase {
        const char* text;
        std::optional<SubscriptionStore> want;
    } stores[] = {
        {R"({"url":"u","raw":"r","expire":5})", SubscriptionStore{"u", "r", ""}},
        {R"({"url":"u","raw":"r","expire":"2030-01-01","x":1})", SubscriptionStore{"u", "r", "2030-01-01"}},
        {R"({"url":"u"})", std::nullopt},
        {R"({"url":"u","raw":1})", std::nullopt},
        {R"(["u","r",""])", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : stores) {
        EXPECT_EQ(parse_store(c.text), c.want) << c.text;
    }
}

// The reader sees the whole file: a NUL and whatever follows it is text after the value, which
// discards the record exactly as a blank and the same text would.
TEST(State, TextAfterANulByteDiscardsTheRecord) {
    using namespace std::string_literals;
    const std::string garbage = "\0garbage"s;
    EXPECT_EQ(parse_settings(R"({"mode":"global"})" + garbage), std::nullopt);
    EXPECT_EQ(parse_settings(R"({"mode":"global"} garbage)"), std::nullopt);
    EXPECT_EQ(parse_intent(R"({"want_connected":true})" + garbage), std::nullopt);
    EXPECT_EQ(parse_store(R"({"url":"u","raw":"r"})" + garbage), std::nullopt);
    EXPECT_EQ(parse_store(R"({"url":"u","raw":"r"})" + "\0"s), std::nullopt);

    ScopedProgramData pd;
    write_text(data_dir() / "xray_prefs.json", R"({"mode":"global","node":"east"})" + garbage);
    EXPECT_EQ(load_settings(), Settings{});
}

TEST(State, MissingOrDamagedFilesGiveDefaults) {
    ScopedProgramData pd;
    EXPECT_EQ(load_settings(), Settings{});
    EXPECT_FALSE(load_intent());
    EXPECT_FALSE(load_store());
    write_text(data_dir() / "xray_prefs.json", "{\"mode\":\"global\",\"node\":\"\xFF\"}");  // not UTF-8
    EXPECT_EQ(load_settings(), Settings{});
}

TEST(State, ModeTests) {
    Settings s;
    s.mode = "RULE";
    EXPECT_TRUE(settings_mode_is_rule(s));
    s.mode = " rule";
    EXPECT_FALSE(settings_mode_is_rule(s));
    EXPECT_TRUE(trimmed_mode_is_rule(" rule\xE3\x80\x80"));
    EXPECT_TRUE(trimmed_mode_is_rule("Rule"));
    EXPECT_FALSE(trimmed_mode_is_rule("global"));
}

namespace {

// Refuses the first replace while the file is marked read-only, as Windows refuses the move.
class FakeOps final : public StateFileOps {
public:
    std::uint32_t attrs = kAttrReadOnly | kAttrHidden;
    bool attrs_readable = true;
    bool set_fails = false;
    int replaces = 0;
    std::vector<std::string> calls;

    Result<> replace(const Path&, std::string_view bytes) override {
        ++replaces;
        calls.push_back("replace");
        if (attrs & kAttrReadOnly) {
            return fail("Access is denied.");
        }
        written = std::string(bytes);
        return {};
    }
    std::optional<std::uint32_t> attributes(const Path&) override {
        calls.push_back("attributes");
        return attrs_readable ? std::optional<std::uint32_t>(attrs) : std::nullopt;
    }
    Result<> set_attributes(const Path&, std::uint32_t a) override {
        calls.push_back("set_attributes");
        if (set_fails) {
            return fail("cannot set");
        }
        attrs = a;
        return {};
    }
    std::string written;
};

}  // namespace

TEST(State, ReadOnlyRetry) {
    {
        FakeOps ops;
        ASSERT_TRUE(write_state_file("f", "x", ops));
        EXPECT_EQ(ops.written, "x");
        EXPECT_EQ(ops.attrs, kAttrHidden);  // read-only cleared, hidden kept, not restored
        EXPECT_EQ(ops.calls,
                  (std::vector<std::string>{"replace", "attributes", "set_attributes", "replace"}));
    }
    {
        FakeOps ops;
        ops.set_fails = true;
        auto r = write_state_file("f", "x", ops);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "cannot set");
        EXPECT_EQ(ops.replaces, 1);
    }
    {
        FakeOps ops;
        ops.attrs_readable = false;
        auto r = write_state_file("f", "x", ops);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Access is denied.");
        EXPECT_EQ(ops.replaces, 1);
    }
}

TEST(State, SaveErrorsCarryTheirContext) {
    ScopedProgramData pd;
    // A folder where the file should be makes every write fail without being read-only.
    std::filesystem::create_directories(data_dir() / "xray_prefs.json" / "x");
    std::filesystem::create_directories(data_dir() / "xray_session_intent.json" / "x");
    auto s = save_settings(Settings{});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outermost(), "无法保存设置");
    auto i = save_intent(true);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().outermost(), "无法保存连接状态");
    EXPECT_EQ(i.error().chain().size(), 2u);
}

TEST(State, FolderFailureCarriesOnlyTheSystemError) {
    ScopedProgramData pd;
    write_text(pd.root() / "nr-svc", "a file where the folder belongs");
    for (auto r : {save_settings(Settings{}), save_intent(false), save_store(SubscriptionStore{})}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain().size(), 1u) << r.error().full();
        EXPECT_NE(r.error().outermost().find("os error"), std::string::npos) << r.error().full();
    }
}

TEST(State, LeftoverTemporaryFilesGoOnceTheyAreOld) {
    ScopedProgramData pd;
    const Path dir = data_dir();
    const char* old_temps[] = {"xray_prefs.json.123-0.tmp", "device_id.7-12.tmp"};
    const char* kept[] = {"xray_prefs.json.9-1.tmp.fresh", "notes.tmp", "xray_store.json", "a.x-1.tmp",
                          "xray_store.json.+1-2.tmp"};
    for (const char* n : old_temps) {
        write_text(dir / n, "x");
        std::filesystem::last_write_time(
            dir / n, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    for (const char* n : kept) {
        write_text(dir / n, "x");
        std::filesystem::last_write_time(
            dir / n, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    write_text(dir / "xray_intent.json.5-5.tmp", "a save running right now");
    remove_leftover_state_temps();
    for (const char* n : old_temps) {
        EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
    }
    for (const char* n : kept) {
        EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "xray_intent.json.5-5.tmp"));
}
