/*
 * Checks QR reading from picture to text, and the picture decoder beneath it. Pictures come from
 * stored fixtures, from small PNGs built here, or from fixtures with a few header bytes changed in
 * place. Results pass through one helper that turns success and failure into comparable strings,
 * so a test can state the exact text or the exact message a user sees. Tests that care about
 * logging open a capture first, run the reader, and then search the lines written in that scope.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <zlib.h>

#include "base/folders.h"
#include "base/log.h"
#include "net/qr.h"
#include "png_support.h"
#include "qr_fixtures.h"
#include "support.h"

using png_support::png_of;
using qr_fixtures::Fixtures;

namespace {

// The last argument of the reading calls picks the language of these messages: false gives the
// English one, true the Chinese one.
constexpr const char* kOpenEn = "Could not open image";
constexpr const char* kOpenZh = "无法打开图片";
constexpr const char* kNoCodeEn = "No QR code found in image";
constexpr const char* kNoCodeZh = "图片里没有识别到二维码";

// Every log line written while the object lives, from a log folder of its own.
class LogCapture {
public:
    // data_ is a member, so it is already in place when this body runs and log_dir() is asked for.
    LogCapture() { (void)create_dir_all(log_dir()); }
    // Reads the files again on each call. A folder that cannot be listed counts as having no
    // lines, and text after the last newline is left out, so "a\nb" yields only "a".
    [[nodiscard]] std::vector<std::string> lines() const {
        std::vector<std::string> out;
        auto names = list_folder(log_dir());
        for (const auto& name : names ? *names : std::vector<std::string>{}) {
            std::string text = read_text(log_dir() / name);
            size_t start = 0;
            for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                out.push_back(text.substr(start, nl - start));
            }
        }
        return out;
    }
    // Counts lines, not occurrences: a line that holds the needle twice adds one.
    [[nodiscard]] int count(const std::string& needle) const {
        int n = 0;
        for (const auto& l : lines()) {
            n += l.find(needle) != std::string::npos;
        }
        return n;
    }

private:
    ScopedProgramData data_;
};

// The "<ok: ...>" wrapper keeps decoded text from being mistaken for an error message. For a
// failure only the outermost message is compared, not the causes under it.
std::string outer(const Result<std::string>& r) {
    return r ? "<ok: " + *r + ">" : r.error().outermost();
}

// Overwrites four existing bytes, highest first, so b must already reach at + 4. The value 10000
// (0x2710) becomes 00 00 27 10.
void put_u32be(std::string& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
}

void put_chunk(std::string& png, const char* type, const std::string& data) {
    std::string length(4, '\0');
    // A PNG chunk length covers the data alone, not the type or the CRC.
    put_u32be(length, 0, static_cast<std::uint32_t>(data.size()));
    png += length + type + data + std::string(4, '\0');  // the decoder does not check CRCs
}

// A 64 x 64 grey PNG whose pixel data inflates to 64 MiB of zeros: about 64 KiB of file.
std::string png_bomb() {
    std::string png = "\x89PNG\r\n\x1a\n";
    // The bytes left at zero are the colour type, compression, filter and interlace fields. A grey
    // picture of this size needs 64 rows of 1 filter byte plus 64 pixels, 4160 bytes in all, which
    // the 64 MiB exceeds by far.
    std::string ihdr(13, '\0');
    put_u32be(ihdr, 0, 64);
    put_u32be(ihdr, 4, 64);
    ihdr[8] = 8;  // bit depth; colour type 0 (grey)
    put_chunk(png, "IHDR", ihdr);
    // Zeroed fields make zlib use its default allocator.
    z_stream z{};
    deflateInit(&z, 9);
    // The same 1 MiB block is fed 64 times, so the full 64 MiB never sits in memory.
    std::string zeros(1 << 20, '\0'), packed;
    char out[65536];
    for (int i = 0; i < 64; ++i) {
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        // Z_FINISH ends the stream, so it may come only with the last block.
        const int flush = i == 63 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            // A completely filled buffer may mean that more output is waiting, so deflate runs
            // again until it leaves room. By then it has taken the whole input block.
            deflate(&z, flush);
            packed.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

}  // namespace

// The pixel strings are built with explicit lengths because they contain zero bytes, which would
// end a plain literal early.
TEST(Qr, RgbaEntryKeepsColourAndAlpha) {
    // 2 x 1 RGBA: opaque red and half-transparent blue-green; and the same as RGB without alpha.
    const std::string rgba("\xff\x00\x00\xff\x00\x80\xc0\x40", 8);
    auto pic = decode_picture_rgba(png_of(2, 1, 6, rgba));
    ASSERT_TRUE(pic.has_value()) << pic.error().full();
    EXPECT_EQ(pic->width, 2u);
    EXPECT_EQ(pic->height, 1u);
    EXPECT_EQ(pic->channels, 4);
    EXPECT_EQ(std::string(pic->pixels.begin(), pic->pixels.end()), rgba);
    // RGB input gains an opaque alpha byte after each pixel, so 6 bytes come back as 8.
    auto rgb = decode_picture_rgba(png_of(2, 1, 2, std::string("\x01\x02\x03\xfd\xfe\xff", 6)));
    ASSERT_TRUE(rgb.has_value()) << rgb.error().full();
    EXPECT_EQ(std::string(rgb->pixels.begin(), rgb->pixels.end()),
              std::string("\x01\x02\x03\xff\xfd\xfe\xff\xff", 8));
    // The QR side still gets grey from the same decoder.
    auto grey = qr_decode_picture(png_of(2, 1, 6, rgba), QrFormat::Png);
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(grey->channels, 1);
    EXPECT_EQ(grey->pixels.size(), 2u);
    // The same checks as for QR pictures: no picture, a cut-off one, a hostile size.
    EXPECT_FALSE(decode_picture_rgba(""));
    EXPECT_FALSE(decode_picture_rgba("plain text"));
    std::string cut = png_of(2, 1, 6, rgba);
    // Signature and IHDR chunk take 8 + 25 = 33 bytes, so the cut at 40 leaves a valid header and
    // 7 bytes of what follows.
    EXPECT_FALSE(decode_picture_rgba(cut.substr(0, 40)));
    std::string big = png_of(2, 1, 6, rgba);
    // Width sits at offset 16, after the 8-byte signature, the chunk length and the type; height
    // follows at 20.
    put_u32be(big, 16, 10000);
    put_u32be(big, 20, 10000);
    auto refused = decode_picture_rgba(big);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().full().find("larger than the limit"), std::string::npos);
    auto bomb = decode_picture_rgba(png_bomb());
    ASSERT_FALSE(bomb);
    EXPECT_NE(bomb.error().full().find("more data than its size holds"), std::string::npos);
}

// Runs each format through both entry points, by path and by content, and in both languages.
// Success must give the same text and leave the log empty.
TEST(Qr, EveryFormatDecodesToTheExactText) {
    REQUIRE_QR_FIXTURES();
    const auto& fx = Fixtures::get();
    for (const char* name : {"url.png", "url.jpg", "url.gif", "url.bmp", "url3.bmp", "url-rgb.png",
                             "url-rgba.png", "url.webp", "url-lossless.webp"}) {
        LogCapture log;
        EXPECT_EQ(outer(qr_decode_file(fx.path(name), false)), std::string("<ok: ") + qr_fixtures::kUrl + ">")
            << name;
        EXPECT_EQ(outer(qr_decode_bytes(fx.bytes(name), true)),
                  std::string("<ok: ") + qr_fixtures::kUrl + ">")
            << name;
        EXPECT_TRUE(log.lines().empty()) << name;
    }
}

TEST(Qr, PayloadsAreTrimmedAndBlankOrBrokenCodesSkipped) {
    REQUIRE_QR_FIXTURES();
    const auto& fx = Fixtures::get();
    struct Case {
        const char* file;
        std::string want;
    } cases[] = {
        {"newline.png", qr_fixtures::kSecondUrl},  // "\r\n" after the address
        {"unicode.png", qr_fixtures::kUnicodeUrl},
        // Whichever of the two the reader reports first, the blank one is passed over.
        {"blank-then-url.png", qr_fixtures::kUrl},
        {"url-then-blank.png", qr_fixtures::kUrl},
        {"damaged-and-second.png", qr_fixtures::kSecondUrl},
    };
    // A picture can hold several codes, and the reader must go on past a blank or unreadable one
    // until it finds usable text.
    for (const auto& c : cases) {
        EXPECT_EQ(outer(qr_decode_file(fx.path(c.file), false)), "<ok: " + c.want + ">") << c.file;
    }
    // The damaged code on its own really is unreadable, so the case above shows the skip.
    EXPECT_EQ(outer(qr_decode_file(fx.path("damaged.png"), false)), kNoCodeEn);
}

// A picture that opens but holds no code is an ordinary outcome, so unlike a broken picture it
// leaves no log line.
TEST(Qr, PictureWithoutCodeFailsQuietly) {
    REQUIRE_QR_FIXTURES();
    const auto& fx = Fixtures::get();
    LogCapture log;
    EXPECT_EQ(outer(qr_decode_file(fx.path("plain.png"), false)), kNoCodeEn);
    EXPECT_EQ(outer(qr_decode_bytes(fx.bytes("plain.png"), true)), kNoCodeZh);
    EXPECT_EQ(outer(qr_decode_file(fx.path("blank.png"), false)), kNoCodeEn);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Qr, BytesThatAreNoGoodPictureFailWithOneLogLine) {
    REQUIRE_QR_FIXTURES();
    const std::string png = Fixtures::get().bytes("url.png");
    const std::string webp = Fixtures::get().bytes("url.webp");
    const std::string bmp = Fixtures::get().bytes("url3.bmp");
    // Half of more than 200 bytes is at least 100, so the truncated PNG below still has its whole
    // 33-byte signature and header and fails later, in the data.
    ASSERT_GT(png.size(), 200u);
    // A Huffman table that counts 512 codes: the decoder would write past its table.
    std::string jpeg = Fixtures::get().bytes("url.jpg");
    const size_t dht = jpeg.find("\xFF\xC4");
    ASSERT_NE(dht, std::string::npos);
    // Marker (2), segment length (2) and table id (1) come before the 16 counts, hence dht + 5.
    // Each count becomes 0x20, and 16 x 32 = 512.
    jpeg.replace(dht + 5, 16, 16, '\x20');
    struct Case {
        const char* why;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "https://not.a.picture/"},
        {"truncated PNG", png.substr(0, png.size() / 2)},
        {"PNG signature only", png.substr(0, 8)},
        {"truncated WebP", webp.substr(0, webp.size() / 2)},
        {"RIFF without WEBP", "RIFF\x10\0\0\0WAVEfmt "},
        {"JPEG with an overfull Huffman table", jpeg},
        {"BMP cut off in its last row", bmp.substr(0, bmp.size() - 8)},
        {"BMP header alone", bmp.substr(0, 54)},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(outer(qr_decode_bytes(c.bytes, false)), kOpenEn) << c.why;
        EXPECT_EQ(log.count(" ERROR qr image bytes: "), 1) << c.why;
        // With the count above, this shows that the one matching line is the only line, so a
        // failure is not reported twice.
        EXPECT_EQ(log.lines().size(), 1u) << c.why;
    }
    EXPECT_EQ(outer(qr_decode_bytes("nothing", true)), kOpenZh);
}

// The extension is what follows the last dot, in any letter case. It must name a known format and
// the content must agree with it: a good PNG still fails as .txt or .gif.
TEST(Qr, FileFormatComesFromTheExtension) {
    REQUIRE_QR_FIXTURES();
    TempDir dir;
    const std::string png = Fixtures::get().bytes("url.png");
    const std::string want = std::string("<ok: ") + qr_fixtures::kUrl + ">";
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"UPPER.PNG", png, true},
        {"photo.JpEg", Fixtures::get().bytes("url.jpg"), true},
        {"a.b.webp", Fixtures::get().bytes("url.webp"), true},
        {"订阅二维码.Gif", Fixtures::get().bytes("url.gif"), true},
        {"qr.txt", png, false},  // an unlisted extension
        {"qr", png, false},      // none at all
        {"png", png, false},     // a name, not an extension
        {"qr.gif", png, false},  // the content is not what the name says
        {"qr.jpg", std::string(), false},
        {"qr.bmp", png.substr(0, png.size() / 2), false},
    };
    for (const auto& c : cases) {
        write_text(dir.path() / c.name, c.bytes);
        // A fresh capture for each case keeps one case's error line out of the next case's count.
        LogCapture log;
        EXPECT_EQ(outer(qr_decode_file(dir.path() / c.name, false)), c.ok ? want : kOpenEn) << c.name;
        EXPECT_EQ(log.count(" ERROR qr image open: "), c.ok ? 0 : 1) << c.name;
    }
    LogCapture log;
    EXPECT_EQ(outer(qr_decode_file(dir.path() / "missing.png", true)), kOpenZh);
    // Counted before the folder is opened below, so the one line belongs to the missing file.
    EXPECT_EQ(log.count(" ERROR qr image open: "), 1);
    EXPECT_EQ(outer(qr_decode_file(dir.path(), false)), kOpenEn);  // a folder
}

TEST(Qr, OversizedPicturesAreRefusedFromTheHeader) {
    REQUIRE_QR_FIXTURES();
    // Headers that promise far more pixels than the bound; the decoders would try to allocate them.
    std::string png = Fixtures::get().bytes("url.png");
    put_u32be(png, 16, 10000);  // IHDR width
    put_u32be(png, 20, 10000);  // IHDR height
    std::string gif = Fixtures::get().bytes("url.gif");
    // After the 6-byte signature come width and height, 16 bits each.
    gif[6] = gif[7] = gif[8] = gif[9] = '\xff';  // logical screen 65535 x 65535
    std::string webp = Fixtures::get().bytes("url-lossless.webp");
    // The offsets below hold only for a lossless file whose first chunk is VP8L: 12 bytes of RIFF
    // header, 8 of chunk header and 1 signature byte put the size fields at 21.
    ASSERT_EQ(webp.substr(12, 4), "VP8L");
    webp[21] = webp[22] = webp[23] = '\xff';  // 14-bit width and height fields all ones: 16384 x 16384
    // Two 14-bit fields take 28 bits, three bytes and the low half of this one. The upper four
    // bits hold other fields and keep their value. The fields store size minus one, so 16383 means
    // 16384.
    webp[24] = static_cast<char>(webp[24] | 0x0f);
    std::string bmp = Fixtures::get().bytes("url3.bmp");
    // Written high byte first, the value gives 00 40 00 00, which a little-endian reader takes as
    // 0x4000 = 16384.
    put_u32be(bmp, 18, 0x00400000);  // width 16384, little-endian
    put_u32be(bmp, 22, 0x00400000);  // height 16384
    for (const auto& [why, bytes] : {std::pair{"PNG", png}, {"GIF", gif}, {"WebP", webp}, {"BMP", bmp}}) {
        LogCapture log;
        EXPECT_EQ(outer(qr_decode_bytes(bytes, false)), kOpenEn) << why;
        EXPECT_EQ(log.count("larger than the limit"), 1) << why;
    }
    {
        // Pixel data that inflates far beyond what the header's size holds stops at that size.
        LogCapture log;
        EXPECT_EQ(outer(qr_decode_bytes(png_bomb(), false)), kOpenEn);
        EXPECT_EQ(log.count("more data than its size holds"), 1);
    }
    TempDir dir;
    // The same oversized PNG by way of a file: the limit holds there too, but the log line carries
    // the file prefix.
    write_text(dir.path() / "big.png", png);
    LogCapture log;
    EXPECT_EQ(outer(qr_decode_file(dir.path() / "big.png", false)), kOpenEn);
    EXPECT_EQ(log.count(" ERROR qr image open: "), 1);
    EXPECT_EQ(log.count("larger than the limit"), 1);
}

TEST(Qr, ScanTurnsAnyPixelFormatGrey) {
    // A synthetic picture: the scan must accept every channel count and refuse inconsistent ones.
    REQUIRE_QR_FIXTURES();
    auto grey = qr_decode_picture(Fixtures::get().bytes("url.png"), QrFormat::Png);
    ASSERT_TRUE(grey.has_value());
    ASSERT_EQ(grey->channels, 1);
    for (int channels = 1; channels <= 4; ++channels) {
        QrPicture p{grey->width, grey->height, channels, {}};
        // The grey value is repeated in each colour channel, so the picture looks the same for
        // every channel count.
        for (std::uint8_t v : grey->pixels) {
            for (int c = 0; c < channels; ++c) {
                // Grey-alpha and RGBA get a transparent alpha: it must not matter.
                p.pixels.push_back(c == 3 || (channels == 2 && c == 1) ? 0 : v);
            }
        }
        EXPECT_EQ(outer(qr_scan_image(p, false)), std::string("<ok: ") + qr_fixtures::kUrl + ">") << channels;
    }
    // One byte short of width x height x channels. A mismatch must give the open error, not "no
    // code", and must be caught before the pixels are read.
    QrPicture bad{grey->width, grey->height, 1, grey->pixels};
    bad.pixels.pop_back();
    EXPECT_EQ(outer(qr_scan_image(bad, false)), kOpenEn);
    EXPECT_EQ(outer(qr_scan_image(QrPicture{}, false)), kOpenEn);
    // Five channels is outside the accepted range of 1 to 4.
    EXPECT_EQ(outer(qr_scan_image(QrPicture{grey->width, grey->height, 5, {}}, false)), kOpenEn);
}

// Lengths are given because the RIFF samples contain zero bytes, where a C string would stop after
// 4. The samples one byte short show that a partial signature is not accepted.
TEST(Qr, SignaturesAndExtensions) {
    struct Case {
        const char* bytes;
        size_t len;
        std::optional<QrFormat> want;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n", 8, QrFormat::Png},
        {"\x89PNG\r\n\x1a", 7, std::nullopt},
        {"\xff\xd8\xff\xe0", 4, QrFormat::Jpeg},
        {"GIF89a", 6, QrFormat::Gif},
        {"GIF87a", 6, QrFormat::Gif},
        {"GIF88a", 6, std::nullopt},
        {"BM", 2, QrFormat::Bmp},
        {"RIFF\0\0\0\0WEBP", 12, QrFormat::Webp},
        {"RIFF\0\0\0\0WEB", 11, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qr_format_of_content(std::string_view(c.bytes, c.len)), c.want) << c.bytes;
    }
    // Extensions are passed without the dot and match in any letter case.
    EXPECT_EQ(qr_format_of_extension("JPG"), QrFormat::Jpeg);
    EXPECT_EQ(qr_format_of_extension("Jpeg"), QrFormat::Jpeg);
    EXPECT_EQ(qr_format_of_extension("WEBP"), QrFormat::Webp);
    EXPECT_EQ(qr_format_of_extension("tif"), std::nullopt);
    EXPECT_EQ(qr_format_of_extension(""), std::nullopt);
}
