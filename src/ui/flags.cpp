#include "ui/flags.h"

#include <algorithm>

#include "net/qr.h"

std::optional<std::string_view> flag_picture_png(std::string_view key) {
    for (const FlagPicture& p : builtin_flag_pictures()) {
        if (p.key == key) {
            return p.png;
        }
    }
    return std::nullopt;
}

std::optional<FlagPixels> premultiplied_flag_pixels(std::string_view png) {
    Result<QrPicture> pic = decode_picture_rgba(png);
    if (!pic || pic->channels != 4 || pic->width < 1 || pic->height < 1) {
        return std::nullopt;
    }
    FlagPixels out;
    out.width = static_cast<std::int32_t>(pic->width);
    out.height = static_cast<std::int32_t>(pic->height);
    out.bgra.resize(pic->pixels.size());
    for (size_t i = 0; i + 3 < pic->pixels.size(); i += 4) {
        const unsigned r = pic->pixels[i], g = pic->pixels[i + 1], b = pic->pixels[i + 2],
                       a = pic->pixels[i + 3];
        out.bgra[i] = static_cast<std::uint8_t>(b * a / 255);
        out.bgra[i + 1] = static_cast<std::uint8_t>(g * a / 255);
        out.bgra[i + 2] = static_cast<std::uint8_t>(r * a / 255);
        out.bgra[i + 3] = static_cast<std::uint8_t>(a);
    }
    return out;
}

int flag_top(int row_top, int row_height, int flag_height) {
    return row_top + std::max(0, (row_height - flag_height) / 2);
}
