// The core's TLS client against a loopback server whose certificates are made here: which names a
// certificate must carry, and where, for the handshake to pass.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifndef _WIN32
#include <csignal>
#endif

#include "tls.h"

namespace {

using kcore::tcp;

// Makes a CA and leaf certificates in memory, serves one leaf at a time on a loopback port, and
// checks whether the core's client accepts it for the name it asked for. The CA reaches the client
// as PEM text, its only link to the certificates made here; the leaf reaches it over the wire from
// the server's own thread. The client's result lands in a variable that the test reads once the
// io_context has run dry. A server's destructor waits for its thread, which waits for a
// connection, so a server needs a client to finish.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// X509_add_ext stores a copy, so the extension made here is also freed here. A value that OpenSSL
// cannot parse fails the test, but the assertion returns from this helper alone: make_cert goes on
// without the extension.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn` in its subject, with `san` ("DNS:x,IP:y") as subjectAltName
// unless empty; signed by `issuer` (itself when null).
Cert make_cert(EVP_PKEY* key,
               const std::string& cn,
               const std::string& san,
               X509* issuer,
               EVP_PKEY* issuer_key) {
    // The leaves share one issuer, so each certificate gets its own serial number. The counter has
    // no lock; certificates are made on the test's thread only.
    static long serial = 1;
    Cert cert(X509_new());
    // The field holds the version minus one: 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    // A self-signed certificate takes its own subject as issuer name, so the subject has to be
    // filled in before this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    }
    if (!san.empty()) {
        add_extension(cert.get(), signer, NID_subject_alt_name, san.c_str());
    }
    // The signature covers the names, dates and extensions, so signing comes last. X509_sign
    // returns the signature's size, or 0 when it fails.
    EXPECT_GT(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Serves one TLS handshake on 127.0.0.1 with `cert`, then closes.
class OneHandshakeServer {
public:
    // Port 0 lets the system choose a free port. The acceptor listens as soon as it is
    // constructed, so port() works at once and a client that connects before the thread reaches
    // accept waits in the backlog.
    OneHandshakeServer(X509* cert, EVP_PKEY* key)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        thread_ = std::thread([this] {
            tcp::socket s(io_);
            asio::error_code ec;
            acceptor_.accept(s, ec);
            if (ec) {
                return;
            }
            SSL* ssl = SSL_new(ctx_);
            // SSL_set_fd does not take over the descriptor: SSL_free leaves it open and the socket
            // `s` closes it when the thread ends.
            SSL_set_fd(ssl, static_cast<int>(s.native_handle()));
            if (SSL_accept(ssl) == 1) {
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        });
    }
    OneHandshakeServer(const OneHandshakeServer&) = delete;
    OneHandshakeServer& operator=(const OneHandshakeServer&) = delete;
    ~OneHandshakeServer() {
        // The thread uses ctx_, so it must have ended before the context is freed.
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
};

// The coroutine outlives the call that creates it, so it takes its arguments by value; `out` is a
// reference and must stay alive until io.run() returns.
kcore::awaitable<void> handshake(std::uint16_t port,
                                 std::shared_ptr<kcore::TlsContext> ctx,
                                 std::string name,
                                 Result<std::unique_ptr<kcore::Stream>>& out) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         kcore::nothrow_awaitable);
    if (ec) {
        out = fail("connect: " + ec.message());
        co_return;
    }
    kcore::TlsParams params;
    params.name = std::move(name);
    out = co_await kcore::tls_connect(std::make_unique<kcore::TcpStream>(std::move(s)), std::move(ctx),
                                      std::move(params));
}

}  // namespace

// A name counts only where subjectAltName gives it: a certificate naming the node in its subject's
// common name alone is refused, as browsers have done since 2017.
TEST(CoreTls, TheNodesNameMustBeInSubjectAltName) {
#ifndef _WIN32
    // The test server writes to its socket plainly; a client that hangs up must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Key ca_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ca_key && leaf_key);
    Cert ca = make_cert(ca_key.get(), "Kelpa Test CA", "", nullptr, nullptr);
    auto ctx = kcore::TlsContext::create(pem_of(ca.get()));
    ASSERT_TRUE(ctx) << ctx.error().full();

    struct Case {
        const char* what;
        const char* cn;
        const char* san;
        const char* name;
        bool accepted;
    } cases[] = {
        {"name in subjectAltName", "node.test", "DNS:node.test", "node.test", true},
        {"name in subjectAltName, other CN", "someone.else", "DNS:node.test", "node.test", true},
        {"wildcard in subjectAltName", "x", "DNS:*.nodes.test", "east.nodes.test", true},
        {"address in subjectAltName", "x", "IP:127.0.0.1", "127.0.0.1", true},
        {"name in CN only, no subjectAltName", "node.test", "", "node.test", false},
        {"name in CN, subjectAltName names another", "node.test", "DNS:other.test", "node.test", false},
        {"name in CN, subjectAltName holds only an address", "node.test", "IP:127.0.0.1", "node.test", false},
        {"address in CN only", "127.0.0.1", "", "127.0.0.1", false},
        {"name in neither", "other.test", "DNS:other.test", "node.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cert leaf = make_cert(leaf_key.get(), c.cn, c.san, ca.get(), ca_key.get());
        OneHandshakeServer server(leaf.get(), leaf_key.get());
        asio::io_context io;
        // Declared after `io`, so a stream held here is destroyed before its io_context. The
        // starting error lacks the text looked for below, so a handshake that never ran cannot
        // pass as a refusal.
        Result<std::unique_ptr<kcore::Stream>> got = fail("not run");
        asio::co_spawn(io, handshake(server.port(), *ctx, c.name, got), asio::detached);
        io.run();
        if (c.accepted) {
            EXPECT_TRUE(got) << got.error().full();
        } else {
            ASSERT_FALSE(got);
            // A refused connection or another TLS error would also leave `got` empty; the text
            // ties the failure to certificate verification.
            EXPECT_NE(got.error().full().find("certificate verify failed"), std::string::npos)
                << got.error().full();
        }
    }
}
