// The TLS client against an OpenSSL server in the test itself, so the test decides what the server
// offers and how it cuts its records: the key exchange the client picks, and reads that gather every
// record already received without losing the data before the peer's close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "net.h"
#include "tls.h"

namespace {

using asio::ip::tcp;

constexpr const char* kName = "node.test";

// A self-signed P-256 certificate for kName, its key, and the PEM the client trusts.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pem;
    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* n = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kName), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, n);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:node.test");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert);
        char* data = nullptr;
        const long len = BIO_get_mem_data(b, &data);
        pem.assign(data, static_cast<std::size_t>(len));
        BIO_free(b);
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

const Identity& identity() {
    static const Identity id;
    return id;
}

// One TLS connection served on a thread of its own: `groups` is what the server accepts, `script`
// what it does once the handshake is done. The negotiated group's NID is kept for the test.
class TlsServer {
public:
    TlsServer(const char* groups, std::function<void(SSL*)> script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, identity().cert);
        SSL_CTX_use_PrivateKey(ctx_, identity().key);
        EXPECT_EQ(SSL_CTX_set1_groups_list(ctx_, groups), 1);
        thread_ = std::thread([this, script = std::move(script)] {
            asio::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec) {
                return;
            }
            SSL* ssl = SSL_new(ctx_);
            BIO* bio = BIO_new_socket(static_cast<int>(s.native_handle()), BIO_NOCLOSE);
            SSL_set_bio(ssl, bio, bio);
            if (SSL_accept(ssl) == 1) {
                group_ = SSL_get_negotiated_group(ssl);
                script(ssl);
            }
            SSL_free(ssl);
        });
    }
    ~TlsServer() {
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Valid once the client has seen the handshake end.
    [[nodiscard]] int group() const { return group_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    int group_ = 0;
};

// Connects through the core's TLS client and runs `body` on the stream.
void with_client(std::uint16_t port,
                 const std::function<kcore::awaitable<void>(kcore::Stream&)>& body,
                 std::string* failure = nullptr) {
    asio::io_context io;
    auto ctx = kcore::TlsContext::create(identity().pem);
    ASSERT_TRUE(ctx.has_value());
    bool ran = false;
    asio::co_spawn(
        io,
        [&]() -> kcore::awaitable<void> {
            tcp::socket s(io);
            auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                 kcore::nothrow_awaitable);
            if (ec) {
                co_return;
            }
            kcore::TlsParams params;
            params.name = kName;
            auto stream =
                co_await kcore::tls_connect(std::make_unique<kcore::TcpStream>(std::move(s)), *ctx, params);
            if (!stream) {
                if (failure != nullptr) {
                    *failure = stream.error().full();
                }
                co_return;
            }
            co_await body(**stream);
            ran = true;
        },
        asio::detached);
    io.run();
    if (failure == nullptr) {
        EXPECT_TRUE(ran);
    }
}

// Reads until the end of the stream with buffers of `chunk` bytes; the sizes of the reads go to
// `sizes` when given.
kcore::awaitable<std::string> read_to_end(kcore::Stream& s,
                                          std::size_t chunk,
                                          asio::error_code& end,
                                          std::vector<std::size_t>* sizes = nullptr) {
    std::string got;
    std::vector<char> buf(chunk);
    for (;;) {
        const std::size_t n = co_await s.read_some(asio::buffer(buf), end);
        if (end) {
            co_return got;
        }
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, chunk);
        got.append(buf.data(), n);
        if (sizes != nullptr) {
            sizes->push_back(n);
        }
    }
}

TEST(Tls, KeyExchangeIsOursWhateverTheHostConfigurationSays) {
    // The server's own order is ignored for the client's key share; what it accepts decides
    // whether the client's first choice is taken or a second one asked for.
    const struct {
        const char* server_groups;
        int want;  // 0: no handshake
    } cases[] = {
        {"P-384:P-521:P-256:X25519", NID_X25519},
        {"X25519", NID_X25519},
        {"P-256", NID_X9_62_prime256v1},  // a retry with the second choice
        {"P-384:P-521", 0},               // nothing in common
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_groups);
        TlsServer server(c.server_groups, [](SSL* ssl) {
            SSL_write(ssl, "ok", 2);
            SSL_shutdown(ssl);
        });
        std::string failure;
        bool read = false;
        with_client(
            server.port(),
            [&](kcore::Stream& s) -> kcore::awaitable<void> {
                asio::error_code end;
                EXPECT_EQ(co_await read_to_end(s, 64, end), "ok");
                read = true;
            },
            &failure);
        EXPECT_EQ(read, c.want != 0) << failure;
        if (c.want != 0) {
            EXPECT_EQ(server.group(), c.want);
        } else {
            EXPECT_NE(failure.find("tls: handshake failed"), std::string::npos) << failure;
        }
    }
}

TEST(Tls, ReadGathersTheRecordsAlreadyReceived) {
    // 32 records of 1 KiB are all in the client's socket before it reads: one read hands them over.
    constexpr int kRecords = 32;
    std::atomic<bool> sent{false};
    TlsServer server("X25519", [&](SSL* ssl) {
        const std::string record(1024, 'r');
        for (int i = 0; i < kRecords; ++i) {
            SSL_write(ssl, record.data(), static_cast<int>(record.size()));
        }
        sent = true;
        SSL_shutdown(ssl);
    });
    with_client(server.port(), [&](kcore::Stream& s) -> kcore::awaitable<void> {
        while (!sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last segment reaches us
        std::vector<std::size_t> sizes;
        asio::error_code end;
        const std::string got = co_await read_to_end(s, 64 * 1024, end, &sizes);
        EXPECT_EQ(got, std::string(kRecords * 1024, 'r'));
        EXPECT_EQ(sizes.empty() ? 0 : sizes[0], static_cast<std::size_t>(kRecords * 1024));
        EXPECT_EQ(end, asio::error::eof);
    });
}

TEST(Tls, EveryByteArrivesInOrderWhateverTheRecordAndBufferSizes) {
    // Records of random sizes, the last one right before the server's close: reads of 1 byte, of
    // less than a record and of many records give the same bytes, then the end.
    std::mt19937 rng(7);
    std::string data(1 << 20, '\0');
    for (auto& ch : data) {
        ch = static_cast<char>(rng());
    }
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        const std::size_t total = chunk == 1 ? 64 * 1024 : data.size();
        TlsServer server("X25519", [&](SSL* ssl) {
            std::mt19937 sizes(11);
            for (std::size_t at = 0; at < total;) {
                const std::size_t n = std::min<std::size_t>(1 + sizes() % 16384, total - at);
                ASSERT_EQ(SSL_write(ssl, data.data() + at, static_cast<int>(n)), static_cast<int>(n));
                at += n;
            }
            SSL_shutdown(ssl);
        });
        with_client(server.port(), [&](kcore::Stream& s) -> kcore::awaitable<void> {
            asio::error_code end;
            const std::string got = co_await read_to_end(s, chunk, end);
            EXPECT_EQ(got.size(), total);
            EXPECT_TRUE(got == data.substr(0, total));
            EXPECT_EQ(end, asio::error::eof);
        });
    }
}

}  // namespace
