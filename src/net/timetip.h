#pragma once
// The clock-skew hint. TLS certificate checks fail when the computer's clock is far off, and the
// errors do not say why. After a failed connect, import or probe the window starts a hint thread; it
// decides from the error text alone (an expired or not yet valid certificate) or by comparing the
// local clock with the Date header of a few plain-HTTP answers, leaves one localized hint in the tip
// slot and posts WM_APP + 5 to the main window. At most one hint run passes every ten minutes.
//
// The run is written against TimeTipPorts (the clock, the engine's state, HTTP, the window post), so
// the native tree runs it with fakes; the system's ports are in timetip_ports.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mailbox.h"

// ---- The throttle record, xray_time_tip.json in the data folder ----

struct TipState {
    std::uint64_t last_ms = 0;  // when the last run passed the throttle, ms since 1970-01-01 UTC

    bool operator==(const TipState&) const = default;
};
inline constexpr const char* kTimeTipFile = "xray_time_tip.json";
inline constexpr std::uint64_t kTimeTipThrottleMs = 600000;

[[nodiscard]] std::string tip_state_text(const TipState& state);
// An object (or an array of the one value) and nothing but white space after it; a repeated key, a
// value that is not an unsigned integer or any other fault gives nothing.
[[nodiscard]] std::optional<TipState> parse_tip_state(std::string_view text);

// ---- Decisions ----

inline constexpr std::int64_t kPlausibleSkewMs = 315360000000;  // 3,650 days
inline constexpr std::int64_t kSampleAgreementMs = 300000;
inline constexpr std::int64_t kHintThresholdMs = 300000;
inline constexpr std::chrono::milliseconds kTimeProbeLimit{2000};

// Whether an error text names an expired or not yet valid certificate.
[[nodiscard]] bool names_certificate_validity(std::string_view error_text);
// The server time of an HTTP Date value ("Sun, 06 Nov 1994 08:49:37 GMT") in ms since 1970, or
// nothing when it does not parse (or lies beyond what the millisecond count can hold).
[[nodiscard]] std::optional<std::int64_t> parse_http_date_ms(std::string_view value);

// Takes the samples in address order and says when probing can stop. A sample is kept as the first
// of its kind (plausible: at most 3,650 days off; or not); a second of the same kind ends the run,
// with the first one when the two agree, else without a hint.
class SkewSamples {
public:
    enum class Step { More, Decide, NoHint };
    struct Verdict {
        Step step = Step::More;
        std::int64_t skew = 0;  // for Decide
    };
    [[nodiscard]] Verdict add(std::int64_t skew_ms);
    // After the last address: the plausible first sample, if any.
    [[nodiscard]] std::optional<std::int64_t> finish() const { return plausible_; }

private:
    std::optional<std::int64_t> plausible_;
    std::optional<std::int64_t> implausible_;
};
// The whole decision over the samples of the addresses (nothing where an address gave none): the
// skew to decide on, or nothing for no hint.
[[nodiscard]] std::optional<std::int64_t> choose_skew(std::span<const std::optional<std::int64_t>> samples);

// "<days> 天 <hours> 小时", "<hours> 小时 <minutes> 分钟" or "<minutes> 分钟".
[[nodiscard]] std::string duration_text(std::uint64_t ms);
// The hint for a skew (server time minus local time), in the current language, or nothing below five
// minutes either way.
[[nodiscard]] std::optional<std::string> skew_hint(std::int64_t skew_ms);
[[nodiscard]] std::string certificate_hint();

// ---- What the hint asks of the rest of the program ----

struct TipAnswerHead {
    int status = 0;
    std::optional<std::string> date;  // the Date header as received
};

class TimeTipPorts {
public:
    virtual ~TimeTipPorts() = default;
    // Milliseconds since 1970-01-01 UTC, 0 before it.
    [[nodiscard]] virtual std::uint64_t now_ms() = 0;
    // Whether the engine's state is Connected, read under the engine lock.
    [[nodiscard]] virtual bool engine_connected() = 0;
    // A HEAD with no redirects, no proxy and no headers of ours; a transport failure is an error.
    [[nodiscard]] virtual Result<TipAnswerHead> http_head(const std::string& url,
                                                          std::chrono::milliseconds limit) = 0;
};
// The program's own: the system clock, the engine's state and the HTTP client (set up by the
// program's composition, which knows the engine).
[[nodiscard]] TimeTipPorts& system_time_tip_ports();

// One clock probe through the program's HTTP client, as TimeTipPorts describes it.
[[nodiscard]] Result<TipAnswerHead> time_probe_head(const std::string& url, std::chrono::milliseconds limit);

// The three probe addresses, in their order (built-in settings).
[[nodiscard]] std::vector<std::string> time_probe_urls();

// ---- The hint run ----

// Throttle, certificate test, probes and decision; the hint text or nothing.
[[nodiscard]] std::optional<std::string> time_tip(TimeTipPorts& ports,
                                                  std::optional<std::string_view> error_text);
// time_tip, then the hint into the slot and `notify` (the window posts itself WM_APP + 5). Without a
// notify the hint waits in the slot.
void time_tip_thread(TimeTipPorts& ports, const Notify& notify, std::optional<std::string> error_text);
// Starts time_tip_thread detached; the ports must outlive it.
void spawn_time_tip_with(TimeTipPorts& ports, Notify notify, std::optional<std::string> error_text);
// The same with the system's ports: called by the window after a failed connect, import or
// current-node test.
void spawn_time_tip(Notify notify, std::optional<std::string> error_text);

// The tip slot: one hint, a new one replacing a hint not yet taken. The window takes it out on
// WM_APP + 5.
void put_time_tip(std::string hint);
[[nodiscard]] std::optional<std::string> take_time_tip();
