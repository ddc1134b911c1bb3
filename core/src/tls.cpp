#include "tls.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>

namespace kcore {
namespace {

// Each half of the BIO pair, and the most one read from the inner stream moves into it.
constexpr std::size_t kPairSize = 64 * 1024;
constexpr const char* kGroups = "X25519:P-256";

std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return "unknown reason";
    }
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

int version_constant(int v) {
    return v == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

// Where a connection's new sessions go: the cache of its server, found through the SSL object.
int session_slot_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* cache = static_cast<TlsSessionCache*>(SSL_get_ex_data(ssl, session_slot_index()));
    if (cache != nullptr && SSL_SESSION_is_resumable(session) == 1) {
        cache->put(session);
    }
    return 0;  // the library keeps its own reference
}

// The TLS engine works on memory: records go through a BIO pair, and the coroutines below move them
// to and from the inner stream. One read and one write may be outstanding together; whichever side
// needs to send records does so under the `flushing_` flag, so records never interleave.
class TlsStream final : public Stream {
public:
    TlsStream(std::unique_ptr<Stream> inner,
              std::shared_ptr<TlsContext> ctx,
              std::shared_ptr<TlsSessionCache> sessions,
              SSL* ssl,
              BIO* net,
              const asio::any_io_executor& ex)
        : inner_(std::move(inner)),
          ctx_(std::move(ctx)),
          sessions_(std::move(sessions)),
          ssl_(ssl),
          net_(net),
          flush_done_(ex),
          in_(kPairSize),
          out_(kPairSize) {}
    ~TlsStream() override {
        SSL_free(ssl_);  // frees the internal half of the pair
        BIO_free(net_);
    }

    awaitable<Result<>> handshake() {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            asio::error_code ec;
            co_await flush(ec);
            if (ec) {
                co_return fail(Error("tls: " + ec.message()));
            }
            if (r == 1) {
                co_return Result<>{};
            }
            const int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_WANT_READ) {
                co_await fill(ec);
                if (ec) {
                    co_return fail(Error(is_end_of_stream(ec)
                                             ? "tls: the peer closed the connection during the handshake"
                                             : "tls: " + ec.message()));
                }
                continue;
            }
            if (err == SSL_ERROR_WANT_WRITE) {
                continue;
            }
            const long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK) {
                co_return fail(Error(std::string("tls: certificate verify failed: ") +
                                     X509_verify_cert_error_string(verify)));
            }
            co_return fail(Error("tls: handshake failed: " + openssl_reason()));
        }
    }

    // Hands over everything already here, up to the caller's buffer: a node may send records of a
    // couple of KiB, and returning after each would make the relay write that little each time.
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, asio::error_code& ec) override {
        char* const out = static_cast<char*>(buf.data());
        const std::size_t size = std::min<std::size_t>(buf.size(), INT_MAX);
        std::size_t got = 0;
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, out + got, static_cast<int>(size - got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                if (got < size && (SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0)) {
                    continue;
                }
                co_return got;
            }
            const int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                // Reading may have produced records to send (a key update answer).
                if (BIO_ctrl_pending(net_) > 0) {
                    co_await flush(ec);
                    if (ec) {
                        co_return 0;
                    }
                }
                if (got > 0) {
                    co_return got;  // the next call waits for more
                }
                if (err == SSL_ERROR_WANT_READ) {
                    co_await fill(ec);
                    if (ec) {
                        co_return 0;
                    }
                }
                continue;
            }
            if (got > 0) {
                co_return got;  // the end or the failure shows again on the next call
            }
            if (err == SSL_ERROR_ZERO_RETURN) {
                ec = asio::error::eof;
                co_return 0;
            }
            ec = asio::ssl::error::stream_truncated;
            if (err == SSL_ERROR_SSL) {
                ec = asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
                ERR_clear_error();
            }
            co_return 0;
        }
    }

    awaitable<void> write_all(asio::const_buffer buf, asio::error_code& ec) override {
        const char* p = static_cast<const char*>(buf.data());
        std::size_t left = buf.size();
        while (left > 0) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(left, 4 * 16384)));
            if (n > 0) {
                p += n;
                left -= static_cast<std::size_t>(n);
                co_await flush(ec);
                if (ec) {
                    co_return;
                }
                continue;
            }
            const int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_WANT_WRITE) {
                co_await flush(ec);
                if (ec) {
                    co_return;
                }
                continue;
            }
            ec = asio::error::broken_pipe;
            co_return;
        }
    }

    awaitable<void> shutdown_send() override {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);  // queues close_notify; reading goes on until the peer's
        asio::error_code ec;
        co_await flush(ec);
        co_await inner_->shutdown_send();
    }

    void close() override { inner_->close(); }

private:
    // Sends every record the engine has queued.
    awaitable<void> flush(asio::error_code& ec) {
        while (flushing_) {
            flush_done_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await flush_done_.async_wait(nothrow_awaitable);
        }
        flushing_ = true;
        while (BIO_ctrl_pending(net_) > 0) {
            const int n = BIO_read(net_, out_.data(), static_cast<int>(out_.size()));
            if (n <= 0) {
                break;
            }
            co_await inner_->write_all(asio::buffer(out_.data(), static_cast<std::size_t>(n)), ec);
            if (ec) {
                break;
            }
        }
        flushing_ = false;
        flush_done_.cancel();
    }

    // Moves received records into the engine.
    awaitable<void> fill(asio::error_code& ec) {
        const std::size_t room = std::min(BIO_ctrl_get_write_guarantee(net_), in_.size());
        const std::size_t n =
            co_await inner_->read_some(asio::buffer(in_.data(), std::max<std::size_t>(room, 1)), ec);
        if (ec) {
            co_return;
        }
        std::size_t done = 0;
        while (done < n) {
            const int w = BIO_write(net_, in_.data() + done, static_cast<int>(n - done));
            if (w <= 0) {
                ec = asio::error::no_buffer_space;
                co_return;
            }
            done += static_cast<std::size_t>(w);
        }
    }

    std::unique_ptr<Stream> inner_;
    std::shared_ptr<TlsContext> ctx_;
    std::shared_ptr<TlsSessionCache> sessions_;  // kept alive for the new-session callback
    SSL* ssl_;
    BIO* net_;
    asio::steady_timer flush_done_;
    bool flushing_ = false;
    std::vector<char> in_;
    std::vector<char> out_;
};

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(std::string_view pem) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return fail("tls: " + openssl_reason());
    }
    std::shared_ptr<TlsContext> owner(new TlsContext(ctx));
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    if (store != nullptr && bio != nullptr) {
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, cert) == 1) {
                ++added;
            }
            X509_free(cert);
        }
    }
    ERR_clear_error();  // the end of the bundle reads as an error
    BIO_free(bio);
    if (added == 0) {
        X509_STORE_free(store);
        return fail("tls: the root store holds no certificate");
    }
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Our own choice of key exchange on every build, whatever a host's OpenSSL configuration says
    // (one with P-384 first doubles the set-up time): X25519 first, the fastest; P-256 for a node
    // without it.
    if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
        return fail("tls: " + openssl_reason());
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    return owner;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

TlsSessionCache::~TlsSessionCache() {
    SSL_SESSION_free(session_);
}

void TlsSessionCache::put(SSL_SESSION* s) {
    SSL_SESSION_up_ref(s);
    SSL_SESSION* old = nullptr;
    {
        std::lock_guard guard(lock_);
        old = session_;
        session_ = s;
    }
    SSL_SESSION_free(old);
}

SSL_SESSION* TlsSessionCache::get() {
    std::lock_guard guard(lock_);
    if (session_ != nullptr) {
        SSL_SESSION_up_ref(session_);
    }
    return session_;
}

awaitable<Result<std::unique_ptr<Stream>>> tls_connect(std::unique_ptr<Stream> inner,
                                                       std::shared_ptr<TlsContext> ctx,
                                                       TlsParams params) {
    auto ex = co_await asio::this_coro::executor;
    SSL* ssl = SSL_new(ctx->get());
    if (ssl == nullptr) {
        co_return fail("tls: " + openssl_reason());
    }
    BIO* internal = nullptr;
    BIO* net = nullptr;
    if (BIO_new_bio_pair(&internal, kPairSize, &net, kPairSize) != 1) {
        SSL_free(ssl);
        co_return fail("tls: " + openssl_reason());
    }
    SSL_set_bio(ssl, internal, internal);
    SSL_set_connect_state(ssl);
    Stream* raw = inner.get();
    auto stream = std::make_unique<TlsStream>(std::move(inner), ctx, params.sessions, ssl, net, ex);

    asio::error_code addr_ec;
    const auto literal = asio::ip::make_address(params.name, addr_ec);
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
    // Only subjectAltName names a server, as browsers have required since 2017: a certificate with
    // the name in its subject's common name alone is refused.
    X509_VERIFY_PARAM_set_hostflags(
        vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    bool named = false;
    if (params.name.empty()) {
        co_return fail("tls: no server name to verify");
    }
    if (!addr_ec) {
        named = X509_VERIFY_PARAM_set1_ip_asc(vp, literal.to_string().c_str()) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl, params.name.c_str()) == 1 &&
                X509_VERIFY_PARAM_set1_host(vp, params.name.c_str(), params.name.size()) == 1;
    }
    if (!named) {
        co_return fail("tls: bad server name");
    }
    if (!params.alpn.empty()) {
        std::string wire;
        for (const auto& a : params.alpn) {
            wire += static_cast<char>(a.size());
            wire += a;
        }
        if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
            co_return fail("tls: bad alpn");
        }
    }
    SSL_set_min_proto_version(ssl, version_constant(params.min_version == 0 ? 12 : params.min_version));
    if (params.sessions) {
        SSL_set_ex_data(ssl, session_slot_index(), params.sessions.get());
        if (SSL_SESSION* s = params.sessions->get()) {
            SSL_set_session(ssl, s);
            SSL_SESSION_free(s);
        }
    }
    if (params.max_version != 0) {
        SSL_set_max_proto_version(ssl, version_constant(params.max_version));
    }

    Deadline deadline(ex, kHandshakeLimit, *raw);
    auto done = co_await stream->handshake();
    if (!done) {
        if (deadline.expired()) {
            co_return fail("tls: handshake timed out");
        }
        co_return fail(done.error());
    }
    co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace kcore
