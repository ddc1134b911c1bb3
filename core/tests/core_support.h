#pragma once
// Shared pieces of the core's tests: temporary folders with geo data, the client's document, a
// blocking SOCKS5 client and small local servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "geo_fixture.h"

namespace ktest {

using asio::ip::tcp;

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> n{0};
        path_ = std::filesystem::temp_directory_path() /
                ("kcore-test-" +
                 std::to_string(static_cast<long long>(
                     std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000)) +
                 "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(n++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A folder with geosite.dat and geoip.dat holding every code the client's document names.
inline void write_client_geo(const std::filesystem::path& dir) {
    write_file(dir / "geosite.dat", geofix::geosite(geofix::client_sites()));
    write_file(dir / "geoip.dat", geofix::geoip(geofix::client_countries()));
}

inline std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The client's document as a JSON value, with its asset folder and probe port filled in.
inline Json client_document(const std::filesystem::path& asset_dir, std::uint16_t probe_port) {
    std::string text =
        read_file(std::filesystem::path(KELPA_CORE_TEST_DIR) / "fixtures" / "client_document.json");
    Json asset = path_to_utf8(asset_dir);
    std::string quoted = asset.dump();
    text = replace_all(text, "\"@ASSET_DIR@\"", quoted);
    text = replace_all(text, "@PROBE_PORT@", std::to_string(probe_port));
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().full());
    return parsed ? *parsed : Json();
}

// Sends one request through the core's channel and returns the reply as JSON.
Json core_call(const std::string& request);
Json core_run(const std::string& document);
Json core_stop();

// A blocking SOCKS5 client.
struct SocksResult {
    std::uint8_t method = 0xFF;  // the server's choice of method
    std::optional<std::uint8_t> auth_status;
    std::optional<std::uint8_t> reply;
};

class SocksClient {
public:
    explicit SocksClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // Greets and, when the server picks it, logs in; then asks to CONNECT. Returns what came back.
    SocksResult connect(const std::string& user,
                        const std::string& pass,
                        std::uint8_t atyp,
                        const std::string& addr,
                        std::uint16_t port,
                        std::uint8_t command = 1,
                        const std::string& methods = "\x02") {
        SocksResult r;
        asio::error_code ec;
        // Built by appending: GCC 12 misreads "literal" + string chains at -O3 (bug 105329).
        std::string hello(1, '\x05');
        hello += static_cast<char>(methods.size());
        hello += methods;
        asio::write(socket_, asio::buffer(hello), ec);
        char m[2];
        if (asio::read(socket_, asio::buffer(m), ec) != 2) {
            return r;
        }
        r.method = static_cast<std::uint8_t>(m[1]);
        if (r.method == 0xFF) {
            return r;
        }
        if (r.method == 2) {
            std::string login(1, '\x01');
            login += static_cast<char>(user.size());
            login += user;
            login += static_cast<char>(pass.size());
            login += pass;
            asio::write(socket_, asio::buffer(login), ec);
            char st[2];
            if (asio::read(socket_, asio::buffer(st), ec) != 2) {
                return r;
            }
            r.auth_status = static_cast<std::uint8_t>(st[1]);
            if (st[1] != 0) {
                return r;
            }
        }
        std::string req(1, '\x05');
        req += static_cast<char>(command);
        req += '\0';
        req += static_cast<char>(atyp);
        if (atyp == 3) {
            req += static_cast<char>(addr.size());
        }
        req += addr;
        req += static_cast<char>(port >> 8);
        req += static_cast<char>(port & 0xFF);
        asio::write(socket_, asio::buffer(req), ec);
        char head[4];
        if (asio::read(socket_, asio::buffer(head), ec) != 4) {
            return r;
        }
        r.reply = static_cast<std::uint8_t>(head[1]);
        const std::size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
        std::vector<char> skip(rest);
        asio::read(socket_, asio::buffer(skip), ec);
        return r;
    }
    tcp::socket& socket() { return socket_; }
    // Reads until the peer closes (or `limit` bytes); the error says how it ended.
    std::string read_all(asio::error_code& ec, std::size_t limit = SIZE_MAX) {
        std::string out;
        std::vector<char> buf(65536);
        while (out.size() < limit) {
            const std::size_t n =
                socket_.read_some(asio::buffer(buf.data(), std::min(buf.size(), limit - out.size())), ec);
            out.append(buf.data(), n);
            if (ec) {
                break;
            }
        }
        return out;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

// Joins texts by appending; GCC 12 misreads "literal" + string chains at -O3 (bug 105329).
template <typename... T>
std::string cat(const T&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

inline std::string ipv4_bytes(const char* text) {
    auto b = asio::ip::make_address_v4(text).to_bytes();
    return std::string(b.begin(), b.end());
}

// Sends back everything the peer sends until it half-closes, then ends this side too.
inline void echo_until_end(tcp::socket& s) {
    std::vector<char> buf(65536);
    asio::error_code e;
    while (!e) {
        const std::size_t n = s.read_some(asio::buffer(buf), e);
        if (!e) {
            asio::write(s, asio::buffer(buf.data(), n), e);
        }
    }
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

// A TCP server on 127.0.0.1 that hands each client to `serve` on a thread of its own; the
// destructor ends the accept loop and waits for every client.
class LoopbackTcpServer {
public:
    explicit LoopbackTcpServer(std::function<void(tcp::socket&)> serve)
        : serve_(std::move(serve)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
    }
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;
    ~LoopbackTcpServer() {
        stop_ = true;
        asio::error_code ec;
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        thread_.join();
        for (auto& t : clients_) {
            t.join();
        }
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_.load(); }

private:
    void run() {
        while (!stop_) {
            asio::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec || stop_) {
                return;
            }
            ++accepted_;
            clients_.emplace_back([this, s = std::move(s)]() mutable { serve_(s); });
        }
    }

    std::function<void(tcp::socket&)> serve_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> clients_;
};

// A TCP server on 127.0.0.1 that echoes everything it gets, until each client half-closes.
class EchoServer : public LoopbackTcpServer {
public:
    EchoServer() : LoopbackTcpServer(&echo_until_end) {}
};

// A UDP server on 127.0.0.1 that sends every datagram back to where it came from, and remembers
// the ports it came from.
class UdpEchoServer {
public:
    UdpEchoServer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = socket_.local_endpoint().port();
        thread_ = std::thread([this] {
            std::vector<char> buf(65536);
            for (;;) {
                asio::ip::udp::endpoint from;
                asio::error_code ec;
                const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
                if (stop_) {
                    return;
                }
                if (ec) {
                    continue;  // an ICMP error of an earlier answer
                }
                {
                    std::lock_guard g(lock_);
                    peers_.push_back(from.port());
                }
                socket_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
            }
        });
    }
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;
    ~UdpEchoServer() {
        stop_ = true;
        asio::error_code ec;
        asio::ip::udp::socket poke(io_);
        poke.open(asio::ip::udp::v4(), ec);
        poke.send_to(asio::buffer("x", 1),
                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_), 0, ec);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The source port of every datagram so far.
    [[nodiscard]] std::vector<std::uint16_t> peers() {
        std::lock_guard g(lock_);
        return peers_;
    }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<std::uint16_t> peers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A UDP and TCP DNS server on 127.0.0.1 that answers A queries from a table and counts queries.
class FakeDns {
public:
    explicit FakeDns(std::map<std::string, std::string> table);
    ~FakeDns();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int queries() const { return queries_.load(); }

private:
    std::string answer(const std::string& query);
    asio::io_context io_;
    asio::ip::udp::socket udp_;
    tcp::acceptor tcp_;
    std::uint16_t port_ = 0;
    std::map<std::string, std::string> table_;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread udp_thread_;
    std::thread tcp_thread_;
};

// Sends `data` through an established SOCKS connection to an echo server and reads it all back.
inline std::string echo_round_trip(SocksClient& c, const std::string& data) {
    std::string got;
    std::thread writer([&] {
        asio::error_code ec;
        asio::write(c.socket(), asio::buffer(data), ec);
        c.socket().shutdown(tcp::socket::shutdown_send, ec);
    });
    asio::error_code ec;
    got = c.read_all(ec);
    writer.join();
    return got;
}

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& ch : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return s;
}

#if defined(__linux__)
// The process's open file descriptors, to show that a stop left none of its sockets behind.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}
#endif

}  // namespace ktest
