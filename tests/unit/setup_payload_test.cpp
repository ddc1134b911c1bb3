// The installer's payload decoder: gzip members made here with zlib, intact and damaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "gzip_support.h"
#include "setup/payload.h"

namespace {

// Data that does not compress away, larger than several input slices and output chunks.
std::string sample(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

}  // namespace

TEST(SetupPayload, RoundTripOfLargeAndTinyFiles) {
    for (std::size_t n : {std::size_t{1}, std::size_t{32768}, std::size_t{300001}}) {
        const std::string data = sample(n);
        auto out = unpack_payload_entry({"libXray.dll", gzip(data)});
        ASSERT_TRUE(out) << out.error().full();
        EXPECT_EQ(*out, data) << n;
    }
}

TEST(SetupPayload, DamagedMembersGiveTheExactChains) {
    const std::string good = gzip(sample(100000));
    std::string bad_crc = good;
    bad_crc[bad_crc.size() - 8] ^= 0x01;
    std::string bad_size = good;
    bad_size[bad_size.size() - 4] ^= 0x01;
    std::string bad_header = good;
    bad_header[0] = 0x78;
    struct Case {
        const char* what;
        std::string member;
        const char* chain;
    } cases[] = {
        {"crc", bad_crc, "无法解开 geo\\geoip.dat: 安装包内容损坏: incorrect data check"},
        {"size", bad_size, "无法解开 geo\\geoip.dat: 安装包内容损坏: incorrect length check"},
        {"truncated", good.substr(0, good.size() - 5),
         "无法解开 geo\\geoip.dat: 安装包内容损坏: unexpected end of gzip data"},
        {"no bytes", "", "无法解开 geo\\geoip.dat: 安装包内容损坏: unexpected end of gzip data"},
        {"not gzip", bad_header, "无法解开 geo\\geoip.dat: 安装包内容损坏: incorrect header check"},
        // A member that decodes to nothing is damaged too, with no decoder text below it.
        {"empty content", gzip(""), "无法解开 geo\\geoip.dat: 安装包内容损坏"},
    };
    for (const Case& c : cases) {
        auto out = unpack_payload_entry({"geo\\geoip.dat", c.member});
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().full(), c.chain) << c.what;
    }
}

TEST(SetupPayload, BytesAfterTheMemberAreNotRead) {
    auto out = gunzip_member(gzip("abc") + "trailing");
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(*out, "abc");
}
