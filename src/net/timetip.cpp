#include "net/timetip.h"

#include <vector>

#include "base/builtin.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/state.h"
#include "base/text.h"
#include "base/texts.h"
#include "net/http.h"

namespace {

Slot<std::string> g_tip;

std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

bool differ_by_more_than(std::int64_t a, std::int64_t b, std::int64_t limit) {
    const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
    return (d < 0 ? -d : d) > limit;
}

// The length of the Unicode white-space character at the front of valid UTF-8, or 0.
std::size_t white_space_at(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        return 1;
    }
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
        return 2;  // U+0085, U+00A0
    }
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
        return 3;  // U+1680
    }
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;  // U+2000-200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
        return 3;  // U+205F
    }
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t ws = white_space_at(s.substr(i));
        if (ws > 0) {
            if (start != std::string_view::npos) {
                parts.push_back(s.substr(start, i - start));
                start = std::string_view::npos;
            }
            i += ws;
        } else {
            if (start == std::string_view::npos) {
                start = i;
            }
            ++i;
        }
    }
    if (start != std::string_view::npos) {
        parts.push_back(s.substr(start));
    }
    return parts;
}

std::optional<unsigned> month_number(std::string_view name) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < 12; ++i) {
        if (name == kMonths[i]) {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::string behind_text(std::string_view duration) {
    const std::string d(duration);
    return localized(
        "本机时间慢了约 " + d + "，请到「设置 → 时间和语言 → 日期和时间」校正后再试。",
        "System time is about " + d + " behind. Fix date & time in Windows Settings and try again.");
}

Path tip_file() {
    return data_dir() / kTimeTipFile;
}

// One probe: a sample (server time minus now) or nothing.
std::optional<std::int64_t> probe_sample(TimeTipPorts& ports, const std::string& url) {
    auto head = ports.http_head(url, kTimeProbeLimit);
    if (!head || head->status >= 400 || !head->date || !is_valid_utf8(*head->date)) {
        return std::nullopt;
    }
    const auto server = parse_http_date_ms(*head->date);
    if (!server) {
        return std::nullopt;
    }
    std::int64_t skew = 0;
    const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(ports.now_ms(), INT64_MAX));
    if (__builtin_sub_overflow(*server, now, &skew)) {
        return std::nullopt;
    }
    return skew;
}

}  // namespace

// ---- TipState ----

std::string tip_state_text(const TipState& state) {
    OrderedJson doc = OrderedJson::object();
    doc["last_ms"] = state.last_ms;
    return dump_json(doc);
}

std::optional<TipState> parse_tip_state(std::string_view text) {
    auto doc = parse_json(text, DuplicateKeys::Reject);
    if (!doc) {
        return std::nullopt;
    }
    const Json* value = nullptr;
    if (doc->is_array()) {
        if (doc->size() != 1) {
            return std::nullopt;
        }
        value = &(*doc)[0];
    } else if (doc->is_object()) {
        auto it = doc->find("last_ms");
        if (it == doc->end()) {
            return TipState{};
        }
        value = &*it;
    } else {
        return std::nullopt;
    }
    auto ms = json_u64(*value);
    if (!ms) {
        return std::nullopt;
    }
    return TipState{*ms};
}

// ---- Decisions ----

bool names_certificate_validity(std::string_view error_text) {
    const std::string t = ascii_lowercase(error_text);
    const bool certificate =
        t.find("certificate") != std::string::npos || t.find("x509") != std::string::npos;
    const bool validity = t.find("expired") != std::string::npos ||
                          t.find("not yet valid") != std::string::npos ||
                          t.find("notvalidyet") != std::string::npos;
    return certificate && validity;
}

std::optional<std::int64_t> parse_http_date_ms(std::string_view value) {
    const auto parts = split_white_space(value);
    if (parts.size() < 6) {
        return std::nullopt;
    }
    const auto day = parse_u32(parts[1]);
    const auto month = month_number(parts[2]);
    const auto year = parse_i32(parts[3]);
    if (!day || !month || !year || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    std::uint32_t hms[3];
    std::string_view clock = parts[4];
    for (int i = 0; i < 3; ++i) {
        const std::size_t colon = clock.find(':');
        if (i < 2 && colon == std::string_view::npos) {
            return std::nullopt;
        }
        auto n = parse_u32(clock.substr(0, colon));
        if (!n) {
            return std::nullopt;
        }
        hms[i] = *n;
        clock = colon == std::string_view::npos ? std::string_view() : clock.substr(colon + 1);
    }
    const std::int64_t days = days_from_civil(*year, *month, *day);
    // The numbers have no range limit, so a far year can leave what milliseconds in 64 bits hold.
    std::int64_t seconds = 0;
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds) ||
        __builtin_add_overflow(seconds,
                               std::int64_t{hms[0]} * 3600 + std::int64_t{hms[1]} * 60 + std::int64_t{hms[2]},
                               &seconds) ||
        __builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) {
        return std::nullopt;
    }
    return ms;
}

SkewSamples::Verdict SkewSamples::add(std::int64_t skew_ms) {
    auto& first =
        magnitude(skew_ms) <= static_cast<std::uint64_t>(kPlausibleSkewMs) ? plausible_ : implausible_;
    if (!first) {
        first = skew_ms;
        return {Step::More, 0};
    }
    if (differ_by_more_than(skew_ms, *first, kSampleAgreementMs)) {
        return {Step::NoHint, 0};
    }
    return {Step::Decide, *first};
}

std::optional<std::int64_t> choose_skew(std::span<const std::optional<std::int64_t>> samples) {
    SkewSamples chooser;
    for (const auto& sample : samples) {
        if (!sample) {
            continue;
        }
        const auto verdict = chooser.add(*sample);
        if (verdict.step == SkewSamples::Step::Decide) {
            return verdict.skew;
        }
        if (verdict.step == SkewSamples::Step::NoHint) {
            return std::nullopt;
        }
    }
    return chooser.finish();
}

std::string duration_text(std::uint64_t ms) {
    const std::uint64_t days = ms / 86400000;
    const std::uint64_t total_minutes = ms / 60000;
    const std::uint64_t minutes_of_day = total_minutes % 1440;
    const std::uint64_t hours = minutes_of_day / 60;
    const std::uint64_t minutes = total_minutes % 60;
    if (ms >= 86400000) {
        return std::to_string(days) + " 天 " + std::to_string(hours) + " 小时";
    }
    if (minutes_of_day >= 60) {
        return std::to_string(hours) + " 小时 " + std::to_string(minutes) + " 分钟";
    }
    return std::to_string(minutes) + " 分钟";
}

std::optional<std::string> skew_hint(std::int64_t skew_ms) {
    const std::uint64_t size = magnitude(skew_ms);
    if (size < static_cast<std::uint64_t>(kHintThresholdMs)) {
        return std::nullopt;
    }
    const std::string d = duration_text(size);
    // A positive skew means the server is ahead, so the local clock is behind.
    return skew_ms > 0 ? behind_text(d) : clock_ahead_text(d);
}

std::string certificate_hint() {
    return localized("本机时间不对，证书校验失败。请到「设置 → 时间和语言 → 日期和时间」校正后再试。",
                     "System time is wrong and certificate validation failed. Fix date & time in Windows "
                     "Settings and try again.");
}

std::vector<std::string> time_probe_urls() {
    const auto& s = builtin_settings();
    return {"http://" + s.time_probe_portal_host_1 + "/", "http://" + s.time_probe_portal_host_2 + "/",
            "http://" + s.time_probe_check_host + "/generate_204"};
}

// ---- The hint run ----

std::optional<std::string> time_tip(TimeTipPorts& ports, std::optional<std::string_view> error_text) {
    const std::uint64_t now = ports.now_ms();
    if (auto text = read_state_text(tip_file())) {
        if (auto state = parse_tip_state(*text);
            state && state->last_ms != 0 &&
            (now > state->last_ms ? now - state->last_ms : 0) < kTimeTipThrottleMs) {
            return std::nullopt;
        }
    }
    // Written before any test, so every run that passes restarts the ten minutes, hint or not.
    (void)create_dir_all(data_dir());
    (void)write_state_file(tip_file(), tip_state_text({now}));

    if (names_certificate_validity(error_text.value_or(""))) {
        return certificate_hint();
    }
    // With the tunnel up in the global mode the probes would travel through the node, so only the
    // error text can give a hint then.
    if (ports.engine_connected() && !ascii_iequals(load_settings().mode, "rule")) {
        return std::nullopt;
    }

    SkewSamples samples;
    for (const auto& url : time_probe_urls()) {
        const auto sample = probe_sample(ports, url);
        if (!sample) {
            continue;
        }
        const auto verdict = samples.add(*sample);
        if (verdict.step == SkewSamples::Step::NoHint) {
            return std::nullopt;
        }
        if (verdict.step == SkewSamples::Step::Decide) {
            return skew_hint(verdict.skew);
        }
    }
    if (const auto skew = samples.finish()) {
        return skew_hint(*skew);
    }
    return std::nullopt;
}

void put_time_tip(std::string hint) {
    (void)g_tip.put(std::move(hint));
}

std::optional<std::string> take_time_tip() {
    return g_tip.take();
}

void time_tip_thread(TimeTipPorts& ports, const Notify& notify, std::optional<std::string> error_text) {
    auto hint = time_tip(ports, error_text);
    if (!hint) {
        return;
    }
    put_time_tip(std::move(*hint));
    if (notify) {
        (void)notify();
    }
}

void spawn_time_tip_with(TimeTipPorts& ports, Notify notify, std::optional<std::string> error_text) {
    (void)spawn_detached("time tip",
                         [&ports, notify = std::move(notify), text = std::move(error_text)]() mutable {
                             time_tip_thread(ports, notify, std::move(text));
                         });
}

Result<TipAnswerHead> time_probe_head(const std::string& url, std::chrono::milliseconds limit) {
    HttpRequest request;
    request.method = HttpMethod::Head;
    request.url = url;
    request.time_limit = limit;
    request.max_redirects = 0;
    auto head = http_stream(request, {});
    if (!head) {
        return fail(std::move(head.error()));
    }
    return TipAnswerHead{head->status, head->header("Date")};
}
