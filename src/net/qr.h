#pragma once
// Reading a subscription address from a QR code picture: picture bytes or a picture file are decoded
// (PNG, JPEG, GIF, BMP, WebP), turned grey and handed to the QR reader. Failures carry a short text
// for the user's message box; only decoding failures are logged, with the decoder's own reason.
//
// `chinese` picks the language of the user texts; callers pass the interface language of the moment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

// A decoded picture, rows top-down without padding, `channels` bytes a pixel: 1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA.
struct QrPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
};

// Pictures are refused from their header above this many pixels, before any pixel memory is taken:
// room for a 50-megapixel phone photo, not for a hostile header that asks for gigabytes.
inline constexpr std::uint64_t kQrMaxPixels = 52'000'000;
// A chosen file larger than this is refused unread; an uncompressed 32-bit BMP at the pixel limit fits.
inline constexpr std::uint64_t kQrMaxFileBytes = 256ull * 1024 * 1024;

// The format is told by the bytes' own signature.
[[nodiscard]] Result<std::string> qr_decode_bytes(std::string_view bytes, bool chinese);
// The format is told by the file name's extension (png, jpg, jpeg, gif, bmp, webp; any letter case),
// and the content must carry that format's signature.
[[nodiscard]] Result<std::string> qr_decode_file(const Path& file, bool chinese);
// The first QR payload that is not blank, trimmed.
[[nodiscard]] Result<std::string> qr_scan_image(const QrPicture& picture, bool chinese);

// Any picture of the five formats (told by its content) as 8-bit RGBA, with the same size limits and
// checks as a QR picture; the error is the decoder's reason. The program's other pictures use it, so
// it keeps one checked decoder.
[[nodiscard]] Result<QrPicture> decode_picture_rgba(std::string_view bytes);

// The pieces below are the decoders' side, exposed for tests.
enum class QrFormat { Png, Jpeg, Gif, Bmp, Webp };
// The format a file extension names (without the dot), or nothing for any other extension.
[[nodiscard]] std::optional<QrFormat> qr_format_of_extension(std::string_view extension);
// The format whose signature the bytes begin with, or nothing.
[[nodiscard]] std::optional<QrFormat> qr_format_of_content(std::string_view bytes);
// Decodes a picture of the given format; the error is the decoder's reason, for the log.
[[nodiscard]] Result<QrPicture> qr_decode_picture(std::string_view bytes, QrFormat format);
