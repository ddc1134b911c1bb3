#include "ui/flags_win.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "ui/chrome.h"
#include "ui/flags.h"
#include "ui/node_names.h"
#include "ui/paint_win.h"

namespace {

// A decoded picture as a bitmap of its own 36 x 26 size; AlphaBlend scales it at every draw, so a DPI
// change needs no new entry. Entries live until the process ends.
struct CachedFlag {
    HBITMAP bitmap;
    int width;
    int height;
};

std::mutex g_cache_mutex;
std::map<std::string, CachedFlag, std::less<>>& flag_cache() {
    static auto* cache = new std::map<std::string, CachedFlag, std::less<>>();
    return *cache;
}

// The picture of a key as a premultiplied 32-bit top-down DIB section; none on any failure.
std::optional<CachedFlag> make_flag_bitmap(HDC dc, std::string_view png) {
    std::optional<FlagPixels> px = premultiplied_flag_pixels(png);
    if (!px) {
        return std::nullopt;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = px->width;
    info.bmiHeader.biHeight = -px->height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
        if (bitmap != nullptr) {
            ::DeleteObject(bitmap);
        }
        return std::nullopt;
    }
    std::memcpy(bits, px->bgra.data(), px->bgra.size());
    return CachedFlag{bitmap, px->width, px->height};
}

}  // namespace

int draw_node_flag(HDC dc, std::string_view name, int x, int y, int row_height) {
    const FlagSplit split = split_flag_prefix(name);
    if (!split.key) {
        return 0;
    }
    CachedFlag flag{};
    {
        // Held through the decoding, so one key is decoded once.
        std::lock_guard lock(g_cache_mutex);
        auto& cache = flag_cache();
        if (auto it = cache.find(*split.key); it != cache.end()) {
            flag = it->second;
        } else {
            const std::optional<std::string_view> png = flag_picture_png(*split.key);
            if (!png) {
                return 0;
            }
            std::optional<CachedFlag> made = make_flag_bitmap(dc, *png);
            if (!made) {
                return 0;  // nothing cached: the next paint tries again
            }
            cache.emplace(*split.key, *made);
            flag = *made;
        }
    }
    MemoryDc memory(dc);
    if (memory.get() == nullptr) {
        return 0;
    }
    Selected selected(memory.get(), flag.bitmap);
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ::AlphaBlend(dc, x, flag_top(y, row_height, scale(12)), scale(18), scale(12), memory.get(), 0, 0,
                 flag.width, flag.height, blend);
    return scale(18) + scale(4);
}
