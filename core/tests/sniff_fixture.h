#pragma once
// First bytes of real client protocols for the sniffing tests: a ClientHello as OpenSSL's client
// writes it (with every extension a current client sends), and a hand-built one whose lengths a
// test can put out of step.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace ktest {

// The first flight of an OpenSSL client; no server name when `sni` is empty.
inline std::string openssl_client_hello(const std::string& sni) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    std::string out;
    if (ssl != nullptr) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* wire = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, wire);  // the session owns both from here
        if (!sni.empty()) {
            SSL_set_tlsext_host_name(ssl, sni.c_str());
        }
        (void)SSL_connect(ssl);  // wants the server's answer, after writing the ClientHello
        char* data = nullptr;
        const long n = BIO_get_mem_data(wire, &data);
        if (n > 0) {
            out.assign(data, static_cast<std::size_t>(n));
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    EXPECT_GT(out.size(), 100u) << "OpenSSL wrote no ClientHello";
    return out;
}

// A minimal ClientHello in one record, with the server name `sni` (an entry of `name_type`), and
// each length field off by its `*_skew`.
struct HelloSpec {
    std::string sni = "a.example";
    std::uint8_t name_type = 0;
    std::uint8_t handshake_type = 1;
    std::size_t session_id = 0;
    int record_skew = 0;
    int handshake_skew = 0;
    int extensions_skew = 0;
    int name_list_skew = 0;
};

inline std::string built_client_hello(const HelloSpec& h) {
    // Built by appending: GCC 12 misreads "literal" + string chains at -O3 (bug 105329).
    const auto be = [](std::size_t v, int bytes) {
        std::string s;
        for (int i = bytes - 1; i >= 0; --i) {
            s += static_cast<char>((v >> (8 * i)) & 0xff);
        }
        return s;
    };
    const auto skewed = [](std::size_t n, int skew) {
        return static_cast<std::size_t>(static_cast<int>(n) + skew);
    };
    std::string entry = be(h.name_type, 1);
    entry.append(be(h.sni.size(), 2)).append(h.sni);
    std::string names = be(skewed(entry.size(), h.name_list_skew), 2);
    names.append(entry);
    std::string extensions = be(0x000a, 2);  // supported groups: x25519
    extensions.append(be(4, 2)).append(be(2, 2)).append(be(0x001d, 2));
    extensions.append(be(0, 2)).append(be(names.size(), 2)).append(names);
    std::string body = be(0x0303, 2);
    body.append(32, '\x5a').append(be(h.session_id, 1)).append(h.session_id, '\x11');
    body.append(be(2, 2)).append(be(0x1301, 2)).append(be(1, 1)).append(be(0, 1));
    body.append(be(skewed(extensions.size(), h.extensions_skew), 2)).append(extensions);
    std::string handshake = be(h.handshake_type, 1);
    handshake.append(be(skewed(body.size(), h.handshake_skew), 3)).append(body);
    std::string record("\x16\x03\x01");
    record.append(be(skewed(handshake.size(), h.record_skew), 2)).append(handshake);
    return record;
}

}  // namespace ktest
