// The manifest check and the download against local https servers (native tree): status and body
// errors, redirects that may not leave https, size limits at their edges and the SHA-256 check.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/text.h"
#include "bench_servers.h"
#include "net/http.h"
#include "net/updater.h"

namespace {

// Hashes with OpenSSL directly but prints through updater_hex_digest, so the expected digests have
// the lower-case form the updater itself produces; the HexDigest test checks that printing
// separately.
std::string sha256_hex(const std::string& bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
    return updater_hex_digest(digest);
}

// The header lines the client chose, without those curl adds itself.
std::vector<std::string> own_header_lines(const Json& request) {
    // Host is dropped by prefix because its port varies, Accept by its full value, so a different
    // Accept line would still show up in a comparison.
    std::vector<std::string> out;
    for (auto& line : header_lines(request)) {
        if (!line.starts_with("Host: ") && line != "Accept: */*") {
            out.push_back(line);
        }
    }
    return out;
}

// The location may be a path on the same server, or a full address in which {port:name} stands for
// a port that is not known when the scenario is built.
Json redirect(const std::string& location) {
    return {{"status", 302}, {"headers", Json::array({Json::array({"Location", location})})}};
}

Json scenario() {
    // The version is above the running 5.0.1, and the digest is in upper case so that the test can
    // see it arrive as "ab".
    const std::string newer =
        R"({"tunVersion":"5.2.0","tunSetup":"Kelpa-TUN-Setup.exe","tunSetupSha256":"AB"})";
    // The body limit is 10485760 bytes: /exact/ is padded to just that size and /big/ is one byte
    // longer. /files/cut announces 5000 bytes but has a body of four.
    Json routes = {
        {"/ok/latest-win.json", {{"body", newer}}},
        {"/hop/latest-win.json", redirect("https://127.0.0.1:{port:upd}/ok/latest-win.json")},
        {"/down/latest-win.json", redirect("http://127.0.0.1:{port:plain}/ok/latest-win.json")},
        {"/broken/latest-win.json", {{"status", 500}, {"body", newer}}},
        {"/big/latest-win.json", {{"repeat", {" ", 10485761}}}},
        {"/exact/latest-win.json", {{"body", R"({"tunVersion":"5.0.1"})"}, {"pad_to", 10485760}}},
        {"/binary/latest-win.json", {{"body_b64", "/w=="}}},
        {"/text/latest-win.json", {{"body", "<html>"}}},
        {"/files/cut", {{"body", "xxxx"}, {"content_length", "5000"}}},
        {"/files/hop", redirect("/files/2000")},
        {"/files/down", redirect("http://127.0.0.1:{port:plain}/files/2000")},
    };
    // With limits of 1000 and 2000, these sizes are both edges and the first size outside each.
    for (int n : {999, 1000, 2000, 2001}) {
        routes["/files/" + std::to_string(n)] = {{"repeat", {"x", n}}};
    }
    // The plain server holds good answers for both downgrading redirects. A client that followed
    // one would succeed and appear in this server's request log, which the tests require to be
    // empty.
    Json plain = {{"/ok/latest-win.json", {{"body", newer}}}, {"/files/2000", {{"repeat", {"x", 2000}}}}};
    return Json{
        {"servers",
         {{{"name", "upd"}, {"kind", "https"}, {"cert", {{"ips", {"127.0.0.1"}}}}, {"routes", routes}},
          {{"name", "plain"}, {"kind", "http"}, {"routes", plain}}}}};
}

class UpdaterLive : public LiveServers {
protected:
    Json servers_scenario() const override { return scenario(); }

    std::string url(const std::string& path) const { return server_url("https", "upd", path); }
    // The trailing slash matters: the manifest's name is appended to this address, so "ok" leads
    // to a request for /ok/latest-win.json.
    std::string base(const std::string& folder) const { return url("/" + folder + "/"); }
};

}  // namespace

TEST_F(UpdaterLive, ManifestRequestAndItsFailures) {
    auto ok = check_update_at(base("ok"));
    ASSERT_TRUE(ok) << ok.error().full();
    // The relative setup name is joined to the base address, and the final true marks a file that
    // came from tunSetup.
    EXPECT_EQ(*ok, (UpdateInfo{"5.2.0", base("ok") + "Kelpa-TUN-Setup.exe", "ab", true}));
    auto requests = servers_->requests_to("upd");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/ok/latest-win.json");
    EXPECT_EQ(own_header_lines(requests[0]),
              (std::vector<std::string>{"User-Agent: kelpx/win5.0.1", "Cache-Control: no-cache"}));

    auto hop = check_update_at(base("hop"));
    ASSERT_TRUE(hop) << hop.error().full();
    // File names are resolved against the address the caller gave, not the one redirected to: the
    // manifest came from /ok/, yet the file is expected under /hop/.
    EXPECT_EQ((*hop)->url, base("hop") + "Kelpa-TUN-Setup.exe");
    auto exact = check_update_at(base("exact"));
    ASSERT_TRUE(exact) << exact.error().full();
    // A manifest offering the running version is a success without an update, so the result holds
    // nullopt and no error.
    EXPECT_EQ(*exact, std::nullopt);

    struct Case {
        const char* folder;
        const char* error;
    } cases[] = {
        {"down", "检查更新失败：refused an address that is not https"},
        {"broken", "检查更新失败：HTTP status 500"},
        {"missing", "检查更新失败：HTTP status 404"},
        {"big", "读取更新清单失败: HTTP body larger than 10485760 bytes"},
        {"binary", "读取更新清单失败: not UTF-8 text"},
    };
    for (const auto& c : cases) {
        auto got = check_update_at(base(c.folder));
        ASSERT_FALSE(got) << c.folder;
        EXPECT_EQ(got.error().full(), c.error) << c.folder;
    }
    auto text = check_update_at(base("text"));
    ASSERT_FALSE(text);
    // Only the outermost text is compared, which leaves the JSON parser's own wording free to
    // change.
    EXPECT_EQ(text.error().outermost(), "更新清单不是 JSON");
    // The downgrading hop was never asked.
    EXPECT_TRUE(servers_->requests_to("plain").empty());
    // An http base is refused before any request goes out, although this server would answer that
    // path with a newer version.
    EXPECT_FALSE(check_update_at("http://127.0.0.1:" + std::to_string(servers_->port("plain")) + "/ok/"));
    EXPECT_TRUE(servers_->requests_to("plain").empty());
}

TEST_F(UpdaterLive, DownloadLimitsDigestAndWhatStaysOnDisk) {
    TempDir dir;
    const Path target = dir.path() / "Kelpa-TUN.exe.new";
    const UpdateSizeLimits limits{1000, 2000};
    const std::string x2000(2000, 'x');
    // The rows with a wrong size carry the right digest, so only the size check can refuse them.
    // The cut transfer is reported as a read error, not as too small or too large, and its four
    // bytes stay on disk.
    struct Case {
        const char* path;
        std::string sha256;
        const char* error;  // empty: success
        const char* left;   // the target's content afterwards, or "<missing>"
    } cases[] = {
        {"/files/2000", ascii_uppercase(sha256_hex(x2000)), "", "x"},
        {"/files/1000", sha256_hex(std::string(1000, 'x')), "", "x"},
        {"/files/hop", sha256_hex(x2000), "", "x"},
        {"/files/2001", sha256_hex(std::string(2001, 'x')), "更新文件过大", "<missing>"},
        {"/files/999", sha256_hex(std::string(999, 'x')), "下载的文件太小", "<missing>"},
        {"/files/2000", "", "更新文件校验失败", "<missing>"},
        {"/files/2000", sha256_hex(x2000 + "x"), "更新文件校验失败", "<missing>"},
        {"/files/none", sha256_hex(x2000), "下载失败：HTTP status 404", "<missing>"},
        {"/files/down", sha256_hex(x2000), "下载失败：refused an address that is not https", "<missing>"},
        {"/files/cut", sha256_hex(x2000), "读取更新文件失败", "xxxx"},
    };
    for (const auto& c : cases) {
        // An earlier download is always deleted first.
        write_text(target, "earlier");
        const UpdateInfo info{"5.2", url(c.path), ascii_lowercase(c.sha256), false};
        auto got = download_update_to(info, target, limits);
        // Read while got is still alive, so on success the file has to be readable while it is
        // held.
        const std::string left = read_text(target);
        if (*c.error) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().outermost(), c.error) << c.path;
            EXPECT_EQ(left, c.left) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path << ": " << got.error().full();
            EXPECT_EQ(got->path(), target);
            EXPECT_TRUE(got->is_held());
            // For successes the table's "x" is only a marker: the content must be nothing but x
            // and at least 1000 long, which also proves that "earlier" is gone.
            EXPECT_TRUE(left.find_first_not_of('x') == std::string::npos && left.size() >= 1000) << c.path;
        }
    }
    // Unlike the manifest request, downloads send no Cache-Control line; this covers failed and
    // redirected requests too.
    for (const auto& r : servers_->requests_to("upd")) {
        EXPECT_EQ(own_header_lines(r), std::vector<std::string>{"User-Agent: kelpx/win5.0.1"});
    }
    EXPECT_TRUE(servers_->requests_to("plain").empty());
}
