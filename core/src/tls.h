#pragma once
// TLS client over any Stream: the node's TCP connection, or, for a DNS-over-HTTPS server, whatever
// stream the routing rules give (a direct one or one through a node). Peers are always verified
// against the embedded root store the client also uses; the system store is never consulted.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace kcore {

class TlsContext {
public:
    // The PEM bundle to trust; certificates that do not parse are skipped, an empty result fails.
    [[nodiscard]] static Result<std::shared_ptr<TlsContext>> create(std::string_view pem);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    [[nodiscard]] SSL_CTX* get() const { return ctx_; }

private:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

// The last session a server gave us, so the next connection to it can resume instead of running
// a full handshake. One per server (a node's outbound, a DNS server); shared by every thread.
class TlsSessionCache {
public:
    TlsSessionCache() = default;
    ~TlsSessionCache();
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;
    // Both take their own reference; the caller keeps (and frees) what it passes or gets.
    void put(SSL_SESSION* s);
    [[nodiscard]] SSL_SESSION* get();

private:
    std::mutex lock_;
    SSL_SESSION* session_ = nullptr;
};

struct TlsParams {
    std::string name;  // sent as SNI (unless an address) and checked against the certificate
    std::vector<std::string> alpn;
    int min_version = 0;                        // 12 or 13; 0 means 1.2
    int max_version = 0;                        // 0 means the newest
    std::shared_ptr<TlsSessionCache> sessions;  // optional
};

// Runs the handshake within the handshake time limit; the stream it returns owns `inner`.
[[nodiscard]] awaitable<Result<std::unique_ptr<Stream>>> tls_connect(std::unique_ptr<Stream> inner,
                                                                     std::shared_ptr<TlsContext> ctx,
                                                                     TlsParams params);

}  // namespace kcore
