#include "ui/aa_win.h"

#include <algorithm>
#include <cstring>

#include "ui/paint_win.h"

void aa_blit(HDC dc, int x, int y, const AaImage& image) {
    if (image.width < 1 || image.height < 1 || image.pixels.empty()) {
        return;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = image.width;
    info.bmiHeader.biHeight = -image.height;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    GdiObject<HBITMAP> bitmap(::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || bits == nullptr) {
        return;
    }
    const size_t size = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
    std::memcpy(bits, image.pixels.data(), std::min(size, image.pixels.size()));
    MemoryDc memory(dc);
    if (memory.get() == nullptr) {
        return;
    }
    Selected selected(memory.get(), bitmap.get());
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ::AlphaBlend(dc, x, y, image.width, image.height, memory.get(), 0, 0, image.width, image.height, blend);
}
