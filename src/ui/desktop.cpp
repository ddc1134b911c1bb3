#include "ui/desktop.h"

#include <algorithm>

#include "base/text.h"

namespace {

std::uint32_t u32le(std::string_view b, size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t u16le(std::string_view b, size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

void put_u32le(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

constexpr std::uint32_t kBiBitfields = 3;

bool size_in_range(std::uint64_t n) {
    return n >= 1 && n <= kClipboardMaxBytes;
}

}  // namespace

std::optional<std::string> dib_to_bmp_file(std::string_view dib) {
    const std::uint64_t n = dib.size();
    // The file size field is 32 bits wide.
    if (n < 40 || n > 0xFFFFFFFFull - 14) {
        return std::nullopt;
    }
    const std::uint64_t header = u32le(dib, 0);
    if (header < 40 || header > n) {
        return std::nullopt;
    }
    const std::uint16_t bit_count = u16le(dib, 14);
    const std::uint32_t compression = u32le(dib, 16);
    const std::uint32_t colours_used = u32le(dib, 32);
    // 64-bit sums: a hostile used-colour count must not wrap the offset back into range.
    std::uint64_t table = 0;
    if (bit_count <= 8) {
        table = 4 * (colours_used != 0 ? std::uint64_t{colours_used} : std::uint64_t{1} << bit_count);
    }
    const std::uint64_t masks = (compression == kBiBitfields && header == 40) ? 12 : 0;
    std::uint64_t offset = 14 + header + table + masks;
    if (offset > n + 14) {
        offset = 14 + header;
    }
    std::string out;
    out.reserve(static_cast<size_t>(n) + 14);
    out += "BM";
    put_u32le(out, static_cast<std::uint32_t>(n + 14));
    put_u32le(out, 0);
    put_u32le(out, static_cast<std::uint32_t>(offset));
    out.append(dib);
    return out;
}

std::string mac_bytes_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out += ':';
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

std::string mac_text_of_adapters(const std::vector<AdapterFacts>& adapters) {
    for (const AdapterFacts& a : adapters) {
        if (!a.up || a.if_type == kIfTypeSoftwareLoopback || a.physical.size() < 6) {
            continue;
        }
        const auto first =
            std::span<const std::uint8_t>(a.physical).first(std::min<size_t>(a.physical.size(), 8));
        if (std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; })) {
            continue;
        }
        return mac_bytes_hex(first);
    }
    return {};
}

bool has_picture_file_extension(std::string_view name) {
    const std::string lower = ascii_lowercase(name);
    for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".webp"}) {
        if (lower.ends_with(ext)) {
            return true;
        }
    }
    return false;
}

void add_browser_candidate(std::vector<std::string>& candidates,
                           std::vector<std::string>& seen,
                           const std::string& path,
                           const IsFile& is_file) {
    std::string key = ascii_lowercase(path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end() || !is_file(path)) {
        return;
    }
    seen.push_back(std::move(key));
    candidates.push_back(path);
}

std::vector<std::string> browser_candidates(const EnvLookup& env, const IsFile& is_file) {
    std::vector<std::string> folders;
    for (const char* name : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        if (std::optional<std::string> v = env(name); v && !v->empty()) {
            folders.push_back(std::move(*v));
        }
    }
    std::vector<std::string> candidates, seen;
    for (const char* program :
         {"Google\\Chrome\\Application\\chrome.exe", "Microsoft\\Edge\\Application\\msedge.exe"}) {
        for (const std::string& folder : folders) {
            const bool separated = folder.back() == '\\' || folder.back() == '/';
            add_browser_candidate(candidates, seen, folder + (separated ? "" : "\\") + program, is_file);
        }
    }
    return candidates;
}

std::optional<std::string> find_clipboard_image(ClipboardSource& clip) {
    if (!clip.open()) {
        return std::nullopt;
    }
    auto search = [&]() -> std::optional<std::string> {
        for (const char* name : {"PNG", "image/png"}) {
            const std::uint32_t format = clip.register_format(name);
            if (format != 0 && clip.available(format)) {
                if (auto bytes = clip.read(format)) {
                    return bytes;
                }
            }
        }
        for (const std::uint32_t format : {kCfDib, kCfDibV5}) {
            if (clip.available(format)) {
                if (auto dib = clip.read(format)) {
                    if (auto bmp = dib_to_bmp_file(*dib)) {
                        return bmp;
                    }
                }
            }
        }
        if (clip.available(kCfBitmap)) {
            if (auto size = clip.bitmap_size();
                size && size->first > 0 && size->second > 0 &&
                static_cast<std::uint64_t>(size->first) * size->second <= kClipboardMaxBitmapPixels) {
                if (auto dib = clip.bitmap_dib(size->first, size->second)) {
                    if (auto bmp = dib_to_bmp_file(*dib)) {
                        return bmp;
                    }
                }
            }
        }
        if (clip.available(kCfHdrop)) {
            if (auto name = clip.first_dropped_file(); name && has_picture_file_extension(*name)) {
                // The size is asked first so a huge file is never read into memory.
                if (auto size = clip.file_size(*name); size && size_in_range(*size)) {
                    if (auto bytes = clip.read_file(*name); bytes && size_in_range(bytes->size())) {
                        return bytes;
                    }
                }
            }
        }
        return std::nullopt;
    };
    std::optional<std::string> found = search();
    clip.close();
    return found;
}
