#pragma once
// Native tests only: runs tests/bench/servers/kelpa_servers.py with one scenario for the lifetime of
// the object. Ports are picked by the system; the constructor waits until every server listens, and
// the destructor always stops the process (which also ends by itself when its parent goes away).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "net/http.h"
#include "support.h"

extern char** environ;

// A loopback port nobody listens on.
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class BenchServers {
public:
    explicit BenchServers(const Json& scenario) {
        const Path scenario_file = dir_.path() / "scenario.json";
        write_text(scenario_file, dump_json(scenario));
        state_ = dir_.path() / "state";
        const std::string script = std::string(KELPA_TEST_SOURCE_DIR) + "/bench/servers/kelpa_servers.py";
        std::vector<std::string> args = {"python3", script, path_to_utf8(scenario_file),
                                         path_to_utf8(state_)};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            error_ = "cannot start python3";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto text = read_whole_file(state_ / "ready.json"); text) {
                if (auto doc = parse_json(*text); doc && doc->is_object()) {
                    ready_ = std::move(*doc);
                    return;
                }
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "the bench servers ended before they were ready";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "the bench servers did not become ready";
    }
    BenchServers(const BenchServers&) = delete;
    BenchServers& operator=(const BenchServers&) = delete;
    ~BenchServers() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }

    // Empty when the servers run; otherwise why they do not.
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint16_t port(const std::string& name) const {
        return static_cast<std::uint16_t>(ready_["ports"].value(name, 0));
    }
    [[nodiscard]] std::string ca_pem() const {
        return read_text(path_from_utf8(ready_["ca"].get<std::string>()));
    }
    [[nodiscard]] std::string pki_file(const std::string& relative) const {
        return read_text(state_ / "pki" / relative);
    }
    // Every request the servers saw so far, in arrival order.
    [[nodiscard]] std::vector<Json> requests() const {
        std::vector<Json> out;
        auto text = read_whole_file(state_ / "requests.jsonl");
        if (!text) {
            return out;
        }
        std::size_t start = 0;
        while (start < text->size()) {
            auto end = text->find('\n', start);
            if (end == std::string::npos) {
                end = text->size();
            }
            if (auto doc = parse_json(std::string_view(*text).substr(start, end - start))) {
                out.push_back(std::move(*doc));
            }
            start = end + 1;
        }
        return out;
    }
    [[nodiscard]] std::vector<Json> requests_to(const std::string& server) const {
        std::vector<Json> out;
        for (auto& r : requests()) {
            if (r["server"] == server) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    TempDir dir_;
    Path state_;
    pid_t pid_ = -1;
    Json ready_ = Json::object();
    std::string error_;
};

// The fixture of the live tests: the bench servers of the suite's scenario for each test, their CA
// trusted by the HTTP client while it runs. A suite's own SetUp calls this one first and stops on
// its failure (HasFatalFailure); its TearDown calls this one last.
class LiveServers : public ::testing::Test {
protected:
    [[nodiscard]] virtual Json servers_scenario() const = 0;

    void SetUp() override {
        ASSERT_TRUE(http_global_init());
        servers_ = std::make_unique<BenchServers>(servers_scenario());
        ASSERT_EQ(servers_->error(), "");
        http_trust_extra_pem_for_tests(servers_->ca_pem());
    }
    void TearDown() override { http_trust_extra_pem_for_tests(""); }

    // An address on one of the servers, by its name in the scenario.
    [[nodiscard]] std::string server_url(const std::string& scheme,
                                         const std::string& server,
                                         const std::string& path,
                                         const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(servers_->port(server)) + path;
    }

    std::unique_ptr<BenchServers> servers_;
};

// The request's header lines as "Name: value", in arrival order.
inline std::vector<std::string> header_lines(const Json& request) {
    std::vector<std::string> out;
    for (const auto& h : request["headers"]) {
        out.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
    }
    return out;
}
