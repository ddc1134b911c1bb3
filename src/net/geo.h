#pragma once
// Keeping the core's geo data files (geosite.dat, geoip.dat in the geo folder) current without ever
// letting a damaged file reach the core. Two halves that never run into each other:
//   - the check, on the geo thread the engine starts after a successful connect, at most once a week:
//     asks the two release downloads whether they changed (ETag), builds a complete new set in
//     geo-staging, has the core count its codes, and marks it ready with ready.json;
//   - the apply, called by the engine before each connect: validates a ready set once more and moves
//     it into the geo folder with backups and a full rollback.
// Neither ever fails a connect: every outcome ends in a log line.
//
// Both are written against GeoPorts (the engine's state, the core, HTTP, the clock and the files), so
// the native tree runs them with fakes; the system's ports are in geo_ports.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "net/geo_files.h"

// ---- The engine's two entry points, with the system's ports ----

// Moves a validated staged set into the geo folder; problems are logged, never returned.
void geo_apply_staged();
// The body of the detached geo thread: one check, then the thread ends.
void geo_thread();

// ---- The two files ----

struct GeoSource {
    const char* key;        // also the name of the core's count file, "<key>.json"
    const char* file_name;  // in the geo and staging folders
    const char* geo_type;   // the core's name for the kind of data
    const char* url_path;   // on the release download host (a built-in setting)
    std::vector<const char*> required_codes;
    std::uint64_t min_size;
};
// In the order of processing everywhere: geosite, then geoip.
[[nodiscard]] const std::vector<GeoSource>& geo_sources();
[[nodiscard]] std::string geo_source_url(const GeoSource& source);

inline constexpr std::uint64_t kGeoCheckIntervalMs = 604800000;  // 7 days
// A failed check is stored as this much before now, so the next one is due 6 hours later.
inline constexpr std::uint64_t kGeoRetryBackdateMs = 583200000;
inline constexpr std::uint64_t kGeoMaxDownload = 33554432;
inline constexpr std::size_t kGeoReadUnit = 65536;
inline constexpr std::chrono::milliseconds kGeoHeadLimit{15000};
inline constexpr std::chrono::milliseconds kGeoGetLimit{30000};
inline constexpr int kGeoMaxRedirects = 5;

inline constexpr const char* kGeoStagingDir = "geo-staging";
inline constexpr const char* kGeoReadyFile = "ready.json";

// ---- The record of the last check, xray_geo_meta.json in the data folder ----

struct Meta {
    std::uint64_t last_check_ms = 0;  // milliseconds since 1970-01-01 UTC
    // The ETags the staged or applied set came from.
    std::string geosite_etag;
    std::string geoip_etag;

    bool operator==(const Meta&) const = default;
};
inline constexpr const char* kGeoMetaFile = "xray_geo_meta.json";

// Defaults on any problem with the file.
[[nodiscard]] Meta load_geo_meta();
// Creates the data folder and writes the record through the state-file writer.
[[nodiscard]] Result<> save_geo_meta(const Meta& meta);
// The exact file forms: the compact object in key order, and the strict reading (an object, or an
// array of the three values in key order; a repeated key or a wrong type gives nothing).
[[nodiscard]] std::string geo_meta_text(const Meta& meta);
[[nodiscard]] std::optional<Meta> parse_geo_meta(std::string_view text);

// ---- What the updater asks of the rest of the program ----

struct GeoAnswerHead {
    int status = 0;
    // The header's value as received, or nothing when the answer had none.
    std::optional<std::string> etag;
};

class GeoPorts {
public:
    virtual ~GeoPorts() = default;

    // Whether the engine's state is Connected, read once under the engine lock.
    [[nodiscard]] virtual bool engine_connected() = 0;
    [[nodiscard]] virtual Result<Path> program_dir() = 0;
    // The core binding: an already loaded library stays loaded.
    [[nodiscard]] virtual Result<> load_core_library(const Path& library) = 0;
    // The core writes "<name>.json" into the folder.
    [[nodiscard]] virtual Result<> core_count_geo_data(const Path& dir,
                                                       std::string_view name,
                                                       std::string_view geo_type) = 0;

    // Requests with the updater's User-Agent, "Accept-Encoding: identity", at most five redirects and
    // no proxy. A transport failure is an error; the status is judged by the caller. For a GET,
    // on_head sees the final answer's head before any of its body and on_body gets the body in
    // pieces; an error from either ends the transfer and comes back unchanged.
    [[nodiscard]] virtual Result<GeoAnswerHead> http_head(const std::string& url,
                                                          std::chrono::milliseconds limit) = 0;
    [[nodiscard]] virtual Result<> http_get(const std::string& url,
                                            std::chrono::milliseconds limit,
                                            const std::function<Result<>(const GeoAnswerHead&)>& on_head,
                                            const std::function<Result<>(std::string_view)>& on_body) = 0;

    // Milliseconds since 1970-01-01 UTC, 0 before it.
    [[nodiscard]] virtual std::uint64_t now_ms() = 0;

    // Files, with the system's calls unless a test puts a failure in.
    [[nodiscard]] virtual bool exists(const Path& path);
    [[nodiscard]] virtual std::optional<std::uint64_t> file_size(const Path& file);
    [[nodiscard]] virtual Result<> create_dirs(const Path& dir);
    [[nodiscard]] virtual Result<> copy_file(const Path& from, const Path& to);
    [[nodiscard]] virtual Result<> rename(const Path& from, const Path& to);
    [[nodiscard]] virtual Result<> remove_file(const Path& file);
    [[nodiscard]] virtual Result<> remove_tree(const Path& dir);
    [[nodiscard]] virtual Result<std::string> read_file(const Path& file);
    [[nodiscard]] virtual Result<> write_file(const Path& file, std::string_view bytes);
    [[nodiscard]] virtual Result<std::unique_ptr<FileSink>> create_file(const Path& file);
};

// The program's own: the engine's state, the core binding, the HTTP client and the system clock.
class SystemGeoPorts : public GeoPorts {
public:
    [[nodiscard]] bool engine_connected() override;
    [[nodiscard]] Result<Path> program_dir() override;
    [[nodiscard]] Result<> load_core_library(const Path& library) override;
    [[nodiscard]] Result<> core_count_geo_data(const Path& dir,
                                               std::string_view name,
                                               std::string_view geo_type) override;
    [[nodiscard]] Result<GeoAnswerHead> http_head(const std::string& url,
                                                  std::chrono::milliseconds limit) override;
    [[nodiscard]] Result<> http_get(const std::string& url,
                                    std::chrono::milliseconds limit,
                                    const std::function<Result<>(const GeoAnswerHead&)>& on_head,
                                    const std::function<Result<>(std::string_view)>& on_body) override;
    [[nodiscard]] std::uint64_t now_ms() override;
};
[[nodiscard]] GeoPorts& system_geo_ports();

// The updater's two requests through the program's HTTP client, as GeoPorts describes them.
[[nodiscard]] Result<GeoAnswerHead> geo_http_head(const std::string& url, std::chrono::milliseconds limit);
[[nodiscard]] Result<> geo_http_get(const std::string& url,
                                    std::chrono::milliseconds limit,
                                    const std::function<Result<>(const GeoAnswerHead&)>& on_head,
                                    const std::function<Result<>(std::string_view)>& on_body);

// ---- The operations with given ports ----

// Loads libXray.dll from the program folder.
[[nodiscard]] Result<> geo_load_core(GeoPorts& ports);
// Both files of the folder are large enough and the core finds every required code in them.
[[nodiscard]] Result<> geo_validate(GeoPorts& ports, const Path& folder);
void geo_check(GeoPorts& ports);
void geo_apply_staged(GeoPorts& ports);

// The codes a count file lists, in file order; a file that is not JSON is an error.
[[nodiscard]] Result<std::vector<std::string>> geo_count_codes(std::string_view count_json);
// An ETag header as the updater keeps it: trimmed, and empty when absent or not valid UTF-8.
[[nodiscard]] std::string geo_etag_text(const std::optional<std::string>& header);
