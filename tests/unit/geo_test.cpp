#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/folders.h"
#include "base/json.h"
#include "base/log.h"
#include "net/geo.h"
#include "support.h"

namespace {

constexpr std::uint64_t kNow = 1700000000000;
const std::vector<std::string> kAllGeositeCodes = {"GOOGLE",   "TIKTOK",   "ALIBABA", "NAVER",     "COUPANG",
                                                   "WHATSAPP", "FACEBOOK", "TWITTER", "INSTAGRAM", "YOUTUBE",
                                                   "NETFLIX",  "TELEGRAM", "ZOOM",    "LINKEDIN",  "CN"};

std::string site_url() {
    return geo_source_url(geo_sources()[0]);
}
std::string ip_url() {
    return geo_source_url(geo_sources()[1]);
}

struct Download {
    int status = 200;
    std::uint64_t size = 0;
    char fill = 'x';
    std::optional<std::string> etag;
    std::optional<std::string> error;  // a transport failure before the head
};
Download body(std::uint64_t size, char fill) {
    Download d;
    d.size = size;
    d.fill = fill;
    return d;
}

// The core, the network, the clock and the engine's state; the files are real, inside ProgramData.
class FakeGeo : public GeoPorts {
public:
    bool connected = true;
    std::optional<std::string> load_error;
    std::map<std::string, std::vector<std::string>> codes = {{"geosite", kAllGeositeCodes},
                                                             {"geoip", {"CN"}}};
    std::map<std::string, std::string> count_text;   // key -> the count file's exact text
    std::map<std::string, std::string> count_error;  // key -> the core's error
    std::map<std::string, Result<GeoAnswerHead>> heads;
    std::map<std::string, Download> gets;
    std::vector<std::string> requests;
    std::vector<std::string> counted;
    std::uint64_t now = kNow;
    // Returns an error text to make one file call fail.
    std::function<std::optional<std::string>(std::string_view op, const Path& from, const Path& to)> inject;

    bool engine_connected() override { return connected; }
    Result<Path> program_dir() override { return path_from_utf8("prog"); }
    Result<> load_core_library(const Path& library) override {
        EXPECT_EQ(library, path_from_utf8("prog") / "libXray.dll");
        if (load_error) {
            return fail(*load_error);
        }
        return {};
    }
    Result<> core_count_geo_data(const Path& dir, std::string_view name, std::string_view type) override {
        counted.push_back(std::string(name) + "/" + std::string(type));
        if (auto e = count_error.find(std::string(name)); e != count_error.end()) {
            return fail(e->second);
        }
        std::string text;
        if (auto t = count_text.find(std::string(name)); t != count_text.end()) {
            text = t->second;
        } else {
            Json doc = {{"codes", Json::array()}};
            for (const auto& c : codes[std::string(name)]) {
                doc["codes"].push_back({{"code", c}, {"count", 1}});
            }
            text = doc.dump();
        }
        return replace_file_atomically(dir / (std::string(name) + ".json"), text);
    }
    Result<GeoAnswerHead> http_head(const std::string& url, std::chrono::milliseconds limit) override {
        EXPECT_EQ(limit, std::chrono::milliseconds(15000));
        requests.push_back("HEAD " + url);
        auto it = heads.find(url);
        return it == heads.end() ? Result<GeoAnswerHead>(GeoAnswerHead{200, std::nullopt}) : it->second;
    }
    Result<> http_get(const std::string& url,
                      std::chrono::milliseconds limit,
                      const std::function<Result<>(const GeoAnswerHead&)>& on_head,
                      const std::function<Result<>(std::string_view)>& on_body) override {
        EXPECT_EQ(limit, std::chrono::milliseconds(30000));
        requests.push_back("GET " + url);
        const Download d = gets.count(url) ? gets[url] : Download{};
        if (d.error) {
            return fail(*d.error);
        }
        if (auto head = on_head({d.status, d.etag}); !head) {
            return head;
        }
        // Pieces larger than the read unit, as a client may hand them over.
        const std::string piece(100000, d.fill);
        for (std::uint64_t sent = 0; sent < d.size;) {
            const std::uint64_t n = std::min<std::uint64_t>(piece.size(), d.size - sent);
            if (auto r = on_body(std::string_view(piece).substr(0, n)); !r) {
                return r;
            }
            sent += n;
        }
        return {};
    }
    std::uint64_t now_ms() override { return now; }

    Result<> copy_file(const Path& from, const Path& to) override {
        if (auto e = inject ? inject("copy", from, to) : std::nullopt) {
            return fail(*e);
        }
        return GeoPorts::copy_file(from, to);
    }
    Result<> rename(const Path& from, const Path& to) override {
        if (auto e = inject ? inject("rename", from, to) : std::nullopt) {
            return fail(*e);
        }
        return GeoPorts::rename(from, to);
    }
};

class GeoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_dir_all(log_dir()));
        ASSERT_TRUE(create_dir_all(geo_dir()));
    }

    std::string log() const {
        std::string text;
        if (auto names = list_folder(log_dir())) {
            for (const auto& n : *names) {
                text += read_text(log_dir() / n);
            }
        }
        return text;
    }
    bool logged(const std::string& level_and_message) const {
        return log().find(" " + level_and_message + "\n") != std::string::npos;
    }

    static Path staging() { return data_dir() / "geo-staging"; }
    static Path geo(const char* name) { return geo_dir() / name; }
    static Path meta_file() { return data_dir() / "xray_geo_meta.json"; }

    // Two good downloads with ETags.
    void serve_both(const char* site_etag = "\"s1\"", const char* ip_etag = "\"i1\"") {
        ports.heads[site_url()] = GeoAnswerHead{200, site_etag};
        ports.heads[ip_url()] = GeoAnswerHead{200, ip_etag};
        ports.gets[site_url()] = body(524288, 'S');
        ports.gets[ip_url()] = body(65536, 'I');
    }

    // A staged set that passes validation, with the old files in the geo folder.
    void stage_good_set() {
        write_text(staging() / "geosite.dat", std::string(524288, 'S'));
        write_text(staging() / "geoip.dat", std::string(65536, 'I'));
        write_text(staging() / "ready.json", "{}");
        write_text(geo("geosite.dat"), "old site");
        write_text(geo("geoip.dat"), "old ip");
    }

    ScopedProgramData pd;
    FakeGeo ports;
};

TEST(GeoMeta, ExactTextAndStrictReading) {
    EXPECT_EQ(geo_meta_text({1700000000000, "\"s\\1\"", "W/\"中\""}),
              R"({"last_check_ms":1700000000000,"geosite_etag":"\"s\\1\"","geoip_etag":"W/\"中\""})");
    EXPECT_EQ(geo_meta_text({}), R"({"last_check_ms":0,"geosite_etag":"","geoip_etag":""})");

    const Meta full{5, "a", "b"};
    struct Case {
        const char* text;
        std::optional<Meta> want;
    } cases[] = {
        {R"({"last_check_ms":5,"geosite_etag":"a","geoip_etag":"b"})", full},
        {R"({"geoip_etag":"b","last_check_ms":5,"geosite_etag":"a"})", full},
        {"  [5, \"a\", \"b\"] \n", full},
        {R"({"geosite_etag":"a"})", Meta{0, "a", ""}},
        {R"({"last_check_ms":5,"other":[1,{"x":null}]})", Meta{5, "", ""}},
        {"{}", Meta{}},
        {R"({"last_check_ms":18446744073709551615})", Meta{18446744073709551615ull, "", ""}},
        // Faults: repeated key, wrong types, wrong array forms, trailing text, byte-order mark.
        {R"({"last_check_ms":5,"last_check_ms":6})", std::nullopt},
        {R"({"geosite_etag":"a","geosite_etag":"a"})", std::nullopt},
        {R"({"last_check_ms":-1})", std::nullopt},
        {R"({"last_check_ms":1.5})", std::nullopt},
        {R"({"last_check_ms":"5"})", std::nullopt},
        {R"({"last_check_ms":18446744073709551616})", std::nullopt},
        {R"({"geoip_etag":null})", std::nullopt},
        {R"({"geosite_etag":7})", std::nullopt},
        {R"([5,"a"])", std::nullopt},
        {R"([5,"a","b","c"])", std::nullopt},
        {R"(["a",5,"b"])", std::nullopt},
        {R"({"last_check_ms":5} x)", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_geo_meta(c.text), c.want) << c.text;
    }
}

TEST_F(GeoTest, MetaFileRoundTripAndDefaults) {
    EXPECT_EQ(load_geo_meta(), Meta{});  // missing file
    ASSERT_TRUE(save_geo_meta({42, "x", "y"}));
    EXPECT_EQ(read_text(meta_file()), R"({"last_check_ms":42,"geosite_etag":"x","geoip_etag":"y"})");
    EXPECT_EQ(load_geo_meta(), (Meta{42, "x", "y"}));
    write_text(meta_file(), "{\"geosite_etag\":\"\xFF\"}");  // not UTF-8
    EXPECT_EQ(load_geo_meta(), Meta{});
    write_text(meta_file(), R"({"last_check_ms":42,"last_check_ms":42})");
    EXPECT_EQ(load_geo_meta(), Meta{});
}

TEST(GeoDecisions, EtagAndCountFile) {
    EXPECT_EQ(geo_etag_text(std::nullopt), "");
    EXPECT_EQ(geo_etag_text(" \t\"abc\"\u3000"), "\"abc\"");
    EXPECT_EQ(geo_etag_text("\"a\xFF\""), "");  // never reaches the JSON writer as raw bytes
    EXPECT_EQ(geo_etag_text("W/\"中\""), "W/\"中\"");

    struct Case {
        const char* text;
        std::vector<std::string> codes;
    } cases[] = {
        {R"({"codes":[{"code":"CN","count":3},{"code":"cn"},{"code":1},"GOOGLE",{"x":"Y"},null,{"code":"ZOOM"}]})",
         {"CN", "cn", "ZOOM"}},
        {R"({"codes":{"code":"CN"}})", {}},
        {R"({"other":1})", {}},
        {R"([{"code":"CN"}])", {}},
    };
    for (const auto& c : cases) {
        auto got = geo_count_codes(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.codes) << c.text;
    }
    EXPECT_FALSE(geo_count_codes("{\"codes\":["));
}

TEST_F(GeoTest, ValidateFailuresName) {
    struct Case {
        const char* why;
        std::function<void()> arrange;
        const char* want;
    } cases[] = {
        {"geosite one byte short", [&] { write_text(staging() / "geosite.dat", std::string(524287, 'S')); },
         "geosite.dat too small: 524287"},
        {"geoip missing", [&] { std::filesystem::remove(staging() / "geoip.dat"); },
         "geoip.dat too small: 0"},
        {"core refuses", [&] { ports.count_error["geosite"] = "boom"; }, "countGeoData geosite: boom"},
        {"core wrote nothing", [&] { ports.count_text["geoip"] = ""; }, "parse count json: invalid JSON"},
        {"codes missing",
         [&] {
             ports.codes["geosite"] = {"GOOGLE", "cn", "TIKTOK"};
         },
         "geosite missing ALIBABA,NAVER,COUPANG,WHATSAPP,FACEBOOK,TWITTER,INSTAGRAM,YOUTUBE,NETFLIX,TELEGRAM,"
         "ZOOM,LINKEDIN,CN"},
        {"geoip without CN", [&] { ports.codes["geoip"] = {"US"}; }, "geoip missing CN"},
        {"library", [&] { ports.load_error = "无法加载 libXray.dll"; }, "无法加载 libXray.dll"},
    };
    for (const auto& c : cases) {
        ports = FakeGeo{};
        stage_good_set();
        c.arrange();
        auto r = geo_validate(ports, staging());
        ASSERT_FALSE(r) << c.why;
        EXPECT_TRUE(r.error().full().starts_with(c.want)) << c.why << ": " << r.error().full();
        EXPECT_FALSE(std::filesystem::exists(staging() / "geosite.json")) << c.why;
        EXPECT_FALSE(std::filesystem::exists(staging() / "geoip.json")) << c.why;
    }
    ports = FakeGeo{};
    stage_good_set();
    EXPECT_TRUE(geo_validate(ports, staging()));
    EXPECT_EQ(ports.counted, (std::vector<std::string>{"geosite/domain", "geoip/ip"}));
}

TEST_F(GeoTest, FreshCheckStagesBothAndASecondSendsNothing) {
    EXPECT_EQ(site_url(), "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat");
    EXPECT_EQ(ip_url(), "https://github.com/v2fly/geoip/releases/latest/download/cn.dat");
    serve_both(" \"s1\" ", "W/\"i1\"");
    geo_check(ports);

    EXPECT_EQ(ports.requests, (std::vector<std::string>{"HEAD " + site_url(), "HEAD " + ip_url(),
                                                        "GET " + site_url(), "GET " + ip_url()}));
    EXPECT_EQ(read_text(staging() / "ready.json"), "{}");
    EXPECT_EQ(read_text(staging() / "geosite.dat"), std::string(524288, 'S'));
    EXPECT_EQ(read_text(staging() / "geoip.dat"), std::string(65536, 'I'));
    EXPECT_FALSE(std::filesystem::exists(staging() / "geosite.part"));
    EXPECT_FALSE(std::filesystem::exists(staging() / "geoip.json"));
    EXPECT_EQ(read_text(meta_file()),
              R"({"last_check_ms":1700000000000,"geosite_etag":"\"s1\"","geoip_etag":"W/\"i1\""})");
    EXPECT_TRUE(logged("INFO geo update staged"));

    // A staged set waits for the next connect, however much time passes.
    ports.requests.clear();
    ports.now += 30 * kGeoCheckIntervalMs;
    geo_check(ports);
    EXPECT_TRUE(ports.requests.empty());

    // The next connect applies it; the week then has to pass before anything is asked again.
    geo_apply_staged(ports);
    EXPECT_TRUE(logged("INFO geo update applied"));
    EXPECT_EQ(read_text(geo("geosite.dat")), std::string(524288, 'S'));
    EXPECT_FALSE(std::filesystem::exists(staging()));
    ports.now = kNow + kGeoCheckIntervalMs - 1;
    geo_check(ports);
    EXPECT_TRUE(ports.requests.empty());
    ports.now = kNow + kGeoCheckIntervalMs;
    geo_check(ports);
    EXPECT_FALSE(ports.requests.empty());
}

TEST_F(GeoTest, NothingAskedWhenNotDueOrNotConnected) {
    serve_both();
    ports.connected = false;
    geo_check(ports);
    EXPECT_TRUE(ports.requests.empty());

    // A stored time in the future (clock moved back) counts as no time elapsed.
    ports.connected = true;
    ASSERT_TRUE(save_geo_meta({kNow + 1000, "", ""}));
    geo_check(ports);
    ports.now = kNow + kGeoCheckIntervalMs;
    geo_check(ports);
    EXPECT_TRUE(ports.requests.empty());
    EXPECT_EQ(log(), "");
}

TEST_F(GeoTest, CurrentFilesAreKeptOrCopied) {
    serve_both();
    ASSERT_TRUE(save_geo_meta({1, "\"s1\"", "\"i1\""}));
    write_text(geo("geosite.dat"), std::string(524288, 'o'));
    write_text(geo("geoip.dat"), std::string(65536, 'o'));
    geo_check(ports);
    EXPECT_TRUE(logged("INFO geo up to date"));
    EXPECT_EQ(ports.requests.size(), 2u);  // the two HEADs only
    EXPECT_EQ(load_geo_meta(), (Meta{kNow, "\"s1\"", "\"i1\""}));
    EXPECT_FALSE(std::filesystem::exists(staging()));

    // geoip emptied: it is downloaded, geosite is copied, and the whole set is validated and staged.
    ASSERT_TRUE(save_geo_meta({1, "\"s1\"", "\"i1\""}));
    write_text(geo("geoip.dat"), "");
    ports.requests.clear();
    geo_check(ports);
    EXPECT_EQ(ports.requests,
              (std::vector<std::string>{"HEAD " + site_url(), "HEAD " + ip_url(), "GET " + ip_url()}));
    EXPECT_EQ(read_text(staging() / "geosite.dat"), std::string(524288, 'o'));
    EXPECT_EQ(read_text(staging() / "geoip.dat"), std::string(65536, 'I'));
    EXPECT_TRUE(std::filesystem::exists(staging() / "ready.json"));
}

TEST_F(GeoTest, ServerWithoutEtagsDownloadsEveryTime) {
    ports.gets[site_url()] = body(524288, 'S');
    ports.gets[ip_url()] = body(65536, 'I');
    ports.heads[site_url()] = GeoAnswerHead{200, "\xFF\xFE"};  // not UTF-8: as if absent
    write_text(geo("geosite.dat"), std::string(524288, 'o'));
    write_text(geo("geoip.dat"), std::string(65536, 'o'));
    geo_check(ports);
    EXPECT_EQ(ports.requests.size(), 4u);
    EXPECT_EQ(read_text(meta_file()), R"({"last_check_ms":1700000000000,"geosite_etag":"","geoip_etag":""})");
}

TEST_F(GeoTest, FailedCheckIsSkippedAndRetriedInSixHours) {
    struct Case {
        const char* why;
        std::function<void()> arrange;
        std::string line;
    } cases[] = {
        {"second HEAD fails", [&] { ports.heads[ip_url()] = fail("connect refused"); },
         "geo update skipped: HEAD " + ip_url() + ": connect refused"},
        {"HEAD answered 500",
         [&] {
             ports.heads[site_url()] = GeoAnswerHead{500, "\"s2\""};
         },
         "geo update skipped: HEAD " + site_url() + ": HTTP status 500"},
        {"GET answered 404", [&] { ports.gets[ip_url()].status = 404; },
         "geo update skipped: GET " + ip_url() + ": HTTP status 404"},
        {"GET transport", [&] { ports.gets[site_url()].error = "timed out"; },
         "geo update skipped: GET " + site_url() + ": timed out"},
        {"geosite one byte short", [&] { ports.gets[site_url()].size = 524287; },
         "geo update skipped: geo file too small: 524287"},
        {"geosite one byte too large", [&] { ports.gets[site_url()].size = kGeoMaxDownload + 1; },
         "geo update skipped: geo file too large"},
        {"count lacks ZOOM and CN",
         [&] {
             ports.codes["geosite"] = kAllGeositeCodes;
             std::erase(ports.codes["geosite"], "ZOOM");
             std::erase(ports.codes["geosite"], "CN");
         },
         "geo update skipped: geosite missing ZOOM,CN"},
        {"library", [&] { ports.load_error = "无法加载 libXray.dll"; },
         "geo update skipped: 无法加载 libXray.dll"},
    };
    for (const auto& c : cases) {
        ports = FakeGeo{};
        serve_both("\"s2\"", "\"i2\"");
        std::filesystem::remove_all(log_dir());
        ASSERT_TRUE(create_dir_all(log_dir()));
        ASSERT_TRUE(save_geo_meta({1, "\"s1\"", "\"i1\""}));
        c.arrange();
        geo_check(ports);
        EXPECT_TRUE(logged("INFO " + c.line)) << c.why << "\n" << log();
        // The file's ETags stay; the time moves to six hours before the next check is due.
        EXPECT_EQ(load_geo_meta(), (Meta{kNow - 583200000, "\"s1\"", "\"i1\""})) << c.why;
        EXPECT_FALSE(std::filesystem::exists(staging())) << c.why;
    }

    // Due again six hours later, not before.
    ports = FakeGeo{};
    ports.now = kNow + 21600000 - 1;
    geo_check(ports);
    EXPECT_TRUE(ports.requests.empty());
    ports.now = kNow + 21600000;
    geo_check(ports);
    EXPECT_FALSE(ports.requests.empty());

    // A clock before the backdate stores 0, which is always due.
    ports = FakeGeo{};
    ports.now = 1000;
    ports.heads[site_url()] = fail("down");
    ASSERT_TRUE(save_geo_meta({}));
    geo_check(ports);
    EXPECT_EQ(load_geo_meta().last_check_ms, 0u);
}

TEST_F(GeoTest, ApplyMovesTheSetIn) {
    geo_apply_staged(ports);  // nothing staged: nothing happens
    EXPECT_TRUE(ports.counted.empty());
    EXPECT_EQ(log(), "");

    stage_good_set();
    write_text(geo("geoip.dat.bak"), "stale backup");
    geo_apply_staged(ports);
    EXPECT_TRUE(logged("INFO geo update applied"));
    EXPECT_EQ(read_text(geo("geosite.dat")), std::string(524288, 'S'));
    EXPECT_EQ(read_text(geo("geoip.dat")), std::string(65536, 'I'));
    auto names = list_folder(geo_dir());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"geoip.dat", "geosite.dat"}));
    EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(GeoTest, ApplyRejectsABadSet) {
    stage_good_set();
    ports.codes["geoip"] = {};
    geo_apply_staged(ports);
    EXPECT_TRUE(logged("ERROR geo apply: staged geo rejected: geoip missing CN"));
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_EQ(read_text(geo("geoip.dat")), "old ip");
}

TEST_F(GeoTest, ApplyRollsBackAndKeepsTheStagedSet) {
    struct Case {
        const char* why;
        const char* failing_op;
        std::string failing_from;  // file names of the failing call
        std::string failing_to;
        bool site_present;
        std::string line;
    } cases[] = {
        {"geoip's replace fails", "rename", "geoip.dat.new", "geoip.dat", true,
         "geo apply: replace " + path_to_utf8(geo_dir() / "geoip.dat") + ": injected"},
        {"geoip's backup fails (the file is held open)", "rename", "geoip.dat", "geoip.dat.bak", true,
         "geo apply: backup " + path_to_utf8(geo_dir() / "geoip.dat") + ": injected"},
        {"no geosite before, geoip's replace fails", "rename", "geoip.dat.new", "geoip.dat", false,
         "geo apply: replace " + path_to_utf8(geo_dir() / "geoip.dat") + ": injected"},
        {"staging geoip's copy fails", "copy", "geoip.dat", "geoip.dat.new", true,
         "geo apply: stage geoip.dat: injected"},
    };
    for (const auto& c : cases) {
        ports = FakeGeo{};
        std::filesystem::remove_all(log_dir());
        ASSERT_TRUE(create_dir_all(log_dir()));
        std::filesystem::remove_all(geo_dir());
        ASSERT_TRUE(create_dir_all(geo_dir()));
        stage_good_set();
        if (!c.site_present) {
            std::filesystem::remove(geo("geosite.dat"));
        }
        ports.inject = [&](std::string_view op, const Path& from,
                           const Path& to) -> std::optional<std::string> {
            if (op == c.failing_op && path_to_utf8(from.filename()) == c.failing_from &&
                path_to_utf8(to.filename()) == c.failing_to) {
                return "injected";
            }
            return std::nullopt;
        };
        geo_apply_staged(ports);
        EXPECT_TRUE(logged("ERROR " + c.line)) << c.why << "\n" << log();

        // The geo folder is as it was before, the staged set stays for the next connect.
        auto names = list_folder(geo_dir());
        ASSERT_TRUE(names);
        std::sort(names->begin(), names->end());
        const std::vector<std::string> want_names = c.site_present
                                                        ? std::vector<std::string>{"geoip.dat", "geosite.dat"}
                                                        : std::vector<std::string>{"geoip.dat"};
        EXPECT_EQ(*names, want_names) << c.why;
        if (c.site_present) {
            EXPECT_EQ(read_text(geo("geosite.dat")), "old site") << c.why;
        }
        EXPECT_EQ(read_text(geo("geoip.dat")), "old ip") << c.why;
        EXPECT_EQ(read_text(staging() / "ready.json"), "{}") << c.why;
        EXPECT_EQ(read_text(staging() / "geoip.dat"), std::string(65536, 'I')) << c.why;
    }

    // With the obstacle gone, the next connect's apply goes through.
    ports.inject = nullptr;
    geo_apply_staged(ports);
    EXPECT_TRUE(logged("INFO geo update applied"));
    EXPECT_EQ(read_text(geo("geoip.dat")), std::string(65536, 'I'));
}

}  // namespace

#ifndef _WIN32
// The updater's requests through the real HTTP client, against the local bench servers.
#include "bench_servers.h"
#include "net/http.h"

namespace {

Json header_pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json out = Json::array();
    for (const auto& [k, v] : list) {
        out.push_back(Json::array({k, v}));
    }
    return out;
}

Json redirect_to(const std::string& location) {
    return Json{{"status", 302},
                {"headers", header_pairs({{"Location", location.c_str()}, {"ETag", "\"hop\""}})}};
}

TEST(GeoHttp, HeadAndGetAsTheUpdaterSendsThem) {
    ASSERT_TRUE(http_global_init());
    Json routes = {
        {"/file", Json{{"repeat", {"0123456789", 20000}}, {"headers", header_pairs({{"ETag", " \"v7\" "}})}}},
        {"/gone", Json{{"status", 404}, {"body", "no"}}},
    };
    // Five redirects are followed, a sixth is not.
    for (int i = 1; i <= 6; ++i) {
        routes["/r" + std::to_string(i)] = redirect_to(i == 1 ? "/file" : "/r" + std::to_string(i - 1));
    }
    BenchServers servers(Json{
        {"servers",
         {{{"name", "dl"}, {"kind", "https"}, {"cert", {{"ips", {"127.0.0.1"}}}}, {"routes", routes}}}}});
    ASSERT_EQ(servers.error(), "");
    http_trust_extra_pem_for_tests(servers.ca_pem());
    const std::string base = "https://127.0.0.1:" + std::to_string(servers.port("dl"));

    auto head = geo_http_head(base + "/r5", std::chrono::seconds(10));
    ASSERT_TRUE(head) << head.error().full();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(geo_etag_text(head->etag), "\"v7\"");  // of the final answer, not of a hop
    EXPECT_FALSE(geo_http_head(base + "/r6", std::chrono::seconds(10)));

    std::string body;
    std::optional<GeoAnswerHead> seen;
    auto got = geo_http_get(
        base + "/r1", std::chrono::seconds(10),
        [&](const GeoAnswerHead& h) -> Result<> {
            seen = h;
            return {};
        },
        [&](std::string_view piece) -> Result<> {
            body += piece;
            return {};
        });
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, 200);
    EXPECT_EQ(body.size(), 200000u);
    EXPECT_EQ(body.substr(0, 12), "012345678901");

    // A refusal from on_body ends the transfer and comes back unchanged.
    auto stopped = geo_http_get(
        base + "/file", std::chrono::seconds(10), [](const GeoAnswerHead&) -> Result<> { return {}; },
        [](std::string_view) -> Result<> { return fail("geo file too large"); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().full(), "geo file too large");

    auto gone = geo_http_head(base + "/gone", std::chrono::seconds(10));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);

    for (const auto& request : servers.requests()) {
        const auto lines = header_lines(request);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "User-Agent: kelpx/win5.0.1"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Accept-Encoding: identity"), lines.end());
    }
    http_trust_extra_pem_for_tests("");
}

}  // namespace
#endif
