#include "geodata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "geo_fixture.h"
#include "matcher.h"

using namespace kcore;

namespace {

class TempFolder {
public:
    TempFolder() {
        static int n = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("kcore-geo-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(n++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const Path& path() const { return path_; }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

private:
    Path path_;
};

}  // namespace

TEST(GeoData, CountWritesCodesInFileOrder) {
    TempFolder dir;
    dir.write("geosite.dat",
              geofix::geosite({{"google", {{2, "google.com", {}}}}, {"CN", {}}, {"google", {}}}));
    dir.write("geoip.dat", geofix::geoip(geofix::client_countries()));
    ASSERT_TRUE(count_geo_data(dir.path(), "geosite", "domain"));
    EXPECT_EQ(dir.read("geosite.json"), R"({"codes":[{"code":"google"},{"code":"CN"},{"code":"google"}]})");
    ASSERT_TRUE(count_geo_data(dir.path(), "geoip", "ip"));
    EXPECT_EQ(dir.read("geoip.json"), R"({"codes":[{"code":"CN"},{"code":"PRIVATE"}]})");
}

TEST(GeoData, DamagedFilesFailAndWriteNothing) {
    const std::string good = geofix::geosite(geofix::client_sites());
    std::string bad_wire = good;
    bad_wire[0] = static_cast<char>((1 << 3) | 3);  // a group, which these files never hold
    std::string bad_type = geofix::geosite({{"X", {{7, "a.com", {}}}}});
    struct Case {
        const char* why;
        std::string bytes;
        const char* type;
    } cases[] = {
        {"truncated by one byte", good.substr(0, good.size() - 1), "domain"},
        {"truncated inside a length", good.substr(0, 1), "domain"},
        {"wire type of a group", bad_wire, "domain"},
        {"unknown domain type", bad_type, "domain"},
        {"empty file", "", "domain"},
        {"site list read as addresses", good, "ip"},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        dir.write("geosite.dat", c.bytes);
        auto r = count_geo_data(dir.path(), "geosite", c.type);
        EXPECT_FALSE(r) << c.why;
        if (!r) {
            EXPECT_NE(r.error().full().find("geosite.dat"), std::string::npos) << r.error().full();
        }
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "geosite.json")) << c.why;
    }
    TempFolder empty;
    auto missing = count_geo_data(empty.path(), "geoip", "ip");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full().find("geoip.dat"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(empty.path() / "geoip.json"));
}

TEST(GeoData, RequestValuesAreChecked) {
    TempFolder dir;
    dir.write("geosite.dat", geofix::geosite(geofix::client_sites()));
    for (const char* name : {"", "..", "../geosite", "a/b", "a\\b", "c:x"}) {
        auto r = count_geo_data(dir.path(), name, "domain");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().full(), "invalid name") << name;
    }
    auto r = count_geo_data(dir.path(), "geosite", "site");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("geoType"), std::string::npos);
}

TEST(GeoData, CodesIgnoreCaseAndKeepAttributes) {
    const std::string file = geofix::geosite(geofix::client_sites());
    auto list = parse_geosite_code(file, "alibaba");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[1].value, "aliyun.com");
    EXPECT_EQ((*list)[1].attributes, std::vector<std::string>{"cn"});
    EXPECT_FALSE(parse_geosite_code(file, "nowhere"));
    auto ip = parse_geoip_code(geofix::geoip(geofix::client_countries()), "cn");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->cidrs.size(), 3u);
}

TEST(Matcher, DomainForms) {
    TempFolder dir;
    dir.write("geosite.dat", geofix::geosite(geofix::client_sites()));
    GeoLoader geo(dir.path());
    DomainMatcher m;
    for (const char* e : {"domain:example.com", "full:exact.org", "keyword:tracker", "regexp:^ads[0-9]+\\.",
                          "plainword", "geosite:alibaba@!cn", "geosite:GOOGLE"}) {
        ASSERT_TRUE(m.add_entry(e, geo)) << e;
    }
    struct Case {
        const char* host;
        bool want;
    } cases[] = {
        {"example.com", true},     {"a.b.EXAMPLE.com.", true}, {"badexample.com", false},
        {"exact.org", true},       {"www.exact.org", false},   {"mytracker.net", true},
        {"ads12.site.io", true},   {"ads.site.io", false},     {"xplainwordx.io", true},
        {"alibaba.com", true},     {"aliyun.com", false},      {"api.alibabacloud.com", true},
        {"mail.google.com", true}, {"www.google.net", true},   {"google.org", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.match(c.host), c.want) << c.host;
    }
    DomainMatcher with_attr;
    ASSERT_TRUE(with_attr.add_entry("geosite:alibaba@cn", geo));
    EXPECT_TRUE(with_attr.match("aliyun.com"));
    EXPECT_FALSE(with_attr.match("alibaba.com"));
    DomainMatcher bad;
    EXPECT_FALSE(bad.add_entry("geosite:missing", geo));
    EXPECT_FALSE(bad.add_entry("regexp:([", geo));
    EXPECT_FALSE(bad.add_entry("ext:other.dat:cn", geo));
}

TEST(Matcher, AddressForms) {
    TempFolder dir;
    dir.write("geoip.dat",
              geofix::geoip({{"CN", {"1.0.1.0/24", "240e::/20"}}, {"EVERYWHERE", {"1.2.3.0/24"}, true}}));
    GeoLoader geo(dir.path());
    IpMatcher m;
    for (const char* e : {"10.0.0.0/8", "192.168.1.7", "::1/128", "fc00::/7", "geoip:cn"}) {
        ASSERT_TRUE(m.add_entry(e, geo)) << e;
    }
    m.finish();
    struct Case {
        const char* ip;
        bool want;
    } cases[] = {
        {"10.255.255.255", true},  {"11.0.0.0", false}, {"192.168.1.7", true},
        {"192.168.1.8", false},    {"::1", true},       {"::2", false},
        {"fd12::9", true},         {"1.0.1.200", true}, {"240e:1::1", true},
        {"::ffff:10.1.2.3", true}, {"1.0.2.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.match(asio::ip::make_address(c.ip)), c.want) << c.ip;
    }
    IpMatcher inverted;
    ASSERT_TRUE(inverted.add_entry("geoip:!cn", geo));
    inverted.finish();
    EXPECT_FALSE(inverted.match(asio::ip::make_address("1.0.1.1")));
    EXPECT_TRUE(inverted.match(asio::ip::make_address("8.8.8.8")));
    // A reverse-matched country: everything but its ranges.
    IpMatcher only_reverse;
    ASSERT_TRUE(only_reverse.add_entry("geoip:everywhere", geo));
    only_reverse.finish();
    EXPECT_FALSE(only_reverse.match(asio::ip::make_address("1.2.3.4")));
    EXPECT_TRUE(only_reverse.match(asio::ip::make_address("1.2.4.4")));
    IpMatcher all;
    ASSERT_TRUE(all.add_entry("0.0.0.0/0", geo));
    all.finish();
    EXPECT_TRUE(all.match(asio::ip::make_address("255.255.255.255")));
    EXPECT_FALSE(m.add_entry("10.0.0.0/33", geo));
    EXPECT_FALSE(m.add_entry("not an address", geo));
    EXPECT_FALSE(m.add_entry("geoip:nowhere", geo));
}
