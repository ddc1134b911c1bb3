#pragma once
// Small PNG files made in a test from raw pixel rows, for the picture decoders.
#include <cstdint>
#include <string>

#include <zlib.h>

namespace png_support {

inline void put_u32be(std::string& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
}

inline void put_chunk(std::string& png, const char* type, const std::string& data) {
    std::string length(4, '\0');
    put_u32be(length, 0, static_cast<std::uint32_t>(data.size()));
    std::string body = type + data;
    std::string crc(4, '\0');
    put_u32be(crc, 0,
              static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    png += length + body + crc;
}

// An 8-bit PNG of colour type 2 (RGB) or 6 (RGBA) holding `pixels`, rows top-down without padding.
inline std::string png_of(std::uint32_t w, std::uint32_t h, char colour_type, const std::string& pixels) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr(13, '\0');
    put_u32be(ihdr, 0, w);
    put_u32be(ihdr, 4, h);
    ihdr[8] = 8;
    ihdr[9] = colour_type;
    put_chunk(png, "IHDR", ihdr);
    const size_t stride = h == 0 ? 0 : pixels.size() / h;
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw += '\0';  // filter: none
        raw += pixels.substr(y * stride, stride);
    }
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_len, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(packed_len);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

}  // namespace png_support
