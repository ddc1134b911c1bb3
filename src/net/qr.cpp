/*
 * Turns picture bytes or a picture file into the text of the first QR code found in it, and also
 * decodes pictures to RGBA. Both QR entry points recognise the format, decode to a plain pixel
 * buffer, then hand that buffer to the ZBar scan. stb_image decodes PNG, JPEG, GIF and BMP, while
 * libwebp decodes WebP. Pixel counts are checked from the header before a decoder allocates its
 * output. Decoding errors are logged in detail, and the caller gets one of two short texts, in
 * Chinese or English.
 */
#include "net/qr.h"

#include <zbar.h>

#include <climits>
#include <memory>

#include <webp/decode.h>

#include "base/log.h"
#include "base/text.h"

// The picture decoders: only the four formats a QR picture comes in, from memory only (files are read
// by us, so paths stay UTF-8 on every platform), with the long failure texts for the log. The header
// is Debian's with bounds added to its JPEG and PNG readers (cmake/stb_image_fixes.cmake). Its asserts
// fire on hostile input, so they are off in every build, as in release builds.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ASSERT(x) ((void)0)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_FAILURE_USERMSG
#include <kelpa_stb/stb_image.h>

namespace {

// Given when there is no usable picture: a read or decode failure, or a pixel buffer that
// contradicts its own dimensions. A picture that was scanned without result gets the other text.
std::string open_failed_text(bool chinese) {
    return chinese ? "无法打开图片" : "Could not open image";
}

std::string no_code_text(bool chinese) {
    return chinese ? "图片里没有识别到二维码" : "No QR code found in image";
}

const char* format_name(QrFormat f) {
    switch (f) {
    case QrFormat::Png:
        return "PNG";
    case QrFormat::Jpeg:
        return "JPEG";
    case QrFormat::Gif:
        return "GIF";
    case QrFormat::Bmp:
        return "BMP";
    case QrFormat::Webp:
        return "WebP";
    }
    return "?";
}

// The parameters are 64-bit so that the product of two 32-bit dimensions cannot wrap: 65536 x
// 65536 would be 0 in 32-bit arithmetic and pass the limit. Zero dimensions are refused too, so
// code after a successful check may compute height - 1 or divide rows without an empty case.
Result<> check_pixel_count(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) {
        return fail("picture has no pixels");
    }
    if (width * height > kQrMaxPixels) {
        return fail("picture of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels is larger than the limit of " + std::to_string(kQrMaxPixels) + " pixels");
    }
    return {};
}

// Pixels come from stb_image's own allocator, so they must go back through its free function
// rather than delete.
struct StbFree {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// stb_image reads the missing rows of a cut-off BMP as zeros, so a few hundred bytes could pass for a
// picture of tens of megapixels. An uncompressed BMP must hold every row its header declares (the
// last one may lack its padding); other layouts are left for the decoder to judge.
Result<> check_bmp_rows(std::string_view b) {
    // Builds little-endian values byte by byte, so neither alignment nor the machine's byte order
    // matters. There is no bounds check inside: the size tests below must come before each read.
    auto u16 = [&](size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) |
                                          static_cast<unsigned char>(b[at + 1]) << 8);
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // 26 bytes is the 14-byte file header plus the smallest, 12-byte info header, and covers the
    // reads up to offset 25. Shorter data is not an error here; the decoder decides.
    if (b.size() < 26) {
        return {};
    }
    const std::uint64_t offset = u32(10), header = u32(14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    // The 12-byte header has 16-bit dimensions, the later ones 32-bit. The second branch needs 34
    // bytes because the compression field occupies offsets 30 to 33.
    if (header == 12) {
        width = u16(18);
        height = static_cast<std::int16_t>(u16(20));
        bits = u16(24);
    } else if (header >= 40 && b.size() >= 34) {
        width = static_cast<std::int32_t>(u32(18));
        height = static_cast<std::int32_t>(u32(22));
        bits = u16(28);
        compression = u32(30);
    } else {
        return {};
    }
    // Only these two values mean rows stored at a fixed size per pixel, which is what the length
    // calculation below depends on. Run-length data has no predictable size.
    if (compression != 0 && compression != 3) {
        return {};
    }
    // A negative height marks rows stored top to bottom, so only the magnitude counts. The 64-bit
    // type lets even the lowest 32-bit value be negated without overflow.
    const std::uint64_t w = static_cast<std::uint64_t>(width < 0 ? -width : width);
    const std::uint64_t h = static_cast<std::uint64_t>(height < 0 ? -height : height);
    // A count over the limit is passed over here, not reported. Leaving at this point also keeps
    // the multiplications below far from 64-bit overflow.
    if (w == 0 || h == 0 || bits == 0 || !check_pixel_count(w, h)) {
        return {};
    }
    // Rows are padded to whole 4-byte units. For 5 pixels of 24 bits, 120 bits round up to 4
    // units, so the stride is 16 bytes.
    const std::uint64_t stride = (w * bits + 31) / 32 * 4;
    // All rows but the last count with padding, the last without. With a stride of 16, 3 rows and
    // pixel data at offset 54, the file needs 54 + 32 + 15 = 101 bytes.
    if (b.size() < offset + stride * (h - 1) + (w * bits + 7) / 8) {
        return fail("BMP data ends before its last row");
    }
    return {};
}

// stb_image tells the format from the content; callers have already matched the signature. `channels`
// is what the caller wants back: 1 (grey) or 4 (RGBA).
Result<QrPicture> decode_with_stb(std::string_view bytes, int channels) {
    // stb_image takes the length as an int, so a larger size would be cut by the cast below.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        return fail("picture data too large");
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, n = 0;
    // Reads the header only, so an oversized picture is refused before memory for its pixels is
    // requested.
    if (stbi_info_from_memory(data, len, &w, &h, &n) == 0) {
        return fail(stbi_failure_reason());
    }
    if (auto ok = check_pixel_count(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)); !ok) {
        return fail(ok.error());
    }
    if (qr_format_of_content(bytes) == QrFormat::Bmp) {
        if (auto ok = check_bmp_rows(bytes); !ok) {
            return fail(ok.error());
        }
    }
    // Grey straight from the decoder for QR pictures: its own luminance conversion, and a quarter of
    // the memory.
    std::unique_ptr<stbi_uc, StbFree> px(stbi_load_from_memory(data, len, &w, &h, &n, channels));
    if (!px) {
        return fail(stbi_failure_reason());
    }
    // The load call writes w and h again, and the copy below is sized from them, so the limit is
    // applied to these values as well.
    if (auto ok = check_pixel_count(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)); !ok) {
        return fail(ok.error());
    }
    QrPicture pic;
    pic.width = static_cast<std::uint32_t>(w);
    pic.height = static_cast<std::uint32_t>(h);
    // The buffer has the requested channel count. n holds what the source picture had and must not
    // be used for sizing.
    pic.channels = channels;
    pic.pixels.assign(px.get(), px.get() + static_cast<size_t>(pic.width) * pic.height * channels);
    return pic;
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// status without a text. The final return covers values outside the enum.
const char* webp_status_text(VP8StatusCode s) {
    switch (s) {
    case VP8_STATUS_OK:
        return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "webp: out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "webp: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "webp: corrupt bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "webp: unsupported feature";
    case VP8_STATUS_SUSPENDED:
        return "webp: decoding suspended";
    case VP8_STATUS_USER_ABORT:
        return "webp: decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "webp: truncated data";
    }
    return "webp: unknown error";
}

// Gives 3 or 4 channels, never 1, so a WebP picture is converted to grey in the scan step instead
// of here. Animated files are refused from the header, before any pixel is decoded.
Result<QrPicture> decode_with_webp(std::string_view bytes, bool rgba) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (VP8StatusCode s = WebPGetFeatures(data, bytes.size(), &features); s != VP8_STATUS_OK) {
        return fail(webp_status_text(s));
    }
    if (features.has_animation) {
        return fail("webp: animated pictures are not supported");
    }
    if (auto ok = check_pixel_count(static_cast<std::uint32_t>(features.width),
                                    static_cast<std::uint32_t>(features.height));
        !ok) {
        return fail(ok.error());
    }
    // Decoded straight into our own buffer; for QR pictures alpha is dropped, as the luminance
    // conversion ignores it.
    QrPicture pic;
    pic.width = static_cast<std::uint32_t>(features.width);
    pic.height = static_cast<std::uint32_t>(features.height);
    pic.channels = rgba ? 4 : 3;
    // Rows are packed without padding, as the scan's size check expects: 100 x 50 pixels in RGB
    // give a stride of 300 and a buffer of 15000 bytes.
    const size_t stride = static_cast<size_t>(pic.width) * static_cast<size_t>(pic.channels);
    pic.pixels.resize(stride * pic.height);
    auto* decoded = rgba ? WebPDecodeRGBAInto(data, bytes.size(), pic.pixels.data(), pic.pixels.size(),
                                              static_cast<int>(stride))
                         : WebPDecodeRGBInto(data, bytes.size(), pic.pixels.data(), pic.pixels.size(),
                                             static_cast<int>(stride));
    if (decoded == nullptr) {
        return fail("webp: corrupt picture");
    }
    return pic;
}

// The standard luminance of the picture decoders, the same weights stb_image uses for its own grey.
std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
}

struct ZbarScannerFree {
    void operator()(zbar::zbar_image_scanner_t* s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct ZbarImageFree {
    void operator()(zbar::zbar_image_t* i) const { zbar::zbar_image_destroy(i); }
};

// Returns what follows the last dot, without the dot and with its letter case kept: "a.b.PNG"
// gives "PNG". A name with no dot, or one ending in a dot, gives an empty string.
std::string extension_of(const Path& file) {
    const std::string name = path_to_utf8(file.filename());
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

// Expects the extension without its dot. Letter case is ignored, and an empty extension matches
// nothing.
std::optional<QrFormat> qr_format_of_extension(std::string_view extension) {
    const std::string e = ascii_lowercase(extension);
    if (e == "png") {
        return QrFormat::Png;
    }
    if (e == "jpg" || e == "jpeg") {
        return QrFormat::Jpeg;
    }
    if (e == "gif") {
        return QrFormat::Gif;
    }
    if (e == "bmp") {
        return QrFormat::Bmp;
    }
    if (e == "webp") {
        return QrFormat::Webp;
    }
    return std::nullopt;
}

// Looks at leading bytes only, so a match does not mean the picture is intact; the decoder finds
// that out. Data too short for a signature simply fails to match.
std::optional<QrFormat> qr_format_of_content(std::string_view b) {
    using namespace std::string_view_literals;
    if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) {
        return QrFormat::Png;
    }
    if (b.starts_with("\xFF\xD8\xFF"sv)) {
        return QrFormat::Jpeg;
    }
    if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) {
        return QrFormat::Gif;
    }
    if (b.starts_with("BM"sv)) {
        return QrFormat::Bmp;
    }
    // RIFF is a container shared with other kinds of file, so the type at offset 8 must match too.
    // Bytes 4 to 7 hold a length and are skipped.
    if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) {
        return QrFormat::Webp;
    }
    return std::nullopt;
}

// The content must agree with the format the caller expects, so a PNG named .jpg is refused.
// Unrecognised content compares unequal to every format and fails the same way.
Result<QrPicture> qr_decode_picture(std::string_view bytes, QrFormat format) {
    if (qr_format_of_content(bytes) != format) {
        return fail(std::string("not a ") + format_name(format) + " picture");
    }
    return format == QrFormat::Webp ? decode_with_webp(bytes, false) : decode_with_stb(bytes, 1);
}

Result<QrPicture> decode_picture_rgba(std::string_view bytes) {
    const std::optional<QrFormat> format = qr_format_of_content(bytes);
    if (!format) {
        return fail("not a PNG, JPEG, GIF, BMP or WebP picture");
    }
    return *format == QrFormat::Webp ? decode_with_webp(bytes, true) : decode_with_stb(bytes, 4);
}

// Accepts pictures of 1 to 4 channels from any caller, so it first verifies that the buffer
// matches its dimensions; the conversion loop then cannot run past the end. For example, 2 x 2
// pixels in 3 channels must be exactly 12 bytes.
Result<std::string> qr_scan_image(const QrPicture& pic, bool chinese) {
    const std::uint64_t count = static_cast<std::uint64_t>(pic.width) * pic.height;
    if (pic.channels < 1 || pic.channels > 4 || !check_pixel_count(pic.width, pic.height) ||
        pic.pixels.size() != count * static_cast<std::uint64_t>(pic.channels)) {
        return fail(open_failed_text(chinese));
    }
    std::vector<std::uint8_t> converted;
    // A one-channel picture is scanned in place, without a copy. Both possible buffers are
    // declared before the ZBar image, so they are destroyed after it, which matters because the
    // image only borrows the pixels.
    const std::uint8_t* grey = pic.pixels.data();
    if (pic.channels != 1) {
        converted.resize(count);
        const std::uint8_t* p = pic.pixels.data();
        for (std::uint64_t i = 0; i < count; ++i, p += pic.channels) {
            // Grey with alpha keeps its grey; alpha is ignored, as by the decoders' own conversion.
            converted[i] = pic.channels < 3 ? p[0] : luma(p[0], p[1], p[2]);
        }
        grey = converted.data();
    }

    std::unique_ptr<zbar::zbar_image_scanner_t, ZbarScannerFree> scanner(zbar::zbar_image_scanner_create());
    std::unique_ptr<zbar::zbar_image_t, ZbarImageFree> image(zbar::zbar_image_create());
    if (!scanner || !image) {
        return fail(no_code_text(chinese));
    }
    // QR codes only: other symbologies would cost time and could answer with a barcode's digits.
    (void)zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    (void)zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // Y800 is one byte of luminance per pixel with no row padding, so the pixel count is also the
    // data length passed below.
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), pic.width, pic.height);
    // No cleanup handler: the pixels stay ours and outlive the image.
    zbar::zbar_image_set_data(image.get(), grey, static_cast<unsigned long>(count), nullptr);
    // Zero means nothing was found and a negative value means the scan failed; both give the same
    // text.
    if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) {
        return fail(no_code_text(chinese));
    }
    for (const zbar::zbar_symbol_t* sym = zbar::zbar_image_first_symbol(image.get()); sym != nullptr;
         sym = zbar::zbar_symbol_next(sym)) {
        if (zbar::zbar_symbol_get_type(sym) != zbar::ZBAR_QRCODE) {
            continue;
        }
        const char* data = zbar::zbar_symbol_get_data(sym);
        if (data == nullptr) {
            continue;
        }
        // The length is passed explicitly, so a zero byte inside the payload does not cut it
        // short. The view points into memory owned by the image, hence the copy into a string
        // before returning.
        const std::string_view payload =
            trim_unicode(std::string_view(data, zbar::zbar_symbol_get_data_length(sym)));
        // A code holding nothing but white space is skipped, and the search goes on. With several
        // codes in the picture, the first one with text wins.
        if (!payload.empty()) {
            return std::string(payload);
        }
    }
    return fail(no_code_text(chinese));
}

Result<std::string> qr_decode_bytes(std::string_view bytes, bool chinese) {
    // The lambda gathers every failure before the scan into one Result, so there is a single place
    // that logs the detail and answers with the general text.
    Result<QrPicture> pic = [&]() -> Result<QrPicture> {
        const std::optional<QrFormat> format = qr_format_of_content(bytes);
        if (!format) {
            return fail("not a PNG, JPEG, GIF, BMP or WebP picture");
        }
        return qr_decode_picture(bytes, *format);
    }();
    if (!pic) {
        log_line(kError, "qr image bytes: " + pic.error().full());
        return fail(open_failed_text(chinese));
    }
    return qr_scan_image(*pic, chinese);
}

// The extension chooses the expected format and the content must then confirm it, so a file with
// no known picture extension is refused without being read.
Result<std::string> qr_decode_file(const Path& file, bool chinese) {
    Result<QrPicture> pic = [&]() -> Result<QrPicture> {
        const std::string ext = extension_of(file);
        const std::optional<QrFormat> format = qr_format_of_extension(ext);
        if (!format) {
            return fail(ext.empty() ? std::string("file name has no picture extension")
                                    : "unsupported picture extension \"." + ext + "\"");
        }
        // Keeps an oversized file from being loaded into memory. If the size cannot be queried,
        // this step is passed over and the read below reports any real problem.
        if (auto size = query_file_size(file); size && *size > kQrMaxFileBytes) {
            return fail("file of " + std::to_string(*size) + " bytes is larger than the limit of " +
                        std::to_string(kQrMaxFileBytes) + " bytes");
        }
        Result<std::string> bytes = read_whole_file(file);
        if (!bytes) {
            return fail(bytes.error());
        }
        // Checked again on the bytes actually read, since the file may have grown after the query
        // or the query may have failed.
        if (bytes->size() > kQrMaxFileBytes) {
            return fail("file is larger than the limit of " + std::to_string(kQrMaxFileBytes) + " bytes");
        }
        return qr_decode_picture(*bytes, *format);
    }();
    if (!pic) {
        // The log line carries the path and the full reason, while the caller gets only the
        // general text. The error is moved from here, so pic must not be used for it afterwards.
        log_line(kError, "qr image open: " + std::move(pic.error()).context(path_to_utf8(file)).full());
        return fail(open_failed_text(chinese));
    }
    return qr_scan_image(*pic, chinese);
}
