/*
 * Tells from a flow's first bytes whether they open an HTTP/1.x request or a TLS ClientHello, and
 * takes the host name out of them. No state is kept between calls: each call parses again from
 * byte 0, so after NeedMore the caller has to pass the same bytes with more behind them. Both
 * parsers hand their candidate to `found`, which lets it out only through `sniffed_host_name`, so
 * a host that is reported is already normalised. The checks run from the cheapest to the deepest,
 * which settles foreign protocols early.
 */
#include "sniff.h"

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace kcore {
namespace {

constexpr std::array<std::string_view, 9> kHttpMethods{"GET",     "POST",    "HEAD",  "PUT",  "DELETE",
                                                       "OPTIONS", "CONNECT", "PATCH", "TRACE"};

SniffResult not_this() {
    return {SniffStatus::NotThis, {}};
}

SniffResult need_more() {
    return {SniffStatus::NeedMore, {}};
}

// Turns a name that fails the check into NotThis, so Found never comes with an empty host.
SniffResult found(std::string_view raw_host) {
    auto host = sniffed_host_name(raw_host);
    if (!host) {
        return not_this();
    }
    return {SniffStatus::Found, std::move(*host)};
}

// ASCII only and free of the locale: bytes from 0x80 up come back unchanged, and the label check
// refuses them later.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Without the unsigned cast, a platform with signed char would see bytes from 0x80 up as
    // negative and count them as control bytes.
    return u < 0x20 || u == 0x7f;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// RFC 9110's token characters, those a header name is made of.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// "METHOD target HTTP/1.x" with one known method, a target without blanks or control bytes.
bool valid_request_line(std::string_view line, std::size_t method_size) {
    constexpr std::string_view kVersion = " HTTP/1.";
    // The shortest line that passes is "GET / HTTP/1.1" for GET: 3 + 1 + 1 + 8 + 1 = 14 bytes. The
    // subtractions below rely on this bound, as they would wrap around on a shorter line.
    if (line.size() < method_size + 1 + 1 + kVersion.size() + 1) {
        return false;
    }
    // The version is cut from the end, so whatever lies between it and the method is the target.
    // "GET /a b HTTP/1.1" gives the target "/a b", which its blank rules out.
    const std::string_view version = line.substr(line.size() - kVersion.size() - 1);
    if (!version.starts_with(kVersion) || !is_digit(version.back())) {
        return false;
    }
    const std::string_view target =
        line.substr(method_size + 1, line.size() - method_size - 1 - version.size());
    if (target.empty()) {
        return false;
    }
    for (char c : target) {
        if (c == ' ' || is_control(c)) {
            return false;
        }
    }
    return true;
}

// A Host header's value: "name" or "name:port"; an IPv6 literal and junk give nothing.
SniffResult host_from_header(std::string_view value) {
    if (value.empty() || value.front() == '[') {
        return not_this();
    }
    std::string_view name = value;
    // "example.com:8080" splits at the first colon. A bare "::1" leaves ":1" as the port and fails
    // on its colon, while "example.com:" passes with an empty port. The port is only checked,
    // never returned.
    if (const auto colon = value.find(':'); colon != std::string_view::npos) {
        name = value.substr(0, colon);
        const std::string_view port = value.substr(colon + 1);
        std::uint32_t n = 0;
        // Five digits keep `n` at 99999 or less, so it cannot overflow before the range test.
        if (port.size() > 5) {
            return not_this();
        }
        for (char c : port) {
            if (!is_digit(c)) {
                return not_this();
            }
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (n > 65535) {
            return not_this();
        }
    }
    return found(name);
}

// Reads big-endian fields of the ClientHello; a read past its end sets `bad` and yields 0.
class Reader {
public:
    // A failed read also moves to the end and `bad_` is never cleared, so a caller may make
    // several reads in a row and test `bad()` once, before it trusts any of the values.
    explicit Reader(std::string_view b) : b_(b) {}
    [[nodiscard]] std::size_t left() const { return b_.size() - at_; }
    [[nodiscard]] bool bad() const { return bad_; }
    // The result holds four bytes at most; a larger count would shift the first ones out. The
    // bytes 0x01 0x02 read as 258.
    std::uint32_t number(std::size_t bytes) {
        if (left() < bytes) {
            bad_ = true;
            at_ = b_.size();
            return 0;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            v = (v << 8) | static_cast<unsigned char>(b_[at_++]);
        }
        return v;
    }
    // The view points into the bytes given to the constructor, so it is valid only as long as they
    // are.
    std::string_view take(std::size_t n) {
        if (left() < n) {
            bad_ = true;
            at_ = b_.size();
            return {};
        }
        const std::string_view v = b_.substr(at_, n);
        at_ += n;
        return v;
    }

private:
    std::string_view b_;
    std::size_t at_ = 0;
    bool bad_ = false;
};

constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::uint8_t kClientHello = 0x01;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kHandshakeHeader = 4;
constexpr std::size_t kMaxRecord = 16384;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameEntry = 0;

// The ClientHello's body after its handshake header.
SniffResult server_name_of(std::string_view body) {
    Reader r(body);
    const std::uint32_t version = r.number(2);
    (void)r.take(32);  // random
    const std::uint32_t session_id = r.number(1);
    (void)r.take(session_id);
    const std::uint32_t suites = r.number(2);
    (void)r.take(suites);
    const std::uint32_t compressions = r.number(1);
    (void)r.take(compressions);
    // One test covers all the reads above. Cipher suites take two bytes each, hence an even size
    // of at least 2. With nothing left there are no extensions, and so no name.
    if (r.bad() || (version >> 8) != 3 || session_id > 32 || suites < 2 || suites % 2 != 0 ||
        compressions < 1 || r.left() == 0) {
        return not_this();
    }
    const std::uint32_t extensions_size = r.number(2);
    // The extensions must fill the rest of the body exactly; a shorter or longer size is refused.
    if (r.bad() || extensions_size != r.left()) {
        return not_this();
    }
    // Each round uses at least the four bytes of type and size or fails, so the loop ends.
    while (r.left() > 0) {
        const std::uint32_t type = r.number(2);
        const std::uint32_t size = r.number(2);
        const std::string_view data = r.take(size);
        if (r.bad()) {
            return not_this();
        }
        if (type != kServerNameExtension) {
            continue;
        }
        Reader names(data);
        const std::uint32_t list_size = names.number(2);
        // The list must fill the extension exactly. For a 9-byte name the entry takes 1 + 2 + 9 =
        // 12 bytes, so `list_size` is 12 and `data` holds 14.
        if (names.bad() || list_size != names.left() || list_size == 0) {
            return not_this();
        }
        while (names.left() > 0) {
            const std::uint32_t kind = names.number(1);
            const std::uint32_t name_size = names.number(2);
            const std::string_view name = names.take(name_size);
            if (names.bad()) {
                return not_this();
            }
            // Entries of another kind are stepped over. The first host name entry decides, even
            // when `found` turns it down.
            if (kind == kHostNameEntry) {
                return found(name);
            }
        }
        return not_this();
    }
    return not_this();
}

}  // namespace

std::optional<std::string> sniffed_host_name(std::string_view raw) {
    std::string host(raw);
    for (char& c : host) {
        c = lower(c);
    }
    // "Example.COM." becomes "example.com". Only one dot goes: "a.." keeps "a.", whose empty last
    // label is refused below.
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    // Measured after the dot is gone, so 254 bytes ending in a dot still pass.
    if (host.empty() || host.size() > 253) {
        return std::nullopt;
    }
    std::size_t start = 0;
    bool all_digits = false;
    // The `<=` lets a dot at the end yield an empty label: "a." comes round with `start` 2, equal
    // to the size, and fails. "a.b" runs with `start` 0 and 2, then stops at 4.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) {
            end = host.size();
        }
        const std::string_view label = std::string_view(host).substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return std::nullopt;
        }
        all_digits = true;
        for (char c : label) {
            const bool letter = c >= 'a' && c <= 'z';
            if (!letter && !is_digit(c) && c != '-' && c != '_') {
                return std::nullopt;
            }
            all_digits = all_digits && is_digit(c);
        }
        start = end + 1;
    }
    if (all_digits) {
        return std::nullopt;  // the last label: an address literal, not a name
    }
    return host;
}

SniffResult sniff_http_host(std::string_view bytes) {
    std::size_t method_size = 0;
    bool could_be = false;
    for (std::string_view m : kHttpMethods) {
        // A method counts only with the blank after it, so one more byte than its length is
        // needed. "GE" or "GET" alone may still become a request, and so may empty input, while
        // "GETX" matches nothing.
        if (bytes.size() > m.size()) {
            if (bytes.starts_with(m) && bytes[m.size()] == ' ') {
                method_size = m.size();
                break;
            }
        } else if (m.starts_with(bytes)) {
            could_be = true;
        }
    }
    if (method_size == 0) {
        return could_be ? need_more() : not_this();
    }
    std::size_t at = 0;
    bool request_line = true;
    for (;;) {
        // Only lines whose line feed has arrived are judged. Otherwise a Host value cut off at
        // "example.co" could be reported as the whole name.
        const std::size_t newline = bytes.find('\n', at);
        if (newline == std::string_view::npos) {
            return need_more();
        }
        std::string_view line = bytes.substr(at, newline - at);
        at = newline + 1;
        // Lines ending in a bare line feed are accepted too.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (request_line) {
            if (!valid_request_line(line, method_size)) {
                return not_this();
            }
            request_line = false;
            continue;
        }
        if (line.empty()) {
            return not_this();  // the headers ended without a Host
        }
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            return not_this();  // also a folded continuation line, which starts with a blank
        }
        const std::string_view name = line.substr(0, colon);
        // A blank is no token character, so "Host : a.example" is refused here.
        for (char c : name) {
            if (!is_token_char(c)) {
                return not_this();
            }
        }
        // The first Host header decides; later ones are not looked at.
        if (iequals(name, "host")) {
            return host_from_header(trim_ows(line.substr(colon + 1)));
        }
    }
}

SniffResult sniff_tls_server_name(std::string_view bytes) {
    // Does no bounds check: each use has to come after a test that the byte is there.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // Each byte of the headers is checked as soon as it is there, so other protocols are told apart
    // from the first byte on.
    if (!bytes.empty() && byte(0) != kHandshakeRecord) {
        return not_this();
    }
    if (bytes.size() >= 2 && byte(1) != 3) {
        return not_this();
    }
    if (bytes.size() >= 3 && byte(2) > 4) {
        return not_this();
    }
    if (bytes.size() < kRecordHeader) {
        return need_more();
    }
    // The length sits in bytes 3 and 4, so it can be read only once the five header bytes are
    // there.
    const std::size_t record = be16(bytes, 3);
    if (record < kHandshakeHeader || record > kMaxRecord) {
        return not_this();
    }
    if (bytes.size() > kRecordHeader && byte(5) != kClientHello) {
        return not_this();
    }
    if (bytes.size() < kRecordHeader + kHandshakeHeader) {
        return need_more();
    }
    const std::size_t hello = be24(bytes, 6);
    // The whole ClientHello must fit in this record: with `hello` at 508, `record` has to be at
    // least 512.
    if (kHandshakeHeader + hello > record) {
        return not_this();
    }
    // Waits for the end of the ClientHello, not of the record, which may hold more behind it.
    if (bytes.size() < kRecordHeader + kHandshakeHeader + hello) {
        return need_more();
    }
    return server_name_of(bytes.substr(kRecordHeader + kHandshakeHeader, hello));
}

SniffOutcome sniff_host(std::string_view bytes, bool http, bool tls) {
    bool more = false;
    // Passes on a find at once; otherwise it only notes in `more` that a sniffer is still waiting.
    // One sniffer's NotThis therefore cannot hide the other's NeedMore, and with both disabled the
    // outcome is NotThis.
    const auto run = [&](bool enabled, SniffResult (*sniffer)(std::string_view),
                         std::string_view protocol) -> std::optional<SniffOutcome> {
        if (!enabled) {
            return std::nullopt;
        }
        SniffResult r = sniffer(bytes);
        if (r.status == SniffStatus::Found) {
            return SniffOutcome{SniffStatus::Found, std::move(r.host), protocol};
        }
        more = more || r.status == SniffStatus::NeedMore;
        return std::nullopt;
    };
    if (auto r = run(http, &sniff_http_host, "http")) {
        return std::move(*r);
    }
    if (auto r = run(tls, &sniff_tls_server_name, "tls")) {
        return std::move(*r);
    }
    return {more ? SniffStatus::NeedMore : SniffStatus::NotThis, {}, {}};
}

}  // namespace kcore
