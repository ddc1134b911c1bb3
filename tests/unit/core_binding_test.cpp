#include "engine/core_binding.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../../core/tests/geo_fixture.h"
#include "base/adapter_id.h"
#include "base/folders.h"
#include "engine/config.h"
#include "support.h"

namespace {

// A scripted stand-in for the library: the next reply (or null), the last request, and every
// pointer handed back.
struct FakeCore {
    const char* reply = R"({"success":true})";
    bool null_reply = false;
    std::string last_request;
    std::vector<void*> given;
    std::vector<void*> freed;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
};
FakeCore* fake = nullptr;

char* fake_invoke(const char* request) {
    if (fake->inside.fetch_add(1) != 0) {
        fake->overlap.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fake->last_request = request;
    char* out = nullptr;
    if (!fake->null_reply) {
        out = static_cast<char*>(std::malloc(std::strlen(fake->reply) + 1));
        std::strcpy(out, fake->reply);
        fake->given.push_back(out);
    }
    fake->inside.fetch_sub(1);
    return out;
}

void fake_free(char* p) {
    fake->freed.push_back(p);
    std::free(p);
}

class CoreBinding : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &core_;
        bind_core_for_tests(fake_invoke, fake_free);
    }
    void TearDown() override {
        bind_core_for_tests(nullptr, nullptr);
        fake = nullptr;
    }
    FakeCore core_;
};

std::string log_text() {
    std::string all;
    auto names = list_folder(log_dir());
    if (names) {
        for (const auto& n : *names) {
            all += read_text(log_dir() / path_from_utf8(n));
        }
    }
    return all;
}

// The core library of this build, next to the test program's own tree.
Path built_core_library() {
    auto exe = running_program_path();
#ifdef _WIN32
    return exe->parent_path().parent_path() / "core" / "libXray.dll";
#else
    return exe->parent_path().parent_path() / "core" / "libXray.so";
#endif
}

}  // namespace

TEST_F(CoreBinding, Replies) {
    struct Case {
        const char* reply;
        bool ok;
        const char* error;
    } cases[] = {
        {R"({"success":true})", true, ""},
        {R"({"success":true,"extra":[1]})", true, ""},
        {R"({"success":false})", false, "libXray 调用失败"},
        {R"({"success":false,"error":"x"})", false, "x"},
        {R"({"success":false,"error":"Adapter Already Exists"})", false, "Adapter Already Exists"},
        {R"({"success":false,"error":7})", false, "libXray 调用失败"},
        {R"({"success":"true"})", false, "libXray 调用失败"},
        {R"({"success":1})", false, "libXray 调用失败"},
        {R"([{"success":true}])", false, "libXray 调用失败"},
        {R"("success")", false, "libXray 调用失败"},
        {"", false, "libXray 返回不是 JSON"},
        {"not json", false, "libXray 返回不是 JSON"},
    };
    for (const auto& c : cases) {
        core_.reply = c.reply;
        auto r = core_invoke(R"({"apiVersion":3,"method":"stopXray"})");
        EXPECT_EQ(r.has_value(), c.ok) << c.reply;
        if (!r) {
            EXPECT_EQ(r.error().outermost(), c.error) << c.reply;
        }
    }
    // Every reply was handed back exactly once, the very pointer the library gave.
    EXPECT_EQ(core_.given, core_.freed);
    EXPECT_EQ(core_.freed.size(), std::size(cases));
}

TEST_F(CoreBinding, NotJsonCarriesTheReadersCause) {
    core_.reply = "{";
    auto r = core_invoke("{}");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[0], "libXray 返回不是 JSON");
    EXPECT_FALSE(r.error().chain()[1].empty());
}

TEST_F(CoreBinding, InvalidUtf8InAnErrorIsReplaced) {
    core_.reply = "{\"success\":false,\"error\":\"bad \xff\"}";
    auto r = core_invoke("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "bad \xEF\xBF\xBD");
}

TEST_F(CoreBinding, NullReplyAndNulInRequest) {
    core_.null_reply = true;
    auto r = core_invoke("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "libXray 没有返回结果");
    EXPECT_TRUE(core_.freed.empty());

    core_.null_reply = false;
    core_.last_request.clear();
    auto n = core_invoke(std::string_view("{\"a\":\0}", 7));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().outermost(), "libXray 请求无效");
    ASSERT_EQ(n.error().chain().size(), 2u);
    EXPECT_NE(n.error().chain()[1].find('5'), std::string::npos);
    EXPECT_TRUE(core_.last_request.empty()) << "a request with a NUL must not reach the core";
}

TEST_F(CoreBinding, NotBound) {
    bind_core_for_tests(nullptr, nullptr);
    auto r = core_invoke("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "libXray 尚未加载");
    EXPECT_EQ(core_stop().error().outermost(), "libXray 尚未加载");
}

TEST_F(CoreBinding, RequestTexts) {
    EXPECT_EQ(core_stop_request(), R"({"apiVersion":3,"method":"stopXray"})");
    EXPECT_EQ(core_run_request(R"({"a":1})"),
              R"({"apiVersion":3,"method":"runXray","payload":{"xrayJson":"{\"a\":1}"}})");
    EXPECT_EQ(
        core_count_geo_data_request(path_from_utf8("C:\\Data\\geo"), "geosite", "domain"),
        R"({"apiVersion":3,"method":"countGeoData","payload":{"datDir":"C:\\Data\\geo","geoType":"domain","name":"geosite"}})");

    // A document with quotes, backslashes and line breaks arrives intact inside xrayJson.
    const std::string doc = "{\"k\":\"a\\\"b\\\\c\"}\n\r\t中";
    ASSERT_TRUE(core_run(doc));
    auto sent = parse_json(core_.last_request);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["payload"]["xrayJson"].get<std::string>(), doc);
    EXPECT_EQ(core_.last_request.find('\n'), std::string::npos);

    core_.reply = R"({"success":false,"error":"geosite.dat: truncated"})";
    auto counted = core_count_geo_data(path_from_utf8("dir"), "geosite", "domain");
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().outermost(), "geosite.dat: truncated");
    EXPECT_EQ(counted.error().chain().size(), 1u);
}

TEST_F(CoreBinding, OneCallAtATime) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int j = 0; j < 10; ++j) {
                (void)core_stop();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(core_.overlap.load(), 0);
    EXPECT_EQ(core_.freed.size(), 40u);
}

TEST(CoreLibraryLoad, FailuresThenTheRealCore) {
    ScopedProgramData pd;
    ASSERT_TRUE(create_dir_all(log_dir()));
    bind_core_for_tests(nullptr, nullptr);
    const Path missing = pd.root() / "nowhere" / "libXray.dll";
    auto r = load_core_library(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "无法加载 libXray.dll");
    EXPECT_NE(log_text().find("ERROR load " + path_to_utf8(missing) + ": LoadLibraryExW failed"),
              std::string::npos)
        << log_text();

    // A library without the entry points.
#ifdef _WIN32
    const Path other = path_from_utf8("kernel32.dll");
#else
    const Path other = path_from_utf8("libz.so.1");
#endif
    auto incomplete = load_core_library(other);
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().outermost(), "libXray.dll 不完整");
    EXPECT_NE(log_text().find("ERROR CGoInvoke missing: GetProcAddress failed"), std::string::npos)
        << log_text();

    // After failures it tries again; once bound, another path changes nothing.
    ASSERT_TRUE(load_core_library(built_core_library())) << path_to_utf8(built_core_library());
    EXPECT_TRUE(load_core_library(missing));
    EXPECT_TRUE(core_stop());
    auto bad = core_run("{");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().outermost().find("not JSON"), std::string::npos) << bad.error().full();
    auto geo = core_count_geo_data(pd.root(), "geosite", "domain");
    ASSERT_FALSE(geo);
    EXPECT_NE(geo.error().outermost().find("geosite.dat"), std::string::npos) << geo.error().full();
    bind_core_for_tests(nullptr, nullptr);
}

// The document the client builds for a connect starts in the real core and opens its probe port.
TEST(CoreLibraryLoad, TheClientsDocumentRunsInTheCore) {
    TempDir geo;
    write_text(geo.path() / "geosite.dat", geofix::geosite(geofix::client_sites()));
    write_text(geo.path() / "geoip.dat", geofix::geoip(geofix::client_countries()));
    bind_core_for_tests(nullptr, nullptr);
    ASSERT_TRUE(load_core_library(built_core_library()));
#ifdef _WIN32
    // No wintun.dll lies beside the core in this tree; the end-to-end tests make real adapters.
    write_text(geo.path() / "faults.json", R"({"faults":[{"method":"runXray","action":"adapter_never"}]})");
    set_test_env("KELPA_CORE_FAULTS", path_to_utf8(geo.path() / "faults.json"));
#endif
    const std::string sub =
        R"({"outbounds":[{"tag":"A","protocol":"vless","settings":{"vnext":[{"address":"node-a.example","port":443,)"
        R"("users":[{"id":"6c5e4b1a-2f3d-4c8e-9a7b-1d2e3f405162","encryption":"none"}]}]},)"
        R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"node-a.example"}}},)"
        R"({"tag":"B","type":"vless","settings":{"vnext":[{"address":"203.0.113.9","port":8443,)"
        R"("users":[{"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}]}]}}]})";
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = probe.local_endpoint().port();
    probe.close();
    CoreConfigInput in;
    in.asset_dir = path_to_utf8(geo.path());
    in.probe_entries = {{"A", "probe0", "pa"}, {"B", "probe1", "pb"}};
    in.custom_direct = {"example.cn"};
    in.custom_proxy = {"example.org"};
    in.probe_port = port;
    in.mtu = 9000;
    in.rule_mode = true;
    for (bool rule_mode : {true, false}) {
        in.rule_mode = rule_mode;
        auto doc = build_core_config(sub, "B", in);
        ASSERT_TRUE(doc) << doc.error().full();
        auto started = core_run(*doc);
        ASSERT_TRUE(started) << started.error().full();
        asio::ip::tcp::socket s(io);
        asio::error_code ec;
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        EXPECT_FALSE(ec) << "the probe inbound listens";
        asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)), ec);
        char choice[2] = {};
        asio::read(s, asio::buffer(choice), ec);
        EXPECT_EQ(choice[1], static_cast<char>(0xFF)) << "the probe inbound asks for a password";
        EXPECT_TRUE(core_stop());
    }
    unset_test_env("KELPA_CORE_FAULTS");
    bind_core_for_tests(nullptr, nullptr);
}

TEST(AdapterId, TextAndValueAgree) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  kAdapterGuidValue.data1, kAdapterGuidValue.data2, kAdapterGuidValue.data3,
                  kAdapterGuidValue.data4[0], kAdapterGuidValue.data4[1], kAdapterGuidValue.data4[2],
                  kAdapterGuidValue.data4[3], kAdapterGuidValue.data4[4], kAdapterGuidValue.data4[5],
                  kAdapterGuidValue.data4[6], kAdapterGuidValue.data4[7]);
    EXPECT_STREQ(text, kAdapterGuidText);
    EXPECT_EQ(std::strlen(kAdapterGuidText), 36u);
    EXPECT_EQ("{" + std::string(kAdapterGuidText) + "}", kAdapterGuid);
}
