#include "net/updater.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "base/builtin.h"
#include "base/json.h"
#include "base/text.h"
#include "base/texts.h"
#include "base/version.h"
#include "net/http.h"

namespace {

constexpr std::chrono::milliseconds kManifestTimeLimit{20000};
constexpr std::chrono::milliseconds kDownloadTimeLimit{120000};
constexpr int kUpdateRedirects = 5;
constexpr std::size_t kReadUnit = 65536;

// One SHA-256 computation of OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() { EVP_MD_CTX_free(ctx_); }

    void update(std::string_view bytes) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
    }
    // The lower-case hexadecimal digest, or nothing when OpenSSL failed on the way.
    [[nodiscard]] std::optional<std::string> finish() {
        std::array<std::uint8_t, 32> digest{};
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
            return std::nullopt;
        }
        return updater_hex_digest(digest);
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

std::string manifest_text(const Json& doc, const char* key) {
    if (!doc.is_object()) {
        return {};
    }
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) {
        return {};
    }
    return trimmed(it->get<std::string>());
}

// Reads the held file through its own handle: what can still be started is what is checked here.
Result<> check_held_file(UpdateFile& held, std::uint64_t expected_size, const std::string& expected_digest) {
    Sha256 sha;
    std::vector<char> buffer(kReadUnit);
    std::uint64_t total = 0;
    while (true) {
        auto n = held.read(buffer);
        if (!n) {
            return fail(std::move(n.error()));
        }
        if (*n == 0) {
            break;
        }
        total += *n;
        sha.update(std::string_view(buffer.data(), *n));
    }
    if (total != expected_size || sha.finish() != expected_digest) {
        return fail("the file changed after it was written");
    }
    return {};
}

Slot<UpdateEvent> g_slot;
std::mutex g_running_mutex;
bool g_running = false;

}  // namespace

// ---- Versions and the manifest

std::int32_t version_component(std::string_view piece) {
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
        ++digits;
    }
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
    if (digits == 0 || ec != std::errc() || end != piece.data() + digits) {
        return 0;
    }
    return value;
}

std::vector<std::int32_t> version_numbers(std::string_view text) {
    text = trim_unicode(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
        text.remove_prefix(1);
    }
    std::vector<std::int32_t> numbers;
    while (true) {
        const auto dot = text.find('.');
        numbers.push_back(version_component(text.substr(0, dot)));
        if (dot == std::string_view::npos) {
            return numbers;
        }
        text.remove_prefix(dot + 1);
    }
}

bool version_is_newer(std::string_view offered, std::string_view running) {
    const auto a = version_numbers(offered);
    const auto b = version_numbers(running);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::int32_t x = i < a.size() ? a[i] : 0;
        const std::int32_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    return false;
}

std::string update_base_address() {
    return "https://" + builtin_settings().update_host + "/apps/";
}

std::string update_file_url(std::string_view value, std::string_view default_name) {
    return update_file_url_at(update_base_address(), value, default_name);
}

std::string update_file_url_at(std::string_view base, std::string_view value, std::string_view default_name) {
    if (value.starts_with("https://")) {
        return std::string(value);
    }
    if (!value.empty() && value.find("://") == std::string_view::npos) {
        return std::string(base) + std::string(value);
    }
    return std::string(base) + std::string(default_name);
}

UpdateCheck read_update_manifest(std::string_view text, std::string_view base) {
    auto doc = parse_json(text);
    if (!doc) {
        return fail(std::move(doc.error()).context("更新清单不是 JSON"));
    }
    std::string version = manifest_text(*doc, "tunVersion");
    if (version.empty()) {
        version = manifest_text(*doc, "version");
    }
    if (version.empty()) {
        return fail("更新清单没有版本号");
    }
    if (!version_is_newer(version, kProgramVersion)) {
        return std::nullopt;
    }
    if (const std::string setup = manifest_text(*doc, "tunSetup"); !setup.empty()) {
        return UpdateInfo{version, update_file_url_at(base, setup, kInstallerName),
                          ascii_lowercase(manifest_text(*doc, "tunSetupSha256")), true};
    }
    return UpdateInfo{version, update_file_url_at(base, manifest_text(*doc, "tunExe"), kProgramFileName),
                      ascii_lowercase(manifest_text(*doc, "tunSha256")), false};
}

UpdateCheck check_update() {
    return check_update_at(update_base_address());
}

UpdateCheck check_update_at(std::string_view base) {
    HttpRequest request;
    request.url = std::string(base) + "latest-win.json";
    request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Cache-Control", "no-cache"}};
    request.time_limit = kManifestTimeLimit;
    request.max_redirects = kUpdateRedirects;
    request.https_only = true;

    std::string body;
    bool head_seen = false;
    bool refused = false;  // the error is ours, complete as it is
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) -> Result<> {
        head_seen = true;
        if (head.status >= 400) {
            refused = true;
            return fail("检查更新失败：" + http_status_error_text(head.status));
        }
        return {};
    };
    handlers.on_body = [&](std::string_view piece) -> Result<> {
        if (piece.size() > kManifestMaxBytes - body.size()) {
            refused = true;
            return fail(Error("HTTP body larger than " + std::to_string(kManifestMaxBytes) + " bytes")
                            .context("读取更新清单失败"));
        }
        body.append(piece);
        return {};
    };
    if (auto got = http_stream(request, handlers); !got) {
        if (refused) {
            return fail(std::move(got.error()));
        }
        if (!head_seen) {
            return fail("检查更新失败：" + got.error().full());
        }
        return fail(std::move(got.error()).context("读取更新清单失败"));
    }
    if (!is_valid_utf8(body)) {
        return fail(Error("not UTF-8 text").context("读取更新清单失败"));
    }
    return read_update_manifest(body, base);
}

// ---- The download

std::string updater_hex_digest(std::span<const std::uint8_t, 32> digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

UpdateSizeLimits update_size_limits(bool is_setup) {
    return {is_setup ? kInstallerMinBytes : kProgramFileMinBytes, kUpdateMaxBytes};
}

Result<VerifiedUpdate> download_update(const UpdateInfo& info) {
    Path target;
    if (info.is_setup) {
        auto temp = user_temp_folder();
        if (!temp) {
            return fail(std::move(temp.error()).context("无法写入更新文件"));
        }
        target = *temp / path_from_utf8(kInstallerName);
    } else {
        auto program = running_program_path();
        if (!program) {
            return fail(std::move(program.error()).context("无法定位程序"));
        }
        target = program_file_names(*program).fresh;
    }
    return download_update_to(info, target, update_size_limits(info.is_setup));
}

Result<VerifiedUpdate> download_update_to(const UpdateInfo& info,
                                          const Path& target,
                                          UpdateSizeLimits limits) {
    (void)delete_file(target);

    HttpRequest request;
    request.url = info.url;
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    request.time_limit = kDownloadTimeLimit;
    request.max_redirects = kUpdateRedirects;
    request.https_only = true;

    UpdateFile file;
    Sha256 sha;
    std::uint64_t total = 0;
    bool head_seen = false;
    bool refused = false;  // the error is ours, complete as it is
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) -> Result<> {
        head_seen = true;
        refused = true;
        if (head.status >= 400) {
            return fail("下载失败：" + http_status_error_text(head.status));
        }
        auto created = UpdateFile::create_for_writing(target);
        if (!created) {
            return fail(std::move(created.error()).context("无法写入更新文件"));
        }
        file = std::move(*created);
        refused = false;
        return {};
    };
    handlers.on_body = [&](std::string_view piece) -> Result<> {
        refused = true;
        for (std::size_t at = 0; at < piece.size(); at += kReadUnit) {
            const std::string_view unit = piece.substr(at, kReadUnit);
            total += unit.size();
            if (total > limits.max_bytes) {
                file.close();
                (void)delete_file(target);
                return fail("更新文件过大");
            }
            sha.update(unit);
            if (auto written = file.write(unit); !written) {
                return fail(std::move(written.error()).context("写入更新文件失败"));
            }
        }
        refused = false;
        return {};
    };
    auto got = http_stream(request, handlers);
    // After a failed read or write the partial file stays, closed.
    file.close();
    if (!got) {
        if (refused) {
            return fail(std::move(got.error()));
        }
        if (!head_seen) {
            return fail("下载失败：" + got.error().full());
        }
        return fail(std::move(got.error()).context("读取更新文件失败"));
    }
    if (total < limits.min_bytes) {
        (void)delete_file(target);
        return fail("下载的文件太小");
    }
    const auto digest = sha.finish();
    if (!digest || *digest != info.sha256) {
        (void)delete_file(target);
        return fail("更新文件校验失败");
    }
    // From here until it is started nobody else may change the file. It was closed for a moment, so
    // what is held is read back and checked once more.
    auto held = UpdateFile::open_held(target);
    if (held) {
        if (auto same = check_held_file(*held, total, *digest); !same) {
            held = fail(std::move(same.error()));
        }
    }
    if (!held) {
        (void)delete_file(target);
        return fail(std::move(held.error()).context("更新文件校验失败"));
    }
    return VerifiedUpdate(target, std::move(*held));
}

void discard_update(VerifiedUpdate update) {
    const Path path = update.path();
    update.release();
    if (!path.empty()) {
        (void)delete_file(path);
    }
}

// ---- The update thread and the mailbox

void run_update(const UpdateSteps& steps, const std::function<void(UpdateEvent)>& send) {
    auto checked = steps.check();
    if (!checked) {
        send({UpdateEvent::Failed{checked.error().outermost()}});
        return;
    }
    if (!*checked) {
        send({UpdateEvent::UpToDate{std::string(kProgramVersion)}});
        return;
    }
    const UpdateInfo& info = **checked;
    send({UpdateEvent::Progress{localized("正在下载…", "Downloading…")}});
    auto file = steps.download(info);
    if (!file) {
        send({UpdateEvent::Failed{file.error().outermost()}});
        return;
    }
    std::string path = path_to_utf8(file->path());
    send({UpdateEvent::Ready{info.version, std::move(path), std::move(*file)}});
}

void run_update_thread(const UpdateSteps& steps, const Notify& notify) {
    // Only the thread knows when it has stopped touching the download target, so only it lets the
    // next run start; a window closed meanwhile leaves the flag set until then. The guard also ends
    // the run when something escapes the steps, which would otherwise block every later Update.
    struct EndRun {
        ~EndRun() { end_update_run(); }
    } end_run;
    run_update(steps, [&notify](UpdateEvent event) { post_update_event(std::move(event), notify); });
}

void update_thread(Notify notify) {
    run_update_thread(
        {[] { return check_update(); }, [](const UpdateInfo& info) { return download_update(info); }},
        notify);
}

bool begin_update_run() {
    std::lock_guard lock(g_running_mutex);
    if (g_running) {
        return false;
    }
    g_running = true;
    return true;
}

void end_update_run() {
    std::lock_guard lock(g_running_mutex);
    g_running = false;
}

bool update_run_active() {
    std::lock_guard lock(g_running_mutex);
    return g_running;
}

void post_update_event(UpdateEvent event, const Notify& notify) {
    // Dropping the replaced event closes the hold of a file nobody will read about, outside the lock.
    (void)g_slot.put(std::move(event));
    if (notify) {
        (void)notify();
    }
}

std::optional<UpdateEvent> take_update_event() {
    return g_slot.take();
}
