/*
 * Checks the DNS bootstrap piece by piece: writing a query, parsing an answer, choosing resolvers,
 * splitting URLs and walking the resolver list. Small builders assemble DNS messages byte by byte,
 * so a table row can cut, repeat or misdirect exactly one part. Compression pointers count from
 * the start of the message, so those rows rely on a 12-byte header followed directly by kQuestion.
 * The walk is tested with an in-memory query function that records its calls, which makes the
 * order of entries and the depth of CNAMEs visible. Error texts are compared in full, so rewording
 * one means changing it here too.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>

#include "base/builtin.h"
#include "net/bootstrap.h"
#include "net_support.h"

namespace {

// ---- DNS message pieces

std::string be16(unsigned v) {
    // The braces build the string from two characters, so a zero byte is kept: 0x0001 gives 00 01.
    // High byte first, as DNS requires.
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// Always 12 bytes. 0x8180 marks a response with recursion desired and available; its low four bits
// are zero, so an rcode up to 15 can be or-ed in.
std::string header(unsigned questions, unsigned answers, unsigned rcode = 0) {
    return be16(0x1235) + be16(0x8180 | rcode) + be16(questions) + be16(answers) + be16(0) + be16(0);
}

// Each label is preceded by its length and a zero byte ends the name: {"x"} gives 01 78 00.
// Lengths are not checked, so a table can also build odd names.
std::string name(std::initializer_list<std::string_view> labels) {
    std::string out;
    for (auto l : labels) {
        out += static_cast<char>(l.size());
        out += l;
    }
    // Adding the character appends a real zero byte; the string literal "\0" would append nothing.
    return out + '\0';
}

// The two top bits mark a pointer and the other 14 hold the offset, so pointer(12) is C0 0C and
// 0x3FFF is the largest offset.
std::string pointer(unsigned offset) {
    return {static_cast<char>(0xC0 | (offset >> 8)), static_cast<char>(offset & 0xFF)};
}

// The owner comes already encoded, as a name or a pointer. Type, class, a TTL of 60 seconds and
// the data length follow in 10 bytes, so after a two-byte pointer the data starts 12 bytes into
// the record. The TTL needs its explicit length of 4 because it contains zero bytes.
std::string record(const std::string& owner, unsigned type, const std::string& data, unsigned cls = 1) {
    return owner + be16(type) + be16(cls) + std::string("\0\0\0\x3c", 4) +
           be16(static_cast<unsigned>(data.size())) + data;
}

// The name takes 4 + 8 + 4 + 1 = 17 bytes and the whole question 21, so the first answer starts at
// offset 33. Offset 16 is the label "example", which lets pointer(16) stand for example.com.
const std::string kQuestion = name({"www", "example", "com"}) + be16(1) + be16(1);  // at offset 12
const std::string kA = std::string("\x01\x02\x03\x04", 4);

// Each label takes two bytes, so 128 of them with the end make 257. The table accepts that and
// refuses 129, which shows that the limit counts labels, not bytes.
std::string many_labels(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "\x01x";
    }
    return out + '\0';
}

// The answer's text for a table: "A 1.2.3.4", "CNAME x" or the error chain.
std::string outcome(const Result<DnsAnswer>& r) {
    if (!r) {
        return r.error().full();
    }
    if (auto a = std::get_if<DnsAnswer::A>(&r->value)) {
        return "A " + a->address;
    }
    return "CNAME " + std::get<DnsAnswer::Cname>(r->value).target;
}

}  // namespace

TEST(Bootstrap, WriteQuery) {
    auto q = bootstrap_write_query("ExAmple.com", 0x1235);
    ASSERT_TRUE(q);
    // The id and the letter case go out unchanged. 0x0100 sets only the recursion-desired flag,
    // and the trailing pair of ones asks for type A in class IN.
    EXPECT_EQ(*q, be16(0x1235) + be16(0x0100) + be16(1) + be16(0) + be16(0) + be16(0) +
                      name({"ExAmple", "com"}) + be16(1) + be16(1));
    // 63 bytes is the longest label DNS allows; the list below tries 64. A trailing dot is refused
    // as well, because it leaves an empty last label.
    EXPECT_TRUE(bootstrap_write_query(std::string(63, 'a') + ".b", 1));
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "a..b", ".a", "a.", std::string(64, 'a') + ".b"}) {
        auto r = bootstrap_write_query(bad, 1);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().full(), "DNS 名字无效") << bad;
    }
}

TEST(Bootstrap, QueryIdIsOddAndFromTheClock) {
    // A time before the epoch counts as zero: the low 16 bits of -5 would otherwise give 0xFFFB.
    EXPECT_EQ(bootstrap_query_id_from(-5), 1);
    EXPECT_EQ(bootstrap_query_id_from(0), 1);
    // The low 16 bits are kept and the lowest is set: 0x12340 becomes 0x2340, then 0x2341.
    EXPECT_EQ(bootstrap_query_id_from(0x12340), 0x2341);
    EXPECT_EQ(bootstrap_query_id_from(0xABCDE), 0xBCDF);
    // The clock decides the other bits, so only the lowest can be checked.
    EXPECT_EQ(bootstrap_query_id() & 1, 1);
}

TEST(Bootstrap, ParseAnswer) {
    const std::string a_rr = record(pointer(12), 1, kA);
    const std::string cname_rr = record(pointer(12), 5, name({"Alias", "Example", "NET"}));
    std::string pointer_chain_16;  // 16 pointers, each to the next, then the question's name
    std::string pointer_chain_17;
    {
        // Record data starts after header, question, owner pointer and the 10 fixed bytes.
        const unsigned data_at = 12 + static_cast<unsigned>(kQuestion.size()) + 2 + 10;
        // With the 21-byte question data_at is 45. For 16 hops, 15 pointers at offsets 45, 47 and
        // so on to 73 each lead to the next one, and the sixteenth, at 75, leads to the name at
        // 12. One more hop crosses the limit.
        for (int hops : {16, 17}) {
            std::string chain;
            for (int i = 1; i < hops; ++i) {
                // Pointer i sits at data_at + 2 * (i - 1), so this offset is that of its
                // successor.
                chain += pointer(data_at + 2 * i);
            }
            chain += pointer(12);
            (hops == 16 ? pointer_chain_16 : pointer_chain_17) = chain;
        }
    }
    // An A record ends parsing at once, so damage behind it does no harm. A CNAME is only kept
    // until the remaining records are read: a later A replaces it, a later cut record turns the
    // answer into an error. Owner and class of an A record are not compared, but its data must be
    // exactly four bytes.
    struct Case {
        const char* why;
        // The pointer loop starts its data at offset 45 and points to 45, so it leads to itself
        // and is stopped by the same count as the long chain. In the two rows with split literals,
        // the break keeps the hex escape from swallowing the letters "ab".
        std::string message;
        // Bytes that are not UTF-8 come out as U+FFFD, which is EF BF BD in the last row.
        std::string want;
    } cases[] = {
        {"11 bytes", header(0, 0).substr(0, 11), "DNS 响应过短"},
        {"rcode 3", header(1, 0, 3) + kQuestion, "DNS rcode 3"},
        {"only the rcode bits count", be16(0x1235) + be16(0x0002) + be16(0) + be16(0) + be16(0) + be16(0),
         "DNS rcode 2"},
        {"nothing answered", header(1, 0) + kQuestion, "DNS 没有 A 记录"},
        {"question name missing", header(1, 0), "DNS 名字截断"},
        {"question without its class", header(1, 0) + kQuestion.substr(0, kQuestion.size() - 1),
         "DNS 问题段截断"},
        {"question pointer cut", header(1, 0) + "\xC0", "DNS 压缩指针截断"},
        {"128 labels are a name", header(1, 0) + many_labels(128) + be16(1) + be16(1), "DNS 没有 A 记录"},
        {"the 129th label", header(1, 0) + many_labels(129) + be16(1) + be16(1), "DNS 名字过长"},
        {"answer fixed part cut", header(1, 1) + kQuestion + pointer(12) + std::string(9, '\0'),
         "DNS 回答截断"},
        {"answer owner missing", header(1, 1) + kQuestion, "DNS 名字截断"},
        {"record data cut", header(1, 1) + kQuestion + a_rr.substr(0, a_rr.size() - 1), "DNS 记录截断"},
        {"plain A", header(1, 1) + kQuestion + a_rr, "A 1.2.3.4"},
        {"A of another class and owner", header(1, 1) + kQuestion + record(name({"x"}), 1, kA, 3),
         "A 1.2.3.4"},
        {"type 1 of five bytes is skipped", header(1, 1) + kQuestion + record(pointer(12), 1, kA + "x"),
         "DNS 没有 A 记录"},
        {"CNAME then A gives the A", header(1, 2) + kQuestion + cname_rr + a_rr, "A 1.2.3.4"},
        {"A then broken record: returned at once", header(1, 2) + kQuestion + a_rr + "\xC0", "A 1.2.3.4"},
        {"CNAME alone, lower-cased", header(1, 1) + kQuestion + cname_rr, "CNAME alias.example.net"},
        {"first CNAME wins", header(1, 2) + kQuestion + cname_rr + record(pointer(12), 5, name({"other"})),
         "CNAME alias.example.net"},
        {"CNAME then a cut record", header(1, 2) + kQuestion + cname_rr + pointer(12) + be16(1),
         "DNS 回答截断"},
        {"CNAME target by pointer", header(1, 1) + kQuestion + record(pointer(12), 5, "\x02go" + pointer(16)),
         "CNAME go.example.com"},
        {"16 pointers are followed", header(1, 1) + kQuestion + record(pointer(12), 5, pointer_chain_16),
         "CNAME www.example.com"},
        {"the 17th pointer", header(1, 1) + kQuestion + record(pointer(12), 5, pointer_chain_17),
         "DNS 压缩指针过多"},
        {"pointer loop",
         header(1, 1) + kQuestion + record(pointer(12), 5, pointer(12 + kQuestion.size() + 12)),
         "DNS 压缩指针过多"},
        {"CNAME target of 129 labels", header(1, 1) + kQuestion + record(pointer(12), 5, many_labels(129)),
         "DNS 名字过长"},
        {"CNAME label beyond the message",
         header(1, 1) + kQuestion +
             record(pointer(12), 5,
                    "\x09"
                    "ab"),
         "DNS 标签截断"},
        {"CNAME target without its end",
         header(1, 1) + kQuestion +
             record(pointer(12), 5,
                    "\x02"
                    "ab"),
         "DNS 名字截断"},
        {"CNAME pointer pointing past the end",
         header(1, 1) + kQuestion + record(pointer(12), 5, pointer(0x3FFF)), "DNS 名字截断"},
        {"CNAME pointer cut at the end", header(1, 1) + kQuestion + record(pointer(12), 5, "\xC0"),
         "DNS 压缩指针截断"},
        {"invalid UTF-8 label", header(1, 1) + kQuestion + record(pointer(12), 5, name({"a\xFF"})),
         "CNAME a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(bootstrap_parse_answer(c.message)), c.want) << c.why;
    }
}

TEST(Bootstrap, ResolverList) {
    // Every unusable setting leads to this same list, so a damaged subscription cannot leave the
    // bootstrap without resolvers.
    const auto builtin = builtin_resolver_list();
    struct Case {
        const char* why;
        std::optional<std::string> stored;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing stored", std::nullopt, builtin},
        {"blank text", " \n ", builtin},
        {"not JSON", "outbounds:", builtin},
        {"no member", R"({"kelpa":{"dns":{}}})", builtin},
        {"not an array", R"({"kelpa":{"dns":{"resolver":"1.1.1.1"}}})", builtin},
        {"kelpa is an array", R"({"kelpa":[{"dns":{"resolver":["1.1.1.1"]}}]})", builtin},
        {"only unusable items", R"({"kelpa":{"dns":{"resolver":[""," \u3000",5,null]}}})", builtin},
        {"one trimmed entry", R"({"kelpa":{"dns":{"resolver":[" 10.0.0.1 "]}}})", {"10.0.0.1"}},
        {"order and duplicates kept", R"({"kelpa":{"dns":{"resolver":["b","a","b",1]}}})", {"b", "a", "b"}},
    };
    for (const auto& c : cases) {
        // Both branches need one type, hence the explicit optional. The view points into the table
        // row, which outlives the call.
        EXPECT_EQ(bootstrap_resolvers(c.stored ? std::optional<std::string_view>(*c.stored) : std::nullopt),
                  c.want)
            << c.why;
    }
}

TEST(Bootstrap, ParseUrl) {
    // The scheme is lower-cased while the host keeps its case. User data ends at the last @, so
    // a@b@c gives host c. Port and fragment are dropped, and an empty path becomes "/".
    struct Case {
        const char* text;
        std::string want;  // "scheme|host|path" or the error
    } cases[] = {
        {"https://Example.COM/sub/abc?x=1#frag", "https|Example.COM|/sub/abc?x=1"},
        {"  HTTP://h  ", "http|h|/"},
        {"https://user:pw@h:8443/p", "https|h|/p"},
        {"https://a@b@c/x", "https|c|/x"},
        {"https://[::1]:443/x", "https|::1|/x"},
        {"https://[::1", "https|::1|/"},
        {"https://h.example./x", "https|h.example.|/x"},
        // The query ends the authority too, so it never becomes part of the host.
        {"https://h?t=secret", "https|h|/?t=secret"},
        {"https://h:8443?t=1/2", "https|h|/?t=1/2"},
        {"example.com/sub", "订阅地址无效: example.com/sub"},
        {"ftp://x", "订阅地址只接受 http 或 https"},
        {"https:///x", "订阅地址缺少主机名"},
        {"https://:443/", "订阅地址缺少主机名"},
        {"https://user@/x", "订阅地址缺少主机名"},
        {"https://[]/x", "订阅地址缺少主机名"},
    };
    for (const auto& c : cases) {
        auto r = bootstrap_parse_url(c.text);
        EXPECT_EQ(r ? r->scheme + "|" + r->host + "|" + r->path : r.error().full(), c.want) << c.text;
    }
    // Unlike the parsed host, the origin is lower-cased; user data and port are left out of it.
    EXPECT_EQ(bootstrap_url_origin("HTTPS://User@Example.COM:8443/p").value_or("?"), "https://example.com");
    EXPECT_EQ(bootstrap_url_origin("mailto:x").error().full(), "订阅地址无效: mailto:x");
}

TEST(Bootstrap, NetlocAndRedirectTargets) {
    // The netloc keeps port and letter case and loses only the user data. It also accepts text
    // without a scheme, as the next line shows.
    EXPECT_EQ(bootstrap_url_netloc(" https://u:p@Host:8443/p?q#f "), "Host:8443");
    EXPECT_EQ(bootstrap_url_netloc("host:1/x"), "host:1");
    EXPECT_EQ(bootstrap_url_netloc("https://h?x/y"), "h");
    EXPECT_EQ(bootstrap_url_netloc("https://h#x/y"), "h");

    // The slash inside the query is deliberate: the directory for a relative target must come from
    // /a/b/c alone, or "d" would land behind "?q=1/".
    const std::string current = "https://u@h:8443/a/b/c?q=1/2";
    // The parsed form carries no port, so the full text is passed along with it; the expected
    // targets keep :8443 but not the user part.
    const ParsedUrl parsed = *bootstrap_parse_url(current);
    struct Case {
        const char* location;
        const char* want;
    } cases[] = {
        {"/x?y", "https://h:8443/x?y"},
        {"d", "https://h:8443/a/b/d"},
        {"../d", "https://h:8443/a/b/../d"},
        {"http://other/x", "http://other/x"},
        {"https://other:1/x", "https://other:1/x"},
        {"HTTP://other/x",
         "https://h:8443/a/b/HTTP://other/x"},  // only the exact lower-case scheme is absolute
        {"//other/x", "https://h:8443//other/x"},
    };
    // Dot segments stay as they are: "../d" is simply appended to /a/b/.
    for (const auto& c : cases) {
        EXPECT_EQ(bootstrap_redirect_target(parsed, current, c.location), c.want) << c.location;
    }
    // A URL without a path has "/" as its directory, so the target still gets its separating
    // slash.
    const ParsedUrl root = *bootstrap_parse_url("http://h");
    EXPECT_EQ(bootstrap_redirect_target(root, "http://h", "x"), "http://h/x");
}

TEST(Bootstrap, Ipv6Literals) {
    // One "::" may stand for missing groups, even for all eight, and the last two groups may be
    // written as a dotted IPv4 address.
    for (const char* yes :
         {"::", "::1", "1::", "fe80::1:2", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4", "ABCD::ef"}) {
        EXPECT_TRUE(is_ipv6_literal(yes)) << yes;
    }
    // Among the refused forms are a second "::", a ninth group, a group of five digits, a zone
    // suffix and an incomplete IPv4 tail.
    for (const char* no : {"", ":", ":::", "1:2", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "fe80::1%eth0",
                           "g::", "1:", ":1", "::1.2.3", "localhost", "1.2.3.4"}) {
        EXPECT_FALSE(is_ipv6_literal(no)) << no;
    }
}

TEST(Bootstrap, FixedResolver) {
    // The host is ignored and only the port is taken over, from behind the last colon, so
    // [::1]:8080 gives 8080. A missing or non-numeric port becomes 0, whereas a number outside 0
    // to 65535 is an error.
    auto resolve = bootstrap_fixed_resolver("127.0.0.9");
    struct Case {
        const char* host_port;
        std::string want;
    } cases[] = {
        {"sub.example:443", "127.0.0.9:443"},
        {"[::1]:8080", "127.0.0.9:8080"},
        {"h:+80", "127.0.0.9:80"},
        {"h", "127.0.0.9:0"},
        {"h:abc", "127.0.0.9:0"},
        {"h:65535", "127.0.0.9:65535"},
        {"h:65536", "invalid input: port 65536 out of range"},
        {"h:-1", "invalid input: port -1 out of range"},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.host_port);
        EXPECT_EQ(r ? socket_address_text(*r) : r.error().full(), c.want) << c.host_port;
    }
    // A bad address is reported when the resolver is called, not when it is built.
    EXPECT_FALSE(bootstrap_fixed_resolver("not an address")("h:1"));
}

TEST(Bootstrap, EntriesAreCheckedBeforeAnyTraffic) {
    struct Case {
        const char* entry;
        const char* name;
        const char* want;
    } cases[] = {
        {"https://dns.example/dns-query", "a.example", "DoH 端点必须是 IP 字面量"},
        {"https://", "a.example", "订阅地址缺少主机名"},
        {"HTTPS://192.0.2.1/dns-query", "a.example", "UDP DNS 端点无效: HTTPS://192.0.2.1/dns-query"},
        {"dns.example", "a.example", "UDP DNS 端点无效: dns.example"},
        {"192.0.2.1:5353", "a..example", "DNS 名字无效"},
        {"https://192.0.2.1/dns-query", "a..example", "DNS 名字无效"},
    };
    for (const auto& c : cases) {
        auto r = bootstrap_query(c.entry, c.name);
        ASSERT_FALSE(r) << c.entry;
        EXPECT_EQ(r.error().full(), c.want) << c.entry;
    }
}

TEST(Bootstrap, ResolveWalksTheListAndFollowsCnames) {
    ScopedLog log;
    std::vector<std::string> calls;
    // entry "e" + name: what the fake resolver answers.
    std::map<std::string, Result<DnsAnswer>> answers;
    // The call is recorded before the lookup, so failed queries count too. The default error
    // contains entry and name, which lets the log check below tell which failure was the last.
    auto query = [&](std::string_view entry, std::string_view n) -> Result<DnsAnswer> {
        const std::string key = std::string(entry) + " " + std::string(n);
        calls.push_back(key);
        auto it = answers.find(key);
        return it == answers.end() ? Result<DnsAnswer>(fail("no answer from " + key)) : it->second;
    };
    const std::vector<std::string> list = {"e1", "e2", "e3"};

    // e1 knows nothing about sub.example and e2 gives the CNAME. The new name starts again at e1,
    // which fails, and e2 then has the address, so e3 is never asked.
    answers = {{"e2 sub.example", DnsAnswer{DnsAnswer::Cname{"cdn.example"}}},
               {"e1 cdn.example", fail("cdn down")},
               {"e2 cdn.example", DnsAnswer{DnsAnswer::A{"192.0.2.7"}}}};
    EXPECT_EQ(bootstrap_resolve("sub.example", list, 0, query).value_or("?"), "192.0.2.7");
    EXPECT_EQ(calls, (std::vector<std::string>{"e1 sub.example", "e2 sub.example", "e1 cdn.example",
                                               "e2 cdn.example"}));
    EXPECT_NE(log.text().find(" INFO bootstrap cdn.example -> 192.0.2.7 via e2\n"), std::string::npos);

    // A CNAME whose target fails everywhere: the walk goes on at the level where it was found.
    calls.clear();
    // All three entries fail for dead.example, after which e2 is asked for sub.example itself.
    answers = {{"e1 sub.example", DnsAnswer{DnsAnswer::Cname{"dead.example"}}},
               {"e2 sub.example", DnsAnswer{DnsAnswer::A{"192.0.2.8"}}}};
    EXPECT_EQ(bootstrap_resolve("sub.example", list, 0, query).value_or("?"), "192.0.2.8");

    // Every entry fails: the log keeps the last cause, the error only the outer text.
    answers = {};
    auto all_fail = bootstrap_resolve("sub.example", list, 0, query);
    ASSERT_FALSE(all_fail);
    EXPECT_EQ(all_fail.error().full(), "订阅域名解析失败");
    EXPECT_NE(log.text().find(" ERROR resolve sub.example: no answer from e3 sub.example\n"),
              std::string::npos);

    // A CNAME loop ends at depth four.
    calls.clear();
    // The names alternate a, b, a, b over depths 0 to 3. Depth 4 is refused before any query, and
    // the log names b because that was the name at depth 3.
    answers = {{"e1 a.example", DnsAnswer{DnsAnswer::Cname{"b.example"}}},
               {"e1 b.example", DnsAnswer{DnsAnswer::Cname{"a.example"}}}};
    auto loop = bootstrap_resolve("a.example", {"e1"}, 0, query);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().full(), "订阅域名解析失败");
    EXPECT_EQ(calls.size(), 4u);  // depths 0 to 3
    EXPECT_NE(log.text().find(" ERROR resolve b.example: 订阅域名 CNAME 层数过多\n"), std::string::npos);

    calls.clear();
    // A walk that begins at the limit returns the depth error itself; deeper in a walk it reaches
    // only the log, and the caller sees the outer text.
    EXPECT_EQ(bootstrap_resolve("a.example", list, 4, query).error().full(), "订阅域名 CNAME 层数过多");
    EXPECT_TRUE(calls.empty());

    // With no entries there is no cause to log, so the log must stay unchanged; the name goes into
    // the error text instead.
    const std::string before = log.text();
    EXPECT_EQ(bootstrap_resolve("a.example", {}, 0, query).error().full(), "订阅域名解析失败 a.example");
    EXPECT_EQ(log.text(), before);
}

TEST(Bootstrap, BadNameFailsAtEveryEntry) {
    ScopedLog log;
    // No query function is passed, so the default one runs, with one plain DNS and one DoH entry.
    // The name's empty label is refused by both, and that cause ends up in the log.
    auto r = bootstrap_resolve("a..example", {"192.0.2.1", "https://192.0.2.2/dns-query"}, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "订阅域名解析失败");
    EXPECT_NE(log.text().find("ERROR resolve a..example: DNS 名字无效\n"), std::string::npos);
}
