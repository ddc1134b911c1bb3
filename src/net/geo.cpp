/*
 * Keeps geosite.dat and geoip.dat up to date in two separate stages. geo_check compares ETags with
 * the server, builds a complete new set in a staging folder, has the core library examine it and
 * then writes a ready marker. geo_apply_staged acts only on that marker, examines the set again
 * and swaps it into the geo folder, with backups for a rollback. The stages share their state on
 * disk: the staging folder with its marker, the geo folder and the meta file. Neither returns an
 * error; outcomes go to the log.
 */
#include "net/geo.h"

#include <algorithm>
#include <set>

#include "base/builtin.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/log.h"
#include "base/state.h"
#include "base/text.h"
#include "net/http.h"

namespace {

// A clock set back gives 0 rather than a wrapped, huge number, so a stamp from the future reads as
// a fresh check.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

// Returns a reference so that run_check can both compare and store through it. Every key but
// "geosite" leads to the geoip field, so a third source would need a field and a branch of its
// own.
std::string& meta_etag(Meta& meta, std::string_view key) {
    return key == "geosite" ? meta.geosite_etag : meta.geoip_etag;
}

Path staging_dir() {
    return data_dir() / kGeoStagingDir;
}

// The part file of a download: the file name with its extension replaced by "part".
Path part_path(const Path& dir, const GeoSource& source) {
    Path p = dir / source.file_name;
    p.replace_extension("part");
    return p;
}

Path with_suffix(const Path& dir, const GeoSource& source, const char* suffix) {
    return dir / (std::string(source.file_name) + suffix);
}

// Downloads one file into the staging folder: into its part file first, renamed only once the
// whole body is there and of a plausible size, so a half-written file never carries the real name.
Result<> download_source(GeoPorts& ports, const GeoSource& source, const Path& staging) {
    const std::string url = geo_source_url(source);
    const Path part = part_path(staging, source);
    auto sink = ports.create_file(part);
    if (!sink) {
        return fail(std::move(sink.error()));
    }
    std::uint64_t total = 0;
    // Errors of our own (size, disk) pass through unchanged; only the client's own get "GET <url>".
    std::optional<Error> own_error;
    auto on_head = [&](const GeoAnswerHead& head) -> Result<> {
        // A failing status stops the transfer with own_error left empty, so the error gets the
        // "GET" prefix below.
        if (head.status >= 400) {
            return fail(http_status_error_text(head.status));
        }
        return {};
    };
    auto on_body = [&](std::string_view piece) -> Result<> {
        while (!piece.empty()) {
            const std::string_view unit = piece.substr(0, kGeoReadUnit);
            piece.remove_prefix(unit.size());
            total += unit.size();
            // The total is tested before the write, so no more than kGeoMaxDownload bytes reach
            // the disk, however much the server sends.
            if (total > kGeoMaxDownload) {
                own_error = Error("geo file too large");
                return fail(*own_error);
            }
            if (auto written = (*sink)->write(unit); !written) {
                own_error = written.error();
                return written;
            }
        }
        return {};
    };
    auto got = ports.http_get(url, kGeoGetLimit, on_head, on_body);
    if (!got) {
        (void)(*sink)->close();
        (void)ports.remove_file(part);
        if (own_error) {
            return fail(std::move(*own_error));
        }
        return fail(std::move(got.error()).context("GET " + url));
    }
    if (auto closed = (*sink)->close(); !closed) {
        (void)ports.remove_file(part);
        return closed;
    }
    // Catches a short body that came with a good status: geosite.dat needs at least 524288 bytes,
    // so a 2000-byte page is refused.
    if (total < source.min_size) {
        (void)ports.remove_file(part);
        return fail("geo file too small: " + std::to_string(total));
    }
    return ports.rename(part, staging / source.file_name);
}

// Steps 4 to 10 of a check: everything that can fail. Returns the log line of a success.
Result<std::string> run_check(GeoPorts& ports, const Meta& stored) {
    // Without the core the set could not be validated later, so the check ends here before any
    // request is made.
    if (auto loaded = geo_load_core(ports); !loaded) {
        return fail(std::move(loaded.error()));
    }
    const auto& sources = geo_sources();
    std::vector<std::string> new_etags;
    // All ETags are fetched before anything is staged, so one failed request ends the check
    // without a download.
    for (const auto& source : sources) {
        const std::string url = geo_source_url(source);
        auto head = ports.http_head(url, kGeoHeadLimit);
        if (!head) {
            return fail(std::move(head.error()).context("HEAD " + url));
        }
        if (head->status >= 400) {
            return fail(Error(http_status_error_text(head->status)).context("HEAD " + url));
        }
        new_etags.push_back(geo_etag_text(head->etag));
    }

    const Path geo = geo_dir();
    Meta meta = stored;
    std::vector<bool> current;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto size = ports.file_size(geo / sources[i].file_name);
        // A matching ETag alone is not enough: the file must also be there and not be empty, so a
        // deleted geoip.dat is fetched again. An empty ETag makes the file count as changed.
        current.push_back(!new_etags[i].empty() && new_etags[i] == meta_etag(meta, sources[i].key) && size &&
                          *size > 0);
    }
    if (std::ranges::all_of(current, [](bool c) { return c; })) {
        meta.last_check_ms = ports.now_ms();
        if (auto saved = save_geo_meta(meta); !saved) {
            return fail(std::move(saved.error()));
        }
        return std::string("geo up to date");
    }

    const Path staging = staging_dir();
    if (ports.exists(staging)) {
        if (auto removed = ports.remove_tree(staging); !removed) {
            return fail(std::move(removed.error()));
        }
    }
    if (auto made = ports.create_dirs(staging); !made) {
        return fail(std::move(made.error()));
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& source = sources[i];
        // An unchanged file is copied from the geo folder, since validation and the later swap
        // work on the complete set.
        Result<> staged = current[i] ? ports.copy_file(geo / source.file_name, staging / source.file_name)
                                     : download_source(ports, source, staging);
        if (!staged) {
            return fail(std::move(staged.error()));
        }
        meta_etag(meta, source.key) = new_etags[i];
    }

    if (auto valid = geo_validate(ports, staging); !valid) {
        return fail(std::move(valid.error()));
    }
    // The marker must come after validation: its mere presence tells geo_check to leave the set
    // alone and geo_apply_staged to take it up.
    if (auto marked = ports.write_file(staging / kGeoReadyFile, "{}"); !marked) {
        return fail(std::move(marked.error()));
    }
    meta.last_check_ms = ports.now_ms();
    // The marker already exists here, but geo_check removes the whole staging folder on an error,
    // so a set whose ETags could not be recorded is not left waiting.
    if (auto saved = save_geo_meta(meta); !saved) {
        return fail(std::move(saved.error()));
    }
    return std::string("geo update staged");
}

// Moves the validated staged set into the geo folder. On a failure the geo folder is put back as far
// as the system lets us and the staged set stays for the next connect.
Result<> swap_in_staged(GeoPorts& ports, const Path& staging) {
    const auto& sources = geo_sources();
    const Path geo = geo_dir();
    if (!ports.exists(geo)) {
        if (auto made = ports.create_dirs(geo); !made) {
            return made;
        }
    }

    auto remove_new_files = [&](std::size_t up_to) {
        for (std::size_t i = 0; i < up_to; ++i) {
            (void)ports.remove_file(with_suffix(geo, sources[i], ".new"));
        }
    };
    // Copying comes first and goes beside the live files, so a full disk shows up before a live
    // file is touched, and the exchange itself needs only renames within one folder.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& source = sources[i];
        if (auto copied = ports.copy_file(staging / source.file_name, with_suffix(geo, source, ".new"));
            !copied) {
            // A copy that failed half-way may have left its own ".new" behind as well.
            remove_new_files(i + 1);
            return fail(std::move(copied.error()).context(std::string("stage ") + source.file_name));
        }
    }

    struct Swapped {
        bool has_backup = false;
    };
    std::vector<Swapped> done;  // rows that got past their backup step
    Result<> swap;
    for (const auto& source : sources) {
        const Path current = geo / source.file_name;
        const Path backup = with_suffix(geo, source, ".bak");
        if (ports.exists(backup)) {
            if (swap = ports.remove_file(backup); !swap) {
                break;
            }
        }
        Swapped row;
        if (ports.exists(current)) {
            if (swap = with_context(ports.rename(current, backup), "backup " + path_to_utf8(current));
                !swap) {
                break;
            }
            row.has_backup = true;
        }
        // The row is noted between the two renames. Noted earlier, a failed backup would make the
        // rollback delete a live file that was never moved; noted later, a failed replace would
        // leave the old file under its ".bak" name.
        done.push_back(row);
        if (swap = with_context(ports.rename(with_suffix(geo, source, ".new"), current),
                                "replace " + path_to_utf8(current));
            !swap) {
            break;
        }
    }
    if (!swap) {
        // Undoes the rows from last to first; done[i] belongs to sources[i]. A row without a
        // backup had no live file before, so its new file is just deleted. Errors are ignored so
        // that the other rows are still undone and the first error is the one returned.
        for (std::size_t i = done.size(); i-- > 0;) {
            const Path current = geo / sources[i].file_name;
            (void)ports.remove_file(current);
            if (done[i].has_backup) {
                (void)ports.rename(with_suffix(geo, sources[i], ".bak"), current);
            }
        }
        remove_new_files(sources.size());
        return swap;
    }

    // Backups go only after every file has been replaced, because until then a rollback may need
    // them.
    for (std::size_t i = 0; i < done.size(); ++i) {
        if (done[i].has_backup) {
            (void)ports.remove_file(with_suffix(geo, sources[i], ".bak"));
        }
    }
    return {};
}

}  // namespace

// The order is shared: the ETag list and the flags in run_check and the rollback rows in
// swap_in_staged are indexed by it. The number that ends each entry is the smallest accepted size
// in bytes, and the list before it holds the codes geo_validate insists on.
const std::vector<GeoSource>& geo_sources() {
    static const std::vector<GeoSource> sources = {
        {"geosite",
         "geosite.dat",
         "domain",
         "/v2fly/domain-list-community/releases/latest/download/dlc.dat",
         {"GOOGLE", "TIKTOK", "ALIBABA", "NAVER", "COUPANG", "WHATSAPP", "FACEBOOK", "TWITTER", "INSTAGRAM",
          "YOUTUBE", "NETFLIX", "TELEGRAM", "ZOOM", "LINKEDIN", "CN"},
         524288},
        {"geoip", "geoip.dat", "ip", "/v2fly/geoip/releases/latest/download/cn.dat", {"CN"}, 65536},
    };
    return sources;
}

std::string geo_source_url(const GeoSource& source) {
    return "https://" + builtin_settings().geo_download_host + source.url_path;
}

// ---- Meta ----

std::string geo_meta_text(const Meta& meta) {
    OrderedJson doc = OrderedJson::object();
    doc["last_check_ms"] = meta.last_check_ms;
    doc["geosite_etag"] = meta.geosite_etag;
    doc["geoip_etag"] = meta.geoip_etag;
    return dump_json(doc);
}

// Takes an object, or an array of time, geosite ETag and geoip ETag such as [5,"a","b"]. A key
// missing from the object keeps Meta's default, but a wrong type, a duplicate key or another array
// length discards the whole record.
std::optional<Meta> parse_geo_meta(std::string_view text) {
    auto doc = parse_json(text, DuplicateKeys::Reject);
    if (!doc) {
        return std::nullopt;
    }
    Meta meta;
    auto read_ms = [&](const Json& v) {
        auto n = json_u64(v);
        if (n) {
            meta.last_check_ms = *n;
        }
        return n.has_value();
    };
    auto read_text = [](const Json& v, std::string& out) {
        auto s = json_text(v);
        if (s) {
            out = std::move(*s);
        }
        return s.has_value();
    };
    if (doc->is_array()) {
        if (doc->size() != 3 || !read_ms((*doc)[0]) || !read_text((*doc)[1], meta.geosite_etag) ||
            !read_text((*doc)[2], meta.geoip_etag)) {
            return std::nullopt;
        }
        return meta;
    }
    if (!doc->is_object()) {
        return std::nullopt;
    }
    if (auto it = doc->find("last_check_ms"); it != doc->end() && !read_ms(*it)) {
        return std::nullopt;
    }
    if (auto it = doc->find("geosite_etag"); it != doc->end() && !read_text(*it, meta.geosite_etag)) {
        return std::nullopt;
    }
    if (auto it = doc->find("geoip_etag"); it != doc->end() && !read_text(*it, meta.geoip_etag)) {
        return std::nullopt;
    }
    return meta;
}

Meta load_geo_meta() {
    auto text = read_state_text(data_dir() / kGeoMetaFile);
    if (!text) {
        return {};
    }
    return parse_geo_meta(*text).value_or(Meta{});
}

Result<> save_geo_meta(const Meta& meta) {
    const Path dir = data_dir();
    if (auto made = create_dir_all(dir); !made) {
        return made;
    }
    return write_state_file(dir / kGeoMetaFile, geo_meta_text(meta));
}

// ---- Decisions ----

std::string geo_etag_text(const std::optional<std::string>& header) {
    // An ETag that is not UTF-8 cannot be stored as a JSON text, so it is treated as missing: the
    // file is then never taken as current, which costs a download and nothing else.
    if (!header || !is_valid_utf8(*header)) {
        return {};
    }
    return trimmed(*header);
}

// Reads {"codes":[{"code":"CN"}]} as the one code "CN". Broken JSON is an error, while valid JSON
// of another shape gives an empty list, which geo_validate then reports as missing codes.
Result<std::vector<std::string>> geo_count_codes(std::string_view count_json) {
    auto doc = parse_json(count_json);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    std::vector<std::string> codes;
    if (!doc->is_object()) {
        return codes;
    }
    auto list = doc->find("codes");
    if (list == doc->end() || !list->is_array()) {
        return codes;
    }
    for (const auto& item : *list) {
        if (!item.is_object()) {
            continue;
        }
        if (auto code = item.find("code"); code != item.end() && code->is_string()) {
            codes.push_back(code->get<std::string>());
        }
    }
    return codes;
}

// ---- Operations ----

bool GeoPorts::exists(const Path& path) {
    return file_attributes(path).has_value();
}
std::optional<std::uint64_t> GeoPorts::file_size(const Path& file) {
    return query_file_size(file);
}
Result<> GeoPorts::create_dirs(const Path& dir) {
    return create_dir_all(dir);
}
Result<> GeoPorts::copy_file(const Path& from, const Path& to) {
    return copy_file_to(from, to);
}
Result<> GeoPorts::rename(const Path& from, const Path& to) {
    return rename_path(from, to);
}
Result<> GeoPorts::remove_file(const Path& file) {
    return delete_file(file);
}
Result<> GeoPorts::remove_tree(const Path& dir) {
    return delete_tree(dir);
}
Result<std::string> GeoPorts::read_file(const Path& file) {
    return read_whole_file(file);
}
Result<> GeoPorts::write_file(const Path& file, std::string_view bytes) {
    return replace_file_atomically(file, bytes);
}
Result<std::unique_ptr<FileSink>> GeoPorts::create_file(const Path& file) {
    return create_file_sink(file);
}

// Runs twice in a check that stages files, first from run_check and then from geo_validate, so
// load_core_library has to accept a library that is already loaded.
Result<> geo_load_core(GeoPorts& ports) {
    auto dir = ports.program_dir();
    if (!dir) {
        return fail(std::move(dir.error()));
    }
    return ports.load_core_library(*dir / "libXray.dll");
}

Result<> geo_validate(GeoPorts& ports, const Path& folder) {
    if (auto loaded = geo_load_core(ports); !loaded) {
        return loaded;
    }
    for (const auto& source : geo_sources()) {
        const std::uint64_t size = ports.file_size(folder / source.file_name).value_or(0);
        if (size < source.min_size) {
            return fail(std::string(source.file_name) + " too small: " + std::to_string(size));
        }
        // The core's answer is expected in the same folder in a file named after the key, for
        // example geosite.json, which is read next.
        if (auto counted = ports.core_count_geo_data(folder, source.key, source.geo_type); !counted) {
            return fail(std::move(counted.error()).context(std::string("countGeoData ") + source.key));
        }
        const Path count_file = folder / (std::string(source.key) + ".json");
        auto text = ports.read_file(count_file);
        // The count file is the core's answer to this one question: it never outlives the reading.
        (void)ports.remove_file(count_file);
        if (!text) {
            return fail(std::move(text.error()).context("read count json"));
        }
        auto codes = geo_count_codes(*text);
        if (!codes) {
            return fail(std::move(codes.error()).context("parse count json"));
        }
        // The comparison is exact, upper case included. All gaps are gathered before failing, so
        // the error names them together, as in "geosite missing TIKTOK,CN".
        const std::set<std::string> found(codes->begin(), codes->end());
        std::string missing;
        for (const char* code : source.required_codes) {
            if (!found.contains(code)) {
                if (!missing.empty()) {
                    missing += ',';
                }
                missing += code;
            }
        }
        if (!missing.empty()) {
            return fail(std::string(source.key) + " missing " + missing);
        }
    }
    return {};
}

void geo_check(GeoPorts& ports) {
    if (!ports.engine_connected()) {
        return;
    }
    const Path staging = staging_dir();
    // A validated set waits for the next connect; it is never overwritten.
    if (ports.exists(staging / kGeoReadyFile)) {
        return;
    }
    const Meta stored = load_geo_meta();
    // A stamp of 0 means that no check is on record, and one is then due at once, whatever the
    // clock says.
    if (stored.last_check_ms != 0 &&
        elapsed_since(ports.now_ms(), stored.last_check_ms) < kGeoCheckIntervalMs) {
        return;
    }
    auto outcome = run_check(ports, stored);
    if (outcome) {
        log_line(kInfo, *outcome);
        return;
    }
    log_line(kInfo, "geo update skipped: " + outcome.error().full());
    // The ETags of this run are dropped with it: only the file's own record is moved back.
    Meta retry = load_geo_meta();
    const std::uint64_t now = ports.now_ms();
    // Back-dating the stamp shortens the wait after a failure: were the interval 24 hours and the
    // back-date 20, the next try would be due after 4. A clock too close to zero gives 0, which
    // makes the check due at once.
    retry.last_check_ms = now > kGeoRetryBackdateMs ? now - kGeoRetryBackdateMs : 0;
    (void)save_geo_meta(retry);
    (void)ports.remove_tree(staging);
}

void geo_apply_staged(GeoPorts& ports) {
    const Path staging = staging_dir();
    if (!ports.exists(staging / kGeoReadyFile)) {
        return;
    }
    // The set has lain on disk since its first validation, so it is examined again before it
    // replaces working files. A rejected set is removed with its marker, which lets geo_check
    // stage a new one.
    if (auto valid = geo_validate(ports, staging); !valid) {
        (void)ports.remove_tree(staging);
        log_line(kError, "geo apply: " + std::move(valid.error()).context("staged geo rejected").full());
        return;
    }
    if (auto swapped = swap_in_staged(ports, staging); !swapped) {
        // The staging folder and its marker stay in place, so the next call tries the same set
        // again.
        log_line(kError, "geo apply: " + swapped.error().full());
        return;
    }
    (void)ports.remove_tree(staging);
    log_line(kInfo, "geo update applied");
}
