#include "net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <mutex>
#include <utility>

#include "base/builtin.h"
#include "base/fs.h"

namespace {

// A head that never ends would otherwise grow without bound until the time limit.
constexpr std::size_t kMaxHeadBytes = 262144;

// Reading the bundle's ~150 certificates costs tens of milliseconds, which every latency probe would
// measure; the store is built once and shared by all requests (OpenSSL counts its references). Test
// builds may add certificates later, which builds it afresh.
class SharedTrust {
public:
    ~SharedTrust() {
        if (store_ != nullptr) {
            X509_STORE_free(store_);
        }
    }
    // A new reference for the caller, or nothing when not one certificate could be read.
    X509_STORE* acquire() {
        std::lock_guard lock(m_);
        if (store_ == nullptr) {
            store_ = build();
        }
        if (store_ == nullptr || X509_STORE_up_ref(store_) != 1) {
            return nullptr;
        }
        return store_;
    }
#ifdef KELPA_TEST_HOOKS
    void set_extra(std::string pem) {
        std::lock_guard lock(m_);
        extra_ = std::move(pem);
        if (store_ != nullptr) {
            X509_STORE_free(store_);
            store_ = nullptr;
        }
    }
#endif

private:
    X509_STORE* build() const {
        std::string pem = builtin_settings().root_store_pem;
        if (!extra_.empty()) {
            pem += "\n" + extra_;
        }
        X509_STORE* store = X509_STORE_new();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        int added = 0;
        if (store != nullptr && bio != nullptr) {
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
                X509_free(cert);
            }
        }
        if (bio != nullptr) {
            BIO_free(bio);
        }
        if (added == 0 && store != nullptr) {
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    std::mutex m_;
    X509_STORE* store_ = nullptr;
    std::string extra_;
};

SharedTrust g_trust;

// OpenSSL 3 fetches and caches its algorithms at the first context a process makes; every later one
// reuses them.
std::once_flag g_tls_method_once;

CURLcode install_trust(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = g_trust.acquire();
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the reference
    return CURLE_OK;
}

// One curl handle with the lists it points at; nothing else in the program calls curl_easy_init.
class CurlEasy {
public:
    CurlEasy() : handle_(curl_easy_init()) {}
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    CurlEasy(CurlEasy&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          headers_(std::exchange(other.headers_, nullptr)),
          connect_to_(std::exchange(other.connect_to_, nullptr)) {}
    CurlEasy& operator=(CurlEasy&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
            headers_ = std::exchange(other.headers_, nullptr);
            connect_to_ = std::exchange(other.connect_to_, nullptr);
        }
        return *this;
    }
    ~CurlEasy() { reset(); }

    [[nodiscard]] CURL* get() const { return handle_; }
    [[nodiscard]] explicit operator bool() const { return handle_ != nullptr; }

    // The lists must outlive the transfer, so the handle owns them.
    [[nodiscard]] bool add_header(const std::string& line) { return append(headers_, line); }
    [[nodiscard]] bool add_connect_to(const std::string& line) { return append(connect_to_, line); }
    [[nodiscard]] curl_slist* headers() const { return headers_; }
    [[nodiscard]] curl_slist* connect_to() const { return connect_to_; }

private:
    static bool append(curl_slist*& list, const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            return false;
        }
        list = grown;
        return true;
    }
    void reset() {
        if (handle_ != nullptr) {
            curl_easy_cleanup(handle_);
            handle_ = nullptr;
        }
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        curl_slist_free_all(connect_to_);
        connect_to_ = nullptr;
    }

    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* connect_to_ = nullptr;
};

// Owns a parsed URL of curl's own parser, so the connect-to entry names what curl will connect to.
class CurlUrl {
public:
    CurlUrl() : handle_(curl_url()) {}
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() { curl_url_cleanup(handle_); }

    [[nodiscard]] bool set(const std::string& url) {
        return handle_ != nullptr && curl_url_set(handle_, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    }
    [[nodiscard]] std::optional<std::string> part(CURLUPart what, unsigned flags) const {
        char* text = nullptr;
        if (curl_url_get(handle_, what, &text, flags) != CURLUE_OK || text == nullptr) {
            return std::nullopt;
        }
        std::string copy(text);
        curl_free(text);
        return copy;
    }

private:
    CURLU* handle_;
};

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one transfer, shared with curl's callbacks.
class Transfer {
public:
    Transfer(const HttpRequest& request, const HttpHandlers& handlers)
        : handlers_(handlers), follows_redirects_(request.max_redirects > 0) {}

    // Header lines of every answer pass here, redirects and interim answers included; a status line
    // starts a new head, an empty line ends one.
    bool on_header_line(std::string_view line) {
        if (delivered_) {
            return true;  // trailers of a chunked body
        }
        head_bytes_ += line.size();
        if (head_bytes_ > kMaxHeadBytes) {
            return stop(Error("HTTP answer head too large"));
        }
        if (line.starts_with("HTTP/")) {
            current_ = HttpHead{};
            const auto space = line.find(' ');
            if (space != std::string_view::npos && line.size() >= space + 4) {
                int status = 0;
                const char* first = line.data() + space + 1;
                auto [end, ec] = std::from_chars(first, first + 3, status);
                current_.status = (ec == std::errc() && end == first + 3) ? status : 0;
            }
            return true;
        }
        std::string_view content = trim_ows(line);
        if (content.empty()) {
            if (current_.status >= 100 && current_.status < 200) {
                return true;  // an interim answer; the real one follows
            }
            // A redirect that curl is about to follow is not the final answer. When curl does not
            // follow it after all, its body or the end of the transfer delivers the head.
            if (follows_redirects_ && is_followed_redirect(current_.status) && current_.header("Location")) {
                return true;
            }
            return deliver();
        }
        if ((line.front() == ' ' || line.front() == '\t') && !current_.headers.empty()) {
            auto& value = current_.headers.back().value;
            value += value.empty() ? "" : " ";
            value += content;
            return true;
        }
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) {
            return true;  // not a header; curl has judged the answer's syntax already
        }
        current_.headers.push_back({std::string(trim_ows(content.substr(0, colon))),
                                    std::string(trim_ows(content.substr(colon + 1)))});
        return true;
    }

    bool on_body_piece(std::string_view piece) {
        if (!delivered_ && !deliver()) {
            return false;
        }
        if (handlers_.on_body) {
            if (auto r = handlers_.on_body(piece); !r) {
                return stop(std::move(r.error()));
            }
        }
        return true;
    }

    // Once curl has finished without error: an answer without body still delivers its head.
    bool finish() { return delivered_ || deliver(); }

    [[nodiscard]] const HttpHead& head() const { return current_; }
    [[nodiscard]] std::optional<Error>& handler_error() { return handler_error_; }

    // Keeps a handler's error for the caller; returning false makes curl end the transfer.
    bool stop(Error e) {
        handler_error_ = std::move(e);
        return false;
    }

private:
    bool deliver() {
        delivered_ = true;
        if (handlers_.on_head) {
            if (auto r = handlers_.on_head(current_); !r) {
                return stop(std::move(r.error()));
            }
        }
        return true;
    }

    const HttpHandlers& handlers_;
    const bool follows_redirects_;
    HttpHead current_;
    bool delivered_ = false;
    std::size_t head_bytes_ = 0;
    std::optional<Error> handler_error_;
};

// The callbacks run inside curl's C code: nothing may be thrown through them.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        return t->on_header_line(std::string_view(data, n)) ? n : 0;
    } catch (...) {
        t->stop(Error("HTTP client: out of memory"));
        return 0;
    }
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        return t->on_body_piece(std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
    } catch (...) {
        t->stop(Error("HTTP client: out of memory"));
        return CURL_WRITEFUNC_ERROR;
    }
}

std::string tls_text(CURLcode code, long verify_result) {
    // curl marks a failure of its own host name check as "unspecified" in the verify result.
    if (code == CURLE_PEER_FAILED_VERIFICATION &&
        (verify_result == X509_V_OK || verify_result == X509_V_ERR_UNSPECIFIED)) {
        return "tls: certificate does not name the server's host";
    }
    // curl starts every transfer with "unspecified" and replaces it once a certificate was checked, so
    // a handshake that ended before that (a peer that closed the connection) is no certificate fault:
    // calling it one would send the user after the system clock.
    if (verify_result != X509_V_OK && verify_result != X509_V_ERR_UNSPECIFIED) {
        const char* reason = X509_verify_cert_error_string(verify_result);
        return std::string("tls: certificate verify failed: ") + (reason ? reason : "unknown reason") +
               " (x509 error " + std::to_string(verify_result) + ")";
    }
    return std::string("tls: ") + curl_easy_strerror(code);
}

// The client's own text for a failed transfer: from the curl code and the facts curl keeps about it,
// never from curl's free-text error buffer, which may quote parts of the address.
std::string failure_text(CURL* h, CURLcode code, const HttpRequest& request) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const std::string os =
        os_errno != 0 ? ": " + system_error_text(static_cast<std::uint32_t>(os_errno)) : "";
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: {
        long verify = X509_V_OK;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
        return tls_text(code, verify);
    }
    case CURLE_OPERATION_TIMEDOUT:
        return "request timed out after " + std::to_string(request.time_limit.count()) + " ms";
    case CURLE_COULDNT_CONNECT:
        return "connection failed" + os;
    case CURLE_COULDNT_RESOLVE_HOST:
        return "host name not found";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "proxy host name not found";
    case CURLE_PROXY: {
        long proxy_code = 0;
        curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxy_code);
        return "SOCKS5 proxy refused the request (proxy code " + std::to_string(proxy_code) + ")";
    }
    case CURLE_GOT_NOTHING:
        return "the server closed the connection without an answer";
    case CURLE_SEND_ERROR:
        return "sending failed" + os;
    case CURLE_RECV_ERROR:
        return "receiving failed" + os;
    case CURLE_PARTIAL_FILE:
        return "the connection ended before the whole body arrived";
    case CURLE_TOO_MANY_REDIRECTS:
        return "more than " + std::to_string(request.max_redirects) + " redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return request.https_only ? "refused an address that is not https" : "invalid address";
    case CURLE_URL_MALFORMAT:
        return "invalid address";
    case CURLE_OUT_OF_MEMORY:
        return "HTTP client: out of memory";
    default:
        return std::string("HTTP client: ") + curl_easy_strerror(code) + " (curl error " +
               std::to_string(static_cast<int>(code)) + ")";
    }
}

// Setting options only fails for a missing feature or memory, both faults of the build or machine.
Result<> set_options(CurlEasy& easy, const HttpRequest& request, Transfer& transfer) {
    CURL* h = easy.get();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };

    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    const char* protocols = request.https_only ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    set(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    // The embedded store is the only trust: curl's default file and folder are switched off.
    set(CURLOPT_SSL_CTX_FUNCTION, &install_trust);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.proxy) {
        const auto& p = *request.proxy;
        const std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
        const std::string proxy =
            (p.resolve_at_proxy ? "socks5h://" : "socks5://") + host + ":" + std::to_string(p.port);
        set(CURLOPT_PROXY, proxy.c_str());
        set(CURLOPT_PROXYUSERNAME, p.user.c_str());
        set(CURLOPT_PROXYPASSWORD, p.password.c_str());
    } else {
        // An empty proxy keeps curl from reading http_proxy, HTTPS_PROXY and ALL_PROXY itself.
        set(CURLOPT_PROXY, "");
    }
    switch (request.method) {
    case HttpMethod::Get:
        set(CURLOPT_HTTPGET, 1L);
        break;
    case HttpMethod::Head:
        set(CURLOPT_NOBODY, 1L);
        break;
    case HttpMethod::Post:
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        break;
    }
    for (const auto& header : request.headers) {
        if (!easy.add_header(header.name + ": " + header.value)) {
            return fail("HTTP client: out of memory");
        }
    }
    if (request.method == HttpMethod::Post) {
        // A small body needs no round trip for "100 Continue".
        if (!easy.add_header("Expect:")) {
            return fail("HTTP client: out of memory");
        }
    }
    set(CURLOPT_HTTPHEADER, easy.headers());
    set(CURLOPT_HEADERFUNCTION, &header_callback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &write_callback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (!ok) {
        return fail("HTTP client: option not supported by this curl");
    }
    return {};
}

// The connect-to entry for a request whose address is resolved by the caller's resolver.
Result<> set_resolver(CurlEasy& easy, const HttpRequest& request) {
    if (request.max_redirects > 0) {
        return fail("HTTP client: a fixed resolver cannot follow redirects");
    }
    CurlUrl url;
    if (!url.set(request.url)) {
        return fail("invalid address");
    }
    auto host = url.part(CURLUPART_HOST, 0);
    auto port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || !port) {
        return fail("invalid address");
    }
    auto target = request.resolver(*host + ":" + *port);
    if (!target) {
        return fail(std::move(target.error()));
    }
    // Empty host and port match whatever curl connects to: the request's one address.
    if (!easy.add_connect_to("::" + socket_address_text(*target))) {
        return fail("HTTP client: out of memory");
    }
    if (curl_easy_setopt(easy.get(), CURLOPT_CONNECT_TO, easy.connect_to()) != CURLE_OK) {
        return fail("HTTP client: option not supported by this curl");
    }
    return {};
}

}  // namespace

void http_prepare_tls() {
    if (X509_STORE* store = g_trust.acquire()) {
        X509_STORE_free(store);
    }
    std::call_once(g_tls_method_once, [] {
        if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
            SSL_CTX_free(ctx);
        }
    });
    // OpenSSL also keeps state per thread (its random generators, made at a thread's first use), so a
    // worker's first probe would pay for what its later ones do not.
    thread_local bool thread_ready = false;
    if (!thread_ready) {
        thread_ready = true;
        unsigned char byte = 0;
        (void)RAND_bytes(&byte, 1);
        (void)RAND_priv_bytes(&byte, 1);
        if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
            if (SSL* ssl = SSL_new(ctx)) {
                SSL_free(ssl);
            }
            SSL_CTX_free(ctx);
        }
    }
}

Result<> http_global_init() {
    static const Result<> result = []() -> Result<> {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            return fail("HTTP client: curl_global_init failed");
        }
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // Error texts read OpenSSL's verify result; another TLS library would make them wrong.
        if (info == nullptr || info->ssl_version == nullptr ||
            !std::string_view(info->ssl_version).starts_with("OpenSSL")) {
            return fail("HTTP client: curl is not built with OpenSSL");
        }
        return {};
    }();
    return result;
}

std::string socket_address_text(const SocketAddressV4& a) {
    return ipv4_text(a.address) + ":" + std::to_string(a.port);
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

Result<HttpHead> http_stream(const HttpRequest& request, const HttpHandlers& handlers) {
    if (auto init = http_global_init(); !init) {
        return fail(init.error());
    }
    // curl reads a zero limit as "no limit": every request of the client has one.
    if (request.time_limit.count() <= 0) {
        return fail("HTTP client: a request needs a time limit");
    }
    CurlEasy easy;
    if (!easy) {
        return fail("HTTP client: curl_easy_init failed");
    }
    Transfer transfer(request, handlers);
    if (auto r = set_options(easy, request, transfer); !r) {
        return fail(std::move(r.error()));
    }
    if (request.resolver) {
        if (auto r = set_resolver(easy, request); !r) {
            return fail(std::move(r.error()));
        }
    }
    const CURLcode code = curl_easy_perform(easy.get());
    if (transfer.handler_error()) {
        return fail(std::move(*transfer.handler_error()));
    }
    if (code != CURLE_OK) {
        return fail(failure_text(easy.get(), code, request));
    }
    if (!transfer.finish()) {
        return fail(std::move(*transfer.handler_error()));
    }
    return transfer.head();
}

Result<HttpResponse> http_fetch(const HttpRequest& request, std::size_t body_limit) {
    std::string body;
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view piece) -> Result<> {
        if (piece.size() > body_limit - body.size()) {
            return fail("HTTP body larger than " + std::to_string(body_limit) + " bytes");
        }
        body.append(piece);
        return {};
    };
    auto head = http_stream(request, handlers);
    if (!head) {
        return fail(std::move(head.error()));
    }
    return HttpResponse{std::move(*head), std::move(body)};
}

std::string http_status_error_text(int status) {
    return "HTTP status " + std::to_string(status);
}

#ifdef KELPA_TEST_HOOKS
void http_trust_extra_pem_for_tests(std::string pem) {
    g_trust.set_extra(std::move(pem));
}
#endif
