// The DNS codec the bootstrap and the core share: names in and out, and the faults of bad ones.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/dns_wire.h"

namespace {

std::string pointer(unsigned offset) {
    return {static_cast<char>(0xC0 | (offset >> 8)), static_cast<char>(offset & 0xFF)};
}

std::string label(std::size_t n) {
    return static_cast<char>(n) + std::string(n, 'a');
}

TEST(DnsWire, NameFaults) {
    const std::string header(kDnsHeaderSize, '\0');
    std::string long_name;  // five labels of 63 bytes: 319 bytes, more than a name may have
    for (int i = 0; i < 5; ++i) {
        long_name += label(63);
    }
    struct Case {
        const char* why;
        std::string message;
        std::size_t start;
        std::size_t floor;
        std::optional<DnsNameFault> fault;
        const char* name;
    } cases[] = {
        {"plain, lower-cased",
         header +
             "\x03WwW\x07"
             "example" +
             '\0',
         12, 0, std::nullopt, "www.example"},
        {"by pointer", header + "\x02go" + '\0' + "\x01x" + pointer(12), 16, 0, std::nullopt, "x.go"},
        {"no end", header + "\x02go", 12, 0, DnsNameFault::Truncated, ""},
        {"label past the end", header + "\x09go", 12, 0, DnsNameFault::LabelTruncated, ""},
        {"half a pointer", header + "\xC0", 12, 0, DnsNameFault::PointerTruncated, ""},
        {"loop", header + pointer(12), 12, 0, DnsNameFault::TooManyPointers, ""},
        {"reserved label type", header + "\x41x" + '\0', 12, 0, DnsNameFault::Malformed, ""},
        {"over 255 bytes", header + long_name + '\0', 12, 0, DnsNameFault::TooLong, ""},
        {"a floor refuses a pointer to itself", header + "\x01x" + pointer(14), 12, 12,
         DnsNameFault::Malformed, ""},
        {"a floor refuses a pointer below it", header + "\x01y" + '\0' + "\x01x" + pointer(5), 15, 12,
         DnsNameFault::Malformed, ""},
        {"a floor allows what lies before", header + "\x01y" + '\0' + "\x01x" + pointer(12), 15, 12,
         std::nullopt, "x.y"},
    };
    for (const auto& c : cases) {
        auto got = dns_read_name(c.message, c.start, {.floor = c.floor, .replace_invalid_utf8 = false});
        if (c.fault) {
            ASSERT_FALSE(got) << c.why;
            EXPECT_EQ(got.error(), *c.fault) << c.why;
        } else {
            ASSERT_TRUE(got) << c.why;
            EXPECT_EQ(got->name, c.name) << c.why;
        }
    }
}

TEST(DnsWire, EncodeAndQuery) {
    EXPECT_EQ(dns_encode_name("a.bc"), std::string("\x01"
                                                   "a\x02"
                                                   "bc\0",
                                                   6));
    for (const std::string& bad : {std::string(), std::string("a..b"), std::string("a."),
                                   std::string(64, 'x'), std::string(254, 'x')}) {
        EXPECT_EQ(dns_encode_name(bad), std::nullopt) << bad;
    }
    std::string name253;
    for (int i = 0; i < 4; ++i) {
        name253 += std::string(i == 3 ? 61 : 63, 'x') + (i == 3 ? "" : ".");
    }
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(dns_encode_name(name253));

    const std::string q = dns_query_message(0xBEEF, *dns_encode_name("a.bc"), kDnsTypeAaaa);
    const auto header = dns_header(q);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->id, 0xBEEF);
    EXPECT_EQ(header->flags, 0x0100);
    EXPECT_EQ(header->questions, 1);
    EXPECT_EQ(header->answers, 0);
    auto name = dns_read_name(q, kDnsHeaderSize);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->name, "a.bc");
    EXPECT_EQ(be16(q, name->end), kDnsTypeAaaa);
    EXPECT_EQ(be16(q, name->end + 2), 1);
    EXPECT_EQ(dns_header(q.substr(0, 11)), std::nullopt);
}

TEST(DnsWire, SkipAndRecordHead) {
    const std::string m = std::string(kDnsHeaderSize, '\0') + "\x01x" + pointer(12) +
                          std::string("\x00\x01\x00\x01", 4) + std::string("\x00\x01\x02\x03", 4) +
                          std::string("\x00\x04", 2);
    auto end = dns_skip_name(m, kDnsHeaderSize);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, kDnsHeaderSize + 4);
    const auto head = dns_record_head(m, *end);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->type, kDnsTypeA);
    EXPECT_EQ(head->rclass, 1);
    EXPECT_EQ(head->ttl, 0x00010203u);
    EXPECT_EQ(head->length, 4);
    EXPECT_EQ(dns_record_head(m, *end + 1), std::nullopt);
    EXPECT_EQ(dns_record_head(m, m.size() + 5), std::nullopt);
    EXPECT_EQ(dns_skip_name(std::string(kDnsHeaderSize, '\0') + "\x80", kDnsHeaderSize).error(),
              DnsNameFault::Malformed);
}

}  // namespace
