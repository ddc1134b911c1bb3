#pragma once
// The program's one HTTP client, over libcurl with OpenSSL. Every request gets its own connection and
// trusts the embedded root store only; the environment's proxy variables are never read. Error texts
// are made here from curl's code and the TLS verify result, so they never carry an address's user,
// path or query, and a certificate failure always names "tls" and "certificate" (an X.509 reason such
// as "certificate has expired" is quoted with its "x509 error" number).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

// curl's global set-up is not thread-safe: call this once at start, before any thread exists.
// Later calls do nothing and give the first call's result.
[[nodiscard]] Result<> http_global_init();
// Builds what every TLS request shares (the root store, OpenSSL's TLS method and its algorithms) if it
// is not built yet. A timed request calls it before its clock starts, so the first requests of a
// process do not measure work that later ones skip; it waits while another thread builds them.
void http_prepare_tls();

struct HttpHeader {
    std::string name;
    std::string value;

    bool operator==(const HttpHeader&) const = default;
};

struct SocketAddressV4 {
    Ipv4 address{};
    std::uint16_t port = 0;

    bool operator==(const SocketAddressV4&) const = default;
};
[[nodiscard]] std::string socket_address_text(const SocketAddressV4& a);

// Maps the "host:port" a request wants to connect to onto the address to connect to instead. Host
// header, TLS server name and certificate check keep the address's own host.
using HttpResolver = std::function<Result<SocketAddressV4>(std::string_view host_port)>;

struct Socks5Proxy {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    // socks5h: the proxy resolves the target's name instead of this machine.
    bool resolve_at_proxy = false;
};

enum class HttpMethod { Get, Head, Post };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent in this order after Host (and curl's "Accept: */*", added when no Accept is given). curl
    // adds nothing else but Content-Length for a POST: no User-Agent or Accept-Encoding of its own.
    std::vector<HttpHeader> headers;
    std::string body;  // POST only
    // Covers the whole request: connecting, TLS, sending and reading the answer to its end. Must be
    // above zero.
    std::chrono::milliseconds time_limit{30000};
    int max_redirects = 0;
    // Refuses a plain-http address, for the request and for every redirect hop, so no hop can
    // downgrade what is fetched.
    bool https_only = false;
    std::optional<Socks5Proxy> proxy;
    // Replaces name resolution for the request's own address; not allowed with redirects.
    HttpResolver resolver;
};

struct HttpHead {
    int status = 0;
    std::vector<HttpHeader> headers;  // of the final answer, in arrival order

    // The first header of that name (ASCII letter case ignored), or nothing.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    HttpHead head;
    std::string body;
};

// Receivers of a streamed answer. on_head runs once, when the final answer's head is complete and
// before any of its body; on_body gets the body in pieces. An error from either ends the transfer
// at once and is returned unchanged.
struct HttpHandlers {
    std::function<Result<>(const HttpHead&)> on_head;
    std::function<Result<>(std::string_view piece)> on_body;
};

// Runs one request. The status is not judged: an answer of 404 is a success here. A failure before
// on_head ran is a transport failure (no answer at all); one after it broke the body.
[[nodiscard]] Result<HttpHead> http_stream(const HttpRequest& request, const HttpHandlers& handlers);

inline constexpr std::size_t kHttpTextLimit = 10485760;
// Runs one request and keeps the whole body, refusing one longer than the limit.
[[nodiscard]] Result<HttpResponse> http_fetch(const HttpRequest& request,
                                              std::size_t body_limit = kHttpTextLimit);

// The client's text for an answer whose status callers treat as an error (400 and above).
[[nodiscard]] std::string http_status_error_text(int status);

#ifdef KELPA_TEST_HOOKS
// Tests only: certificates trusted beside the root store for later requests of this process.
void http_trust_extra_pem_for_tests(std::string pem);
#endif
