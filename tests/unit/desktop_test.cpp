#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ui/desktop.h"

namespace {

void put32(std::string& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

std::uint32_t get32(const std::string& b, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    }
    return v;
}

// A packed DIB: a header of the given size, then `rest` bytes of table and bits.
std::string make_dib(std::uint32_t header,
                     std::uint16_t bits,
                     std::uint32_t compression,
                     std::uint32_t used,
                     size_t rest) {
    std::string d(header + rest, '\x5a');
    put32(d, 0, header);
    d[14] = static_cast<char>(bits & 0xFF);
    d[15] = static_cast<char>(bits >> 8);
    put32(d, 16, compression);
    put32(d, 32, used);
    return d;
}

}  // namespace

TEST(Desk, DibToBmpFile) {
    struct Case {
        const char* why;
        std::string dib;
        std::optional<std::uint32_t> offset;  // none: no BMP at all
    } cases[] = {
        {"8-bit, used-colour count 0: a full 256-entry table", make_dib(40, 8, 0, 0, 1024 + 64),
         14 + 40 + 1024},
        {"8-bit with 16 colours used", make_dib(40, 8, 0, 16, 64 + 64), 14 + 40 + 64},
        {"1-bit, count 0", make_dib(40, 1, 0, 0, 8 + 16), 14 + 40 + 8},
        {"24-bit has no table even with a count", make_dib(40, 24, 0, 99, 48), 14 + 40},
        {"BI_BITFIELDS with a 40-byte header adds the masks", make_dib(40, 32, 3, 0, 12 + 16), 14 + 40 + 12},
        {"BI_BITFIELDS with a 124-byte header holds them inside", make_dib(124, 32, 3, 0, 16), 14 + 124},
        {"huge used-colour count falls back to the header end", make_dib(40, 8, 0, 0xFFFFFFFF, 64), 14 + 40},
        {"table longer than the data", make_dib(40, 8, 0, 0, 100), 14 + 40},
        {"table ending exactly at the end", make_dib(40, 4, 0, 0, 64), 14 + 40 + 64},
        {"header of exactly the whole DIB", make_dib(40, 24, 0, 0, 0), 14 + 40},
        {"39 bytes", std::string(39, '\0'), std::nullopt},
        {"12-byte core header", make_dib(12, 24, 0, 0, 40), std::nullopt},
        {"header size beyond the data",
         make_dib(40, 24, 0, 0, 20).replace(0, 4, std::string("\x80\0\0\0", 4)), std::nullopt},
    };
    for (const auto& c : cases) {
        auto bmp = dib_to_bmp_file(c.dib);
        ASSERT_EQ(bmp.has_value(), c.offset.has_value()) << c.why;
        if (!bmp) {
            continue;
        }
        ASSERT_EQ(bmp->size(), c.dib.size() + 14) << c.why;
        EXPECT_EQ(bmp->substr(0, 2), "BM") << c.why;
        EXPECT_EQ(get32(*bmp, 2), c.dib.size() + 14) << c.why;
        EXPECT_EQ(get32(*bmp, 6), 0u) << c.why;
        EXPECT_EQ(get32(*bmp, 10), *c.offset) << c.why;
        EXPECT_EQ(bmp->substr(14), c.dib) << c.why;
    }
}

TEST(Desk, HardwareAddressText) {
    using B = std::vector<std::uint8_t>;
    const B mac = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    struct Case {
        const char* why;
        std::vector<AdapterFacts> adapters;
        std::string want;
    } cases[] = {
        {"none", {}, ""},
        {"one adapter", {{true, 6, mac}}, "0a:1b:2c:3d:4e:5f"},
        {"down, loopback, short and zero ones are passed over",
         {{false, 6, {1, 2, 3, 4, 5, 6}},
          {true, kIfTypeSoftwareLoopback, {1, 2, 3, 4, 5, 7}},
          {true, 6, {1, 2, 3, 4, 5}},
          {true, 6, {0, 0, 0, 0, 0, 0}},
          {true, 71, mac}},
         "0a:1b:2c:3d:4e:5f"},
        {"first of two good ones",
         {{true, 6, mac}, {true, 6, {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}}},
         "0a:1b:2c:3d:4e:5f"},
        {"8-byte address", {{true, 6, {0, 0, 0, 0, 0, 0, 0, 1}}}, "00:00:00:00:00:00:00:01"},
        {"only the first 8 bytes count and are shown",
         {{true, 6, {0, 0, 0, 0, 0, 0, 0, 0, 9}}, {true, 6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
         "01:02:03:04:05:06:07:08"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mac_text_of_adapters(c.adapters), c.want) << c.why;
    }
    EXPECT_EQ(mac_text_of_adapters({{true, 6, mac}}).size(), 17u);
}

TEST(Desk, PictureFileExtensions) {
    for (const char* yes :
         {"a.png", "C:\\Users\\x\\PHOTO.JPEG", "b.JpG", "c.bmp", "d.GIF", "e.webp", ".png"}) {
        EXPECT_TRUE(has_picture_file_extension(yes)) << yes;
    }
    for (const char* no : {"a.txt", "png", "a.png.txt", "a.tif", "a.webp ", ""}) {
        EXPECT_FALSE(has_picture_file_extension(no)) << no;
    }
}

TEST(Desk, BrowserCandidates) {
    const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
    const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
    struct Case {
        const char* why;
        std::map<std::string, std::string> env;
        std::set<std::string> files;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing set", {}, {"C:\\P" + chrome}, {}},
        {"Chrome before Edge, each in folder order",
         {{"ProgramW6432", "C:\\P64"},
          {"ProgramFiles", "C:\\P"},
          {"ProgramFiles(x86)", "C:\\P86"},
          {"LOCALAPPDATA", "C:\\L"}},
         {"C:\\P64" + edge, "C:\\P86" + chrome, "C:\\L" + chrome, "C:\\P" + edge},
         {"C:\\P86" + chrome, "C:\\L" + chrome, "C:\\P64" + edge, "C:\\P" + edge}},
        {"one folder named twice, in another letter case",
         {{"ProgramW6432", "C:\\Program Files"}, {"ProgramFiles", "c:\\program files"}},
         {"C:\\Program Files" + chrome, "c:\\program files" + chrome},
         {"C:\\Program Files" + chrome}},
        {"missing files and empty values are skipped",
         {{"ProgramW6432", ""}, {"ProgramFiles", "C:\\P"}, {"LOCALAPPDATA", "C:\\L\\"}},
         {"C:\\L" + chrome},
         {"C:\\L" + chrome}},
    };
    for (const auto& c : cases) {
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto is_file = [&](const std::string& p) { return c.files.count(p) != 0; };
        EXPECT_EQ(browser_candidates(env, is_file), c.want) << c.why;
    }
}

namespace {

class FakeClipboard final : public ClipboardSource {
public:
    static constexpr std::uint32_t kPng = 0xC101, kImagePng = 0xC102;

    bool opens = true;
    std::map<std::uint32_t, std::optional<std::string>> formats;  // available ones; none: unreadable
    std::optional<std::pair<std::int32_t, std::int32_t>> bitmap;
    std::optional<std::string> dropped;
    std::map<std::string, std::string> files;

    int open_calls = 0, close_calls = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> bitmap_reads;
    std::vector<std::string> file_reads;

    bool open() override {
        ++open_calls;
        return opens;
    }
    void close() override { ++close_calls; }
    std::uint32_t register_format(std::string_view name) override {
        return name == "PNG" ? kPng : name == "image/png" ? kImagePng : 0;
    }
    bool available(std::uint32_t f) override {
        return formats.count(f) != 0 || (f == kCfBitmap && bitmap) || (f == kCfHdrop && dropped);
    }
    std::optional<std::string> read(std::uint32_t f) override {
        auto it = formats.find(f);
        return it == formats.end() ? std::nullopt : it->second;
    }
    std::optional<std::pair<std::int32_t, std::int32_t>> bitmap_size() override { return bitmap; }
    std::optional<std::string> bitmap_dib(std::int32_t w, std::int32_t h) override {
        bitmap_reads.emplace_back(w, h);
        return make_dib(40, 32, 0, 0, 16);
    }
    std::optional<std::string> first_dropped_file() override { return dropped; }
    std::optional<std::uint64_t> file_size(const std::string& p) override {
        auto it = files.find(p);
        return it == files.end() ? std::nullopt : std::optional<std::uint64_t>(it->second.size());
    }
    std::optional<std::string> read_file(const std::string& p) override {
        file_reads.push_back(p);
        auto it = files.find(p);
        return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

}  // namespace

TEST(Desk, ClipboardFormatOrder) {
    const std::string dib8 = make_dib(40, 8, 0, 0, 1024 + 4);
    const std::string dib8_bmp = *dib_to_bmp_file(dib8);
    const std::string bitmap_bmp = *dib_to_bmp_file(make_dib(40, 32, 0, 0, 16));
    struct Case {
        const char* why;
        std::function<void(FakeClipboard&)> setup;
        std::optional<std::string> want;
    } cases[] = {
        {"empty clipboard", [](FakeClipboard&) {}, std::nullopt},
        {"PNG beats a DIB and comes unchanged",
         [&](FakeClipboard& c) {
             c.formats = {{FakeClipboard::kPng, "png!"}, {kCfDib, dib8}};
         },
         "png!"},
        {"PNG before image/png",
         [&](FakeClipboard& c) {
             c.formats = {{FakeClipboard::kImagePng, "mime"}, {FakeClipboard::kPng, "png!"}};
         },
         "png!"},
        {"an unreadable PNG block (empty or too large) falls through",
         [&](FakeClipboard& c) {
             c.formats = {{FakeClipboard::kPng, std::nullopt}, {FakeClipboard::kImagePng, "mime"}};
         },
         "mime"},
        {"a DIB becomes a BMP file",
         [&](FakeClipboard& c) {
             c.formats = {{kCfDib, dib8}};
         },
         dib8_bmp},
        {"a broken DIB gives way to DIBV5",
         [&](FakeClipboard& c) {
             c.formats = {{kCfDib, std::string(20, 'x')}, {kCfDibV5, dib8}};
         },
         dib8_bmp},
        {"a bitmap within the pixel bound",
         [&](FakeClipboard& c) {
             c.bitmap = {{2048, 1024}};
             c.dropped = "C:\\x.png";
             c.files = {{"C:\\x.png", "file"}};
         },
         bitmap_bmp},
        {"a bitmap of 2,200,000 pixels is refused and the copied file is read",
         [&](FakeClipboard& c) {
             c.bitmap = {{2000, 1100}};
             c.dropped = "C:\\Pictures\\PHOTO.JPEG";
             c.files = {{"C:\\Pictures\\PHOTO.JPEG", "jpeg bytes"}};
         },
         "jpeg bytes"},
        {"a bitmap without size",
         [&](FakeClipboard& c) {
             c.bitmap = {{0, 5}};
         },
         std::nullopt},
        {"the first copied file is a text file",
         [&](FakeClipboard& c) {
             c.dropped = "C:\\notes.txt";
             c.files = {{"C:\\notes.txt", "text"}, {"C:\\b.png", "png"}};
         },
         std::nullopt},
        {"an empty picture file",
         [&](FakeClipboard& c) {
             c.dropped = "C:\\e.png";
             c.files = {{"C:\\e.png", ""}};
         },
         std::nullopt},
        {"a picture file over 8 MiB",
         [&](FakeClipboard& c) {
             c.dropped = "C:\\big.png";
             c.files = {{"C:\\big.png", std::string(kClipboardMaxBytes + 1, 'p')}};
         },
         std::nullopt},
        {"a picture file of exactly 8 MiB",
         [&](FakeClipboard& c) {
             c.dropped = "C:\\max.webp";
             c.files = {{"C:\\max.webp", std::string(kClipboardMaxBytes, 'w')}};
         },
         std::string(kClipboardMaxBytes, 'w')},
    };
    for (const auto& c : cases) {
        FakeClipboard clip;
        c.setup(clip);
        EXPECT_EQ(find_clipboard_image(clip), c.want) << c.why;
        EXPECT_EQ(clip.close_calls, 1) << c.why;
        for (const auto& [w, h] : clip.bitmap_reads) {
            EXPECT_LE(static_cast<std::uint64_t>(w) * h, kClipboardMaxBitmapPixels) << c.why;
        }
        if (!c.want && clip.dropped && clip.files.count(*clip.dropped) &&
            clip.files[*clip.dropped].size() > kClipboardMaxBytes) {
            EXPECT_TRUE(clip.file_reads.empty()) << c.why << ": a too large file is not read";
        }
    }
    FakeClipboard busy;  // another program holds it open
    busy.opens = false;
    busy.formats = {{FakeClipboard::kPng, "png!"}};
    EXPECT_EQ(find_clipboard_image(busy), std::nullopt);
    EXPECT_EQ(busy.close_calls, 0);
}
