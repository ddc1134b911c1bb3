/*
 * Feeds hand-built byte strings to the SOCKS, VLESS and length-frame parsers and checks the status
 * and the number of bytes consumed. The SOCKS and length-frame parsers get a whole buffer per
 * call, while the VLESS header object keeps its state between calls and can be fed in pieces. A
 * buffer that merely stops early gives NeedMore, but one already known to be bad is answered
 * without waiting for the rest.
 */
#include "wire.h"

#include <string>

#include <gtest/gtest.h>

using namespace kcore;

namespace {

// Keeps zero bytes, which would end a plain C string early, and lets values above 0x7F be written
// as ordinary ints.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) {
        s += static_cast<char>(b);
    }
    return s;
}

}  // namespace

TEST(Wire, SocksRequestDecisions) {
    struct Case {
        const char* what;
        std::string in;
        WireStatus status;
        std::size_t used;
        std::string domain;
        std::string ip;
        std::uint16_t port;
    };
    const std::string trailing = "payload";
    // For Ready, `used` is 4 fixed bytes, the address and a 2-byte port: 4+4+2 = 10 for IPv4,
    // 4+16+2 = 22 for IPv6, 4+1+4+2 = 11 for "host". A refusal counts only what was needed to
    // decide, so the name with a NUL stops at 4+1+3 = 8, before its port.
    const Case cases[] = {
        {"IPv4, payload after it", bytes({5, 1, 0, 1, 10, 0, 0, 7, 0x01, 0xBB}) + trailing, WireStatus::Ready,
         10, "", "10.0.0.7", 443},
        {"IPv6", bytes({5, 1, 0, 4, 0x20, 1, 0xD, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
         WireStatus::Ready, 22, "", "2001:db8::1", 80},
        {"name", bytes({5, 1, 0, 3, 4, 'h', 'o', 's', 't', 0, 53}), WireStatus::Ready, 11, "host", "0.0.0.0",
         53},
        {"a name that is an address literal", bytes({5, 1, 0, 3, 3, ':', ':', '1', 0, 22}), WireStatus::Ready,
         10, "", "::1", 22},
        {"cut inside the address", bytes({5, 1, 0, 1, 10, 0}), WireStatus::NeedMore, 0, "", "0.0.0.0", 0},
        {"cut before the port", bytes({5, 1, 0, 3, 1, 'h', 0}), WireStatus::NeedMore, 0, "", "0.0.0.0", 0},
        {"unknown address type, answered at once", bytes({5, 1, 0, 9}), WireStatus::Refuse, 4, "", "0.0.0.0",
         0},
        {"empty name, answered without the port", bytes({5, 1, 0, 3, 0}), WireStatus::Refuse, 5, "",
         "0.0.0.0", 0},
        {"name with a NUL", bytes({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), WireStatus::Refuse, 8, "", "0.0.0.0",
         0},
        {"SOCKS4", bytes({4, 1, 0, 80}), WireStatus::Close, 0, "", "0.0.0.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SocksRequest r = parse_socks_request(c.in);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.used, c.used);
        // The address columns mean something only for Ready; in the other rows they are fillers
        // and are not compared.
        if (c.status == WireStatus::Ready) {
            EXPECT_EQ(r.domain, c.domain);
            EXPECT_EQ(r.ip.to_string(), c.ip);
            EXPECT_EQ(r.port, c.port);
            EXPECT_EQ(r.command, 1);
        }
        if (c.status == WireStatus::Refuse) {
            EXPECT_EQ(r.reply, kSocksAddressNotSupported);
        }
    }
}

TEST(Wire, SocksGreetingAndLogin) {
    const std::string offers = bytes({5, 2, 0, 2});
    EXPECT_EQ(parse_socks_greeting(offers, false).method, 0);
    EXPECT_EQ(parse_socks_greeting(offers, true).method, 2);
    // Only method 0 is offered while a login is required, so nothing matches.
    EXPECT_EQ(parse_socks_greeting(bytes({5, 1, 0}), true).method, kSocksNoAcceptableMethod);
    EXPECT_EQ(parse_socks_greeting(bytes({5, 3, 0, 2}), true).status, WireStatus::NeedMore);
    EXPECT_EQ(parse_socks_greeting(bytes({5, 0}), false).used, 2u);

    // 1+1+2+1+3 = 8 bytes are used and "next" stays in the buffer. Lengths delimit the fields, so
    // the password keeps its trailing NUL.
    const SocksLogin l = parse_socks_login(bytes({1, 2, 'm', 'e', 3, 'p', 'w', 0}) + "next");
    ASSERT_EQ(l.status, WireStatus::Ready);
    EXPECT_EQ(l.user, "me");
    EXPECT_EQ(l.pass, std::string("pw\0", 3));
    EXPECT_EQ(l.used, 8u);
    EXPECT_EQ(parse_socks_login(bytes({1, 2, 'm', 'e', 3, 'p'})).status, WireStatus::NeedMore);
    EXPECT_EQ(parse_socks_login(bytes({5, 0})).status, WireStatus::Close);
}

TEST(Wire, VlessHeaderInPiecesAndLengthFrames) {
    // Version, two add-on bytes, then payload: taken a byte at a time, the header ends where it
    // ends, and nothing after it is taken.
    const std::string stream = bytes({0, 2, 0xAA, 0xBB}) + "data";
    VlessResponseHeader h;
    std::size_t taken = 0;
    // Keeps feeding after the header is complete; the sum stays at 4 only if take returns 0 for
    // each byte of "data".
    for (std::size_t i = 0; i < stream.size(); ++i) {
        taken += h.take(std::string_view(stream).substr(i, 1));
    }
    EXPECT_EQ(h.status(), WireStatus::Ready);
    EXPECT_EQ(taken, 4u);
    VlessResponseHeader bad;
    EXPECT_EQ(bad.take("\x01\x00"), 1u);
    EXPECT_EQ(bad.status(), WireStatus::Close);

    EXPECT_EQ(parse_length_frame(bytes({0, 3, 'a', 'b', 'c', 'x'}), 3).status, WireStatus::Ready);
    EXPECT_EQ(parse_length_frame(bytes({0, 3, 'a', 'b'}), 3).status, WireStatus::NeedMore);
    // The length 4 exceeds the limit 3, so the frame is rejected from its two length bytes alone;
    // a length equal to the limit passes.
    EXPECT_EQ(parse_length_frame(bytes({0, 4}), 3).status, WireStatus::Close);
    EXPECT_EQ(parse_length_frame(bytes({0}), 3).status, WireStatus::NeedMore);
}
