#include "dns.h"

#include <gtest/gtest.h>

using namespace kcore;

namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) {
        s += static_cast<char>(b);
    }
    return s;
}

// A response to "www.example.com" A with id 0x1234: a CNAME to "edge.example.net" (the owner name
// compressed to the question), then an A record for the target, then an unrelated A record.
std::string cname_response() {
    std::string m = bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0});
    m += bytes({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1});
    // The CNAME, its owner a pointer to the question's name, TTL 300, the target written in full.
    m += bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 1, 44});
    std::string target =
        bytes({4, 'e', 'd', 'g', 'e', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'n', 'e', 't', 0});
    m += bytes({0, static_cast<int>(target.size())});
    const std::size_t target_at = m.size();
    m += target;
    // A for the target through a pointer to it, TTL 60.
    m += bytes({0xC0, static_cast<int>(target_at), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34});
    // An A record for another name, which must be ignored.
    m += bytes({0xC0, static_cast<int>(target_at + 5), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 6, 6, 6, 6});
    return m;
}

}  // namespace

TEST(Dns, QueryLayout) {
    const std::string q = build_dns_query(0xBEEF, "Www.Example.com.", kTypeA);
    EXPECT_EQ(q, bytes({0xBE, 0xEF, 1,   0,   0,   1,   0,   0, 0,   0,   0,   0, 3, 'W', 'w', 'w', 7,
                        'E',  'x',  'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1,   0,   1}));
    auto parsed = parse_dns_question(q);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "www.example.com");
    EXPECT_EQ(parsed->type, kTypeA);
    EXPECT_EQ(parsed->question_end, q.size());
}

TEST(Dns, FollowsCnameAndKeepsTheSmallestTtl) {
    auto a = parse_dns_response(cname_response(), 0x1234, kTypeA);
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_EQ(a->addresses.size(), 1u);
    EXPECT_EQ(a->addresses[0].to_string(), "93.184.216.34");
    EXPECT_EQ(a->ttl, 60u);
    EXPECT_EQ(a->rcode, 0);
}

TEST(Dns, RefusesForeignAndDamagedAnswers) {
    const std::string good = cname_response();
    EXPECT_FALSE(parse_dns_response(good, 0x1235, kTypeA)) << "another query's id";
    std::string query_flag = good;
    query_flag[2] = 0x01;
    EXPECT_FALSE(parse_dns_response(query_flag, 0x1234, kTypeA)) << "not an answer";
    for (std::size_t cut : {std::size_t{5}, std::size_t{20}, good.size() - 3}) {
        EXPECT_FALSE(parse_dns_response(good.substr(0, cut), 0x1234, kTypeA)) << cut;
    }
    // A name pointer that points at itself.
    std::string loop = bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1});
    EXPECT_FALSE(parse_dns_response(loop, 0x1234, kTypeA));
}

TEST(Dns, ReplyToAQuery) {
    const std::string q = build_dns_query(7, "svc.test", kTypeA);
    auto question = parse_dns_question(q);
    ASSERT_TRUE(question);
    const std::string r = build_dns_reply(
        q, *question, {asio::ip::make_address("10.1.2.3"), asio::ip::make_address("::1")}, 0, 120);
    auto a = parse_dns_response(r, 7, kTypeA);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->addresses.size(), 1u);
    EXPECT_EQ(a->addresses[0].to_string(), "10.1.2.3");
    EXPECT_EQ(a->ttl, 120u);
    auto nx = parse_dns_response(build_dns_reply(q, *question, {}, 3, 0), 7, kTypeA);
    ASSERT_TRUE(nx);
    EXPECT_EQ(nx->rcode, 3);
    EXPECT_TRUE(nx->addresses.empty());
}

// The outbound's reply repeats the question bytes as they came, so a name pointer in them that
// leaves the question (forward into later records, or back into the header, which the reply
// rewrites) would read differently in the reply: such a query is refused instead.
TEST(Dns, RefusesQuestionsWhoseNamePointsOutsideTheQuestion) {
    const std::string header = bytes({0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
    const std::string tail = bytes({0, 1, 0, 1});  // type A, class IN
    // "www" then a pointer to the name "example.com" in an additional record after the question.
    std::string forward = header + bytes({3, 'w', 'w', 'w', 0xC0, 22}) + tail;
    forward +=
        bytes({7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(static_cast<unsigned char>(forward[22]), 7u);
    // A pointer to byte 5 of the header (the low byte of the question count, which reads as a
    // one-byte label), in a query that is otherwise whole.
    const std::string into_header = header + bytes({0xC0, 5}) + tail;
    // A pointer back into the question's own first label, whose second byte then reads as a label
    // of 8 bytes that runs on past the question into the additional record.
    const std::string runs_past =
        header + bytes({2, 8, 'y', 0xC0, 13}) + tail + bytes({'z', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    for (const auto& [query, what] :
         {std::pair{forward, "forward into a later record"}, std::pair{into_header, "back into the header"},
          std::pair{runs_past, "back, then on past the question"}}) {
        EXPECT_FALSE(parse_dns_question(query)) << what;
    }
    // Whatever question is taken, the reply built for it reads back as an answer to it.
    const std::string plain = build_dns_query(9, "www.example.com", kTypeA);
    auto q = parse_dns_question(plain);
    ASSERT_TRUE(q);
    auto back = parse_dns_response(build_dns_reply(plain, *q, {asio::ip::make_address("192.0.2.1")}, 0, 5), 9,
                                   kTypeA);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->addresses.size(), 1u);
}
