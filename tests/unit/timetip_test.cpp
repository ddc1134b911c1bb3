/*
 * Tests the hint that tells the user the computer's clock is wrong. The first tests take the
 * decisions one by one: reading a Date header, choosing among samples, wording the hint and
 * reading the throttle file. TimeTipTest then drives the whole run through FakeTip, which supplies
 * the clock, the connection state and the answers, while settings and throttle file live in a
 * temporary ProgramData. The last test, not built on Windows, sends real HEAD requests to local
 * servers. A hint travels through a single slot, and the window is told afterwards to fetch it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/folders.h"
#include "base/state.h"
#include "base/text.h"
#include "base/texts.h"
#include "net/timetip.h"
#include "support.h"

namespace {

constexpr std::uint16_t kEnglishUs = 0x0409;
constexpr std::uint16_t kSimplifiedChinese = 0x0804;
constexpr std::int64_t kNov1994 = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT

// The Date header text of a time (whole seconds, rounded down).
std::string date_text(std::int64_t ms) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Integer division rounds toward zero, so a negative time is shifted first to round down: -1
    // ms gives -1000 / 1000 = -1 s.
    std::int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    // The same shift for days: -1 s gives day -1, and the rest becomes 86,399 s, or 23:59:59 of 31
    // December 1969.
    std::int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    const std::int64_t rest = s - days * 86400;
    const CivilDate d = civil_from_days(days);
    char buf[96];
    // The weekday is a dummy, because the parser does not look at the first word.
    std::snprintf(buf, sizeof buf, "Xyz, %02u %s %lld %02lld:%02lld:%02lld GMT", d.day, kMonths[d.month - 1],
                  static_cast<long long>(d.year), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return buf;
}

// Scripted surroundings for a run. The clock stands still until a test moves it, and the answers
// come from a map, so the outcome depends on nothing outside. Requests are recorded in order to
// show where a run stopped asking.
class FakeTip : public TimeTipPorts {
public:
    std::uint64_t now = kNov1994;
    bool connected = false;
    std::map<std::string, Result<TipAnswerHead>> answers;  // by address; a missing one: transport failure
    std::vector<std::string> requests;
    int posts = 0;
    // Guards posts, which a detached thread changes while the test waits for it.
    std::mutex mutex;
    std::condition_variable posted;

    std::uint64_t now_ms() override { return now; }
    bool engine_connected() override { return connected; }
    Result<TipAnswerHead> http_head(const std::string& url, std::chrono::milliseconds limit) override {
        // Checks on every probe that the time limit passed in is two seconds.
        EXPECT_EQ(limit, std::chrono::milliseconds(2000));
        requests.push_back(url);
        auto it = answers.find(url);
        return it == answers.end() ? Result<TipAnswerHead>(fail("connection refused")) : it->second;
    }
    // What the window's notify would post (WM_APP + 5).
    Notify notify() {
        // The function holds a pointer to this object, so the object must outlive any thread that
        // was given it.
        return [this] {
            std::lock_guard lock(mutex);
            ++posts;
            posted.notify_all();
            return true;
        };
    }
};

// The fresh ProgramData means a test starts without a throttle file, so its first run is let
// through. The language is English unless a test overrides it, as behind() and ahead() expect.
class TimeTipTest : public ::testing::Test {
protected:
    // Worked out at each call, because the folder depends on the ProgramData that pd has set.
    static Path tip_file() { return data_dir() / "xray_time_tip.json"; }

    ScopedProgramData pd;
    ScopedUiLanguage lang{kEnglishUs};
    FakeTip ports;
    // The addresses the code under test probes, in its own order; the answers must be filed under
    // exactly these strings.
    const std::vector<std::string> urls = time_probe_urls();
};

// The duration inside the English sentence stays in Chinese, as duration_text has one form for
// both languages.
std::string behind(const char* d) {
    return std::string("System time is about ") + d +
           " behind. Fix date & time in Windows Settings and try again.";
}
std::string ahead(const char* d) {
    return std::string("System time is about ") + d +
           " ahead. Fix date & time in Windows Settings and try again.";
}

// The value is split at white space, Unicode blanks included, into at least six parts. The first
// is skipped, the next four are day, month, year and time, and the sixth must be there but may be
// anything, such as "GMT" or "+0000".
TEST(TimeTipDecisions, DateValues) {
    // Hour, minute and second are not held to clock ranges but simply added up: 99:99:99 is
    // 356,400 + 5,940 + 99 = 362,439 s after midnight. They must fit 32 unsigned bits, so
    // 4294967295 hours pass and 4294967296 do not. The month is matched exactly, including case.
    struct Case {
        const char* value;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
        {" Sun,\t06   Nov 1994 08:49:37 GMT trailing words", kNov1994},
        {"Sun,\u00a06\u3000Nov 1994 8:49:37:99 +0000", kNov1994},  // Unicode blanks; more ":" parts ignored
        {"Mon, +06 Nov 1994 08:49:37 GMT", kNov1994},
        {"x 31 Feb 1994 00:00:00 GMT", 762652800000},  // = 3 March: only the day's 1 to 31 is checked
        {"x 01 Jan 1970 00:00:00 GMT", 0},
        {"x 31 Dec 0 23:59:59 GMT", -62135596801000},
        {"x 31 Dec -1 23:59:59 GMT", -62167219201000},
        {"x 06 Nov 1994 99:99:99 GMT", 784080000000 + (99 * 3600 + 99 * 60 + 99) * 1000ll},
        {"x 06 Nov 1994 4294967295:00:00 GMT", 784080000000 + 4294967295ll * 3600000},
        // Not a date: too few parts, a bad day, month, year or time, or beyond 64-bit milliseconds.
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"x 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"x 0 Nov 1994 08:49:37 GMT", std::nullopt},
        {"x -6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"x 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"x 06 November 1994 08:49:37 GMT", std::nullopt},
        {"x 06 Nov 94x 08:49:37 GMT", std::nullopt},
        {"x 06 Nov 1994 08:49 GMT", std::nullopt},
        {"x 06 Nov 1994 08:-49:37 GMT", std::nullopt},
        {"x 06 Nov 1994 4294967296:00:00 GMT", std::nullopt},
        {"x 06 Nov 2147483647 00:00:00 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_http_date_ms(c.value), c.want) << c.value;
    }
}

// A sample is a server's time minus the local time, in milliseconds. Two samples at most 300,000
// apart agree and the first is taken, even if both are implausible. In the "disagree" case 600,000
// and -120,000 are 720,000 apart, and the third sample, though equal to the first, does not settle
// it.
TEST(TimeTipDecisions, SampleChoice) {
    constexpr std::int64_t kFar = 4000ll * 86400000;  // beyond the 3,650 plausible days
    using S = std::vector<std::optional<std::int64_t>>;
    struct Case {
        const char* why;
        S samples;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"two agree: the first", {600000, 603000, -9999999}, 600000},
        {"agree at exactly 300,000 apart", {600000, 900000}, 600000},
        {"disagree", {600000, -120000, 600000}, std::nullopt},
        {"only the third answers", {std::nullopt, std::nullopt, -5400000}, -5400000},
        {"a lone implausible sample is ignored", {kFar, 700000}, 700000},
        {"two implausible that agree are used", {kFar, kFar + 299000, 0}, kFar},
        {"two implausible that disagree", {-kFar, -kFar - 300001, 0}, std::nullopt},
        {"implausible alone", {std::nullopt, kFar}, std::nullopt},
        {"extremes do not overflow", {INT64_MIN, INT64_MAX}, std::nullopt},
        {"none", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        // For the extremes, the difference between INT64_MIN and INT64_MAX does not fit 64 signed
        // bits, so it must not be computed by plain subtraction.
        EXPECT_EQ(choose_skew(c.samples), c.want) << c.why;
    }
}

// A duration shows its two largest units, or minutes alone below one hour, and is rounded down:
// 3,599,999 ms is still 59 minutes.
TEST(TimeTipDecisions, DurationAndHints) {
    struct Case {
        std::uint64_t ms;
        const char* text;
    } durations[] = {
        {0, "0 分钟"},
        {300000, "5 分钟"},
        {3599999, "59 分钟"},
        {3600000, "1 小时 0 分钟"},
        {5400000, "1 小时 30 分钟"},
        {86399999, "23 小时 59 分钟"},
        {86400000, "1 天 0 小时"},
        {90000000, "1 天 1 小时"},
        {345600000000, "4000 天 0 小时"},
    };
    for (const auto& c : durations) {
        EXPECT_EQ(duration_text(c.ms), c.text) << c.ms;
    }

    {
        ScopedUiLanguage lang(kEnglishUs);
        // A positive skew means that the servers are ahead, so the local clock is behind.
        EXPECT_EQ(skew_hint(300000), behind("5 分钟"));
        EXPECT_EQ(skew_hint(-5400000), ahead("1 小时 30 分钟"));
        // The threshold of 300,000 ms belongs to the hint in both directions; one millisecond less
        // gives none.
        EXPECT_EQ(skew_hint(299999), std::nullopt);
        EXPECT_EQ(skew_hint(-299999), std::nullopt);
        // INT64_MIN has no positive counterpart in 64 signed bits, so the magnitude has to be
        // taken as unsigned: 9,223,372,036,854,775,808 ms are 106,751,991,167 days and 7 hours.
        EXPECT_EQ(skew_hint(INT64_MIN), ahead("106751991167 天 7 小时"));
        EXPECT_EQ(
            certificate_hint(),
            "System time is wrong and certificate validation failed. Fix date & time in Windows Settings and "
            "try again.");
    }
    ScopedUiLanguage lang(kSimplifiedChinese);
    EXPECT_EQ(skew_hint(90000000),
              "本机时间慢了约 1 天 1 小时，请到「设置 → 时间和语言 → 日期和时间」校正后再试。");
    EXPECT_EQ(skew_hint(-3600000),
              "本机时间快了约 1 小时 0 分钟，请到「设置 → 时间和语言 → 日期和时间」校正后再试。");
    EXPECT_EQ(certificate_hint(),
              "本机时间不对，证书校验失败。请到「设置 → 时间和语言 → 日期和时间」校正后再试。");
}

// Two things must come together, in any letter case: a mention of a certificate or x509, and words
// for expired or not yet valid. "session expired" lacks the first and "x509" the second, while an
// unknown issuer is no sign of a wrong clock.
TEST(TimeTipDecisions, CertificateWords) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {"连接失败: tls: certificate verify failed: x509 error 10: certificate has expired", true},
        {"tls: certificate: reason NotValidYet", true},
        {"X509: NOTVALIDYET", true},
        {"Certificate is not yet valid", true},
        {"tls: certificate verify failed: unable to get local issuer certificate", false},
        {"session expired", false},
        {"x509", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_certificate_validity(c.text), c.want) << c.text;
    }
}

// The state is accepted as an object or as an array with exactly one element. Unknown keys are
// ignored and a missing last_ms reads as 0. A repeated key, a number with a fraction, a negative
// or too large number, null, a byte order mark or a second document makes the text invalid.
TEST(TimeTipDecisions, TipStateFile) {
    EXPECT_EQ(tip_state_text({1700000000123}), R"({"last_ms":1700000000123})");
    struct Case {
        const char* text;
        std::optional<TipState> want;
    } cases[] = {
        {R"({"last_ms":5})", TipState{5}},
        {" [5]\r\n", TipState{5}},
        {"{}", TipState{0}},
        {R"({"other":"x","more":[1]})", TipState{0}},
        {R"({"last_ms":18446744073709551615})", TipState{18446744073709551615ull}},
        {R"({"last_ms":5,"last_ms":5})", std::nullopt},
        {R"({"last_ms":-5})", std::nullopt},
        {R"({"last_ms":5.0})", std::nullopt},
        {R"({"last_ms":"5"})", std::nullopt},
        {R"({"last_ms":null})", std::nullopt},
        {R"({"last_ms":18446744073709551616})", std::nullopt},
        {"[]", std::nullopt},
        {"[5,6]", std::nullopt},
        {"5", std::nullopt},
        {R"({"last_ms":5}{})", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tip_state(c.text), c.want) << c.text;
    }
}

// The Date answers of the three addresses, through the whole run: parsing, samples and the decision.
TEST_F(TimeTipTest, ProbeAnswersDecideTheHint) {
    // Gives the answer of a server whose clock is off by skew from kNov1994. The header has whole
    // seconds, so the skews used here are multiples of 1000.
    auto at = [](std::int64_t skew) {
        return Result<TipAnswerHead>(TipAnswerHead{200, date_text(kNov1994 + skew)});
    };
    const Result<TipAnswerHead> refused = fail("connection refused");
    const Result<TipAnswerHead> no_date = TipAnswerHead{204, std::nullopt};
    constexpr std::int64_t kFar = 4000ll * 86400000;
    // The number of requests shows when a run stops asking. Two plausible samples end it whether
    // they agree or not, and so do two implausible ones that agree. A refused address, an unusable
    // answer or a lone implausible sample makes it go on to the third.
    struct Case {
        const char* why;
        std::vector<Result<TipAnswerHead>> answers;
        std::optional<std::string> want;
        std::size_t requests;
        // Moves the local clock away from kNov1994. With an offset of 1 ms, a server 300,000 ms
        // ahead gives a skew of 299,999, which a whole-second header could not express.
        std::uint64_t now_offset = 0;
    } cases[] = {
        {"two agree", {at(600000), at(603000), at(0)}, behind("10 分钟"), 2},
        {"the first of two that agree", {at(-600000), at(-899000), at(0)}, ahead("10 分钟"), 2},
        {"two disagree", {at(600000), at(-120000), at(600000)}, std::nullopt, 2},
        {"only the third answers",
         {refused, TipAnswerHead{500, date_text(kNov1994)}, at(-5400000)},
         ahead("1 小时 30 分钟"),
         3},
        {"a lone implausible one is ignored", {at(kFar), at(300000), refused}, behind("5 分钟"), 3},
        {"implausible ones that agree", {at(-kFar), at(-kFar + 1000), at(0)}, ahead("4000 天 0 小时"), 2},
        {"299,999 ms is no hint", {at(300000), refused, refused}, std::nullopt, 3, 1},
        {"below five minutes", {at(299000), at(299000), at(0)}, std::nullopt, 2},
        {"no usable Date",
         {no_date, TipAnswerHead{200, "06 Nov 1994"}, TipAnswerHead{200, "\xFF, 06 Nov 1994 08:59:37 GMT"}},
         std::nullopt,
         3},
    };
    for (auto& c : cases) {
        // The case before has just written its time, which would throttle this run.
        std::filesystem::remove(tip_file());
        ports.requests.clear();
        ports.now = kNov1994 + c.now_offset;
        for (std::size_t i = 0; i < 3; ++i) {
            ports.answers.insert_or_assign(urls[i], c.answers[i]);
        }
        // In "only the third answers" the 500 carries a Date with no skew. If it counted, 0 and
        // -5,400,000 would disagree and there would be no hint.
        EXPECT_EQ(time_tip(ports, std::nullopt), c.want) << c.why;
        EXPECT_EQ(ports.requests.size(), c.requests) << c.why;
        // The addresses are asked in their listed order, with none skipped.
        EXPECT_EQ(std::vector<std::string>(urls.begin(), urls.begin() + ports.requests.size()),
                  ports.requests)
            << c.why;
    }
}

TEST_F(TimeTipTest, ThrottleOfTenMinutes) {
    ports.answers.insert_or_assign(urls[0], TipAnswerHead{200, date_text(kNov1994 + 600000)});
    ports.answers.insert_or_assign(urls[1], TipAnswerHead{200, date_text(kNov1994 + 600000)});
    // The text "timeout" says nothing about a certificate, so the run has to probe.
    EXPECT_EQ(time_tip(ports, "timeout"), behind("10 分钟"));
    // The local time is stored as it is, not corrected by the skew just found.
    EXPECT_EQ(read_text(tip_file()), R"({"last_ms":784111777000})");

    // Within ten minutes: no request, no hint, the file unchanged.
    ports.requests.clear();
    // One millisecond short of the ten minutes. The text passed next would give a hint at once, so
    // getting none shows that the throttle is checked first.
    ports.now = kNov1994 + 599999;
    EXPECT_EQ(time_tip(ports, "tls: x509: certificate has expired"), std::nullopt);
    EXPECT_TRUE(ports.requests.empty());
    EXPECT_EQ(read_text(tip_file()), R"({"last_ms":784111777000})");

    // Ten minutes later a run passes, and writes its time before deciding (here on the text alone).
    ports.now = kNov1994 + 600000;
    EXPECT_EQ(time_tip(ports, "tls: x509: certificate has expired"), certificate_hint());
    EXPECT_TRUE(ports.requests.empty());
    EXPECT_EQ(read_text(tip_file()), R"({"last_ms":784112377000})");

    // A time in the future (clock moved back) throttles until the clock has passed it by ten minutes.
    write_text(tip_file(), R"({"last_ms":784200000000})");
    // The local time now lies before the stored one. With unsigned times, a plain now minus last
    // would wrap to a huge age and let the run through.
    ports.now = kNov1994;
    EXPECT_EQ(time_tip(ports, std::nullopt), std::nullopt);
    EXPECT_TRUE(ports.requests.empty());
    ports.now = 784200000000 + 599999;
    EXPECT_EQ(time_tip(ports, std::nullopt), std::nullopt);
    EXPECT_TRUE(ports.requests.empty());
    ports.now = 784200000000 + 600000;
    (void)time_tip(ports, std::nullopt);
    EXPECT_FALSE(ports.requests.empty());

    // A damaged file counts as absent and is replaced.
    write_text(tip_file(), R"({"last_ms":1,"last_ms":1})");
    // A time of 2 ms is within ten minutes of 0, so the run gets through only if a damaged file
    // means no earlier run at all, not an earlier run at time 0.
    ports.now = 2;
    (void)time_tip(ports, std::nullopt);
    EXPECT_EQ(read_text(tip_file()), R"({"last_ms":2})");
}

// While connected, probes are sent only in rule mode. The mode is recognised in any letter case
// but not with a blank, so " rule" is handled like global. When not connected, the mode does not
// matter.
TEST_F(TimeTipTest, ConnectedInGlobalModeProbesNothing) {
    for (const auto& url : urls) {
        ports.answers.insert_or_assign(url, TipAnswerHead{200, date_text(kNov1994 - 3600000)});
    }
    struct Case {
        const char* mode;
        bool connected;
        bool probes;
    } cases[] = {
        {"global", true, false},
        {" rule", true, false},  // compared whole, without trimming
        {"RULE", true, true},
        {"global", false, true},
    };
    for (const auto& c : cases) {
        Settings s;
        s.mode = c.mode;
        // The run reads the mode from the saved settings, so it has to be written to disk first.
        ASSERT_TRUE(save_settings(s));
        std::filesystem::remove(tip_file());
        ports.requests.clear();
        ports.connected = c.connected;
        // The text speaks of an unknown issuer and not of validity, so it cannot produce a hint by
        // itself; a hint here comes from the probes.
        const auto hint =
            time_tip(ports, "tls: certificate verify failed: unable to get local issuer certificate");
        EXPECT_EQ(hint, c.probes ? std::optional(ahead("1 小时 0 分钟")) : std::nullopt) << c.mode;
        EXPECT_EQ(ports.requests.empty(), !c.probes) << c.mode;
        // The time is written even when nothing is probed, so a skipped run also starts the ten
        // minutes.
        EXPECT_EQ(read_text(tip_file()), R"({"last_ms":784111777000})") << c.mode;
    }
}

// The slot holds one hint: a later one replaces it and taking it empties it. It is shared by the
// whole process, which is why it is emptied before the first check.
TEST_F(TimeTipTest, HintGoesToTheSlotAndTheWindow) {
    (void)take_time_tip();
    put_time_tip("old");
    put_time_tip("newer");
    EXPECT_EQ(take_time_tip(), "newer");
    EXPECT_EQ(take_time_tip(), std::nullopt);

    // No window yet: the hint waits in the slot and nothing is posted.
    time_tip_thread(ports, Notify{}, "x509: certificate has expired");
    EXPECT_EQ(ports.posts, 0);
    EXPECT_EQ(take_time_tip(), certificate_hint());

    // No hint: nothing in the slot, nothing posted.
    ports.now += 600000;
    // The clock was moved on by ten minutes to pass the throttle. No answers are set, so the
    // probes fail and there is nothing to report.
    time_tip_thread(ports, ports.notify(), std::nullopt);
    EXPECT_EQ(ports.posts, 0);
    EXPECT_EQ(take_time_tip(), std::nullopt);

    // The detached thread tells the window it was given.
    ports.now += 600000;
    spawn_time_tip_with(ports, ports.notify(), std::string("tls: certificate is not yet valid"));
    std::unique_lock lock(ports.mutex);
    // The predicate covers a thread that has posted before the wait begins, as well as a wake-up
    // without cause. The 20 seconds only bound a failing test.
    ASSERT_TRUE(ports.posted.wait_for(lock, std::chrono::seconds(20), [&] { return ports.posts > 0; }));
    EXPECT_EQ(ports.posts, 1);
    // The hint is expected in the slot as soon as the post is seen: it must be stored before the
    // window is told, or the window could look and find nothing.
    EXPECT_EQ(take_time_tip(), certificate_hint());
}

}  // namespace

#ifndef _WIN32
// The clock probe and the certificate words against the real HTTP client and the bench servers.
#include "bench_servers.h"
#include "net/http.h"

namespace {

// Sends real probes to three local servers: a plain one, one with an expired certificate and one
// whose certificate comes from another CA. It ties the error texts of the HTTP client to
// names_certificate_validity, which knows nothing but words.
TEST(TimeTipHttp, ProbeAndCertificateErrors) {
    ASSERT_TRUE(http_global_init());
    Json date = Json::array({Json::array({"Date", "Sun, 06 Nov 1994 08:49:37 GMT"})});
    // Both paths carry the same Date. The second also redirects to the first, so a client that
    // followed it would report 200 instead of 302.
    Json routes = {
        {"/", Json{{"status", 200}, {"headers", date}}},
        {"/generate_204",
         Json{{"status", 302}, {"headers", Json::array({Json::array({"Location", "/"}), date[0]})}}},
    };
    BenchServers servers(Json{{"servers",
                               {{{"name", "plain"}, {"kind", "http"}, {"routes", routes}},
                                {{"name", "expired"},
                                 {"kind", "https"},
                                 {"cert", {{"ips", {"127.0.0.1"}}, {"expired", true}}},
                                 {"routes", routes}},
                                {{"name", "rogue"},
                                 {"kind", "https"},
                                 {"cert", {{"ips", {"127.0.0.1"}}, {"ca", "rogue"}}},
                                 {"routes", routes}}}}});
    ASSERT_EQ(servers.error(), "");
    // With the bench CA trusted, the expired certificate has only its dates against it. The rogue
    // one is still signed by a CA that is not trusted.
    http_trust_extra_pem_for_tests(servers.ca_pem());
    // The servers get their ports at run time, so an address is put together from the server's
    // name.
    auto at = [&](const std::string& scheme, const std::string& server, const std::string& path) {
        return scheme + "://127.0.0.1:" + std::to_string(servers.port(server)) + path;
    };

    auto home = time_probe_head(at("http", "plain", "/"), std::chrono::seconds(2));
    ASSERT_TRUE(home) << home.error().full();
    EXPECT_EQ(home->status, 200);
    // The header text is handed on as received; turning it into a time is left to
    // parse_http_date_ms.
    EXPECT_EQ(home->date, "Sun, 06 Nov 1994 08:49:37 GMT");
    // No redirect is followed: the answer of the address itself is the sample.
    auto check = time_probe_head(at("http", "plain", "/generate_204"), std::chrono::seconds(2));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 302);
    // Two probes, two requests: a followed redirect would have added a third.
    ASSERT_EQ(servers.requests().size(), 2u);
    for (const auto& request : servers.requests()) {
        EXPECT_EQ(request["method"], "HEAD");
        for (const auto& line : header_lines(request)) {
            EXPECT_FALSE(line.starts_with("User-Agent")) << line;
        }
    }

    // Our own client's words for an expired certificate lead to the certificate hint; an unknown
    // issuer does not.
    auto expired = time_probe_head(at("https", "expired", "/"), std::chrono::seconds(2));
    ASSERT_FALSE(expired);
    // If the client's wording changed so that this no longer matched, an expired certificate would
    // stop leading to the certificate hint.
    EXPECT_TRUE(names_certificate_validity(expired.error().full())) << expired.error().full();
    auto rogue = time_probe_head(at("https", "rogue", "/"), std::chrono::seconds(2));
    ASSERT_FALSE(rogue);
    EXPECT_FALSE(names_certificate_validity(rogue.error().full())) << rogue.error().full();
    http_trust_extra_pem_for_tests("");
}

}  // namespace
#endif
