#include <gtest/gtest.h>

#include <set>
#include <string>

#include "png_support.h"
#include "ui/flags.h"
#include "ui/node_names.h"

namespace {

struct Rgb {
    int r, g, b;
};

Rgb at(const FlagPixels& p, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 4;
    return {p.bgra[i + 2], p.bgra[i + 1], p.bgra[i]};
}

bool reddish(Rgb c) {
    return c.r > 150 && c.g < 90 && c.b < 90;
}
bool bluish(Rgb c) {
    return c.b > 60 && c.b > c.r + 30 && c.b > c.g;
}
bool whitish(Rgb c) {
    return c.r > 220 && c.g > 220 && c.b > 220;
}

}  // namespace

TEST(Flags, EmbeddedSetIsExactlyTheSeventeenKeysEach36By26) {
    const std::set<std::string> want = {
        "1f1e6-1f1ea", "1f1e7-1f1f7", "1f1e8-1f1f3", "1f1e9-1f1ea", "1f1ec-1f1e7", "1f1ed-1f1f0",
        "1f1ee-1f1f3", "1f1ef-1f1f5", "1f1f0-1f1f7", "1f1f2-1f1fd", "1f1f2-1f1fe", "1f1f7-1f1fa",
        "1f1f8-1f1e6", "1f1f8-1f1ec", "1f1f9-1f1ed", "1f1fa-1f1f8", "1f1fb-1f1f3"};
    std::set<std::string> got;
    for (const FlagPicture& p : builtin_flag_pictures()) {
        EXPECT_TRUE(got.insert(std::string(p.key)).second) << "repeated " << p.key;
        auto px = premultiplied_flag_pixels(p.png);
        ASSERT_TRUE(px.has_value()) << p.key;
        EXPECT_EQ(px->width, 36) << p.key;
        EXPECT_EQ(px->height, 26) << p.key;
        EXPECT_EQ(px->bgra.size(), 36u * 26 * 4) << p.key;
        ASSERT_EQ(flag_picture_png(p.key), p.png);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(flag_picture_png("1f1eb-1f1f7"), std::nullopt);  // FR has no picture
    EXPECT_EQ(flag_picture_png(""), std::nullopt);
    EXPECT_EQ(flag_picture_png("1F1FA-1F1F8"), std::nullopt);  // keys are lower case
}

TEST(Flags, PicturesShowTheirCountries) {
    // A few unmistakable colours tell that each key got its own country's picture.
    const auto us = premultiplied_flag_pixels(*flag_picture_png("1f1fa-1f1f8"));
    const auto jp = premultiplied_flag_pixels(*flag_picture_png("1f1ef-1f1f5"));
    const auto de = premultiplied_flag_pixels(*flag_picture_png("1f1e9-1f1ea"));
    const auto ru = premultiplied_flag_pixels(*flag_picture_png("1f1f7-1f1fa"));
    ASSERT_TRUE(us && jp && de && ru);
    EXPECT_TRUE(bluish(at(*us, 3, 3)));     // the canton
    EXPECT_TRUE(reddish(at(*us, 30, 25)));  // the bottom stripe
    EXPECT_TRUE(reddish(at(*jp, 18, 13)));  // the sun
    EXPECT_TRUE(whitish(at(*jp, 2, 2)));
    const Rgb de_top = at(*de, 18, 2), de_bottom = at(*de, 18, 23);
    EXPECT_TRUE(de_top.r < 40 && de_top.g < 40 && de_top.b < 40);             // black
    EXPECT_TRUE(de_bottom.r > 200 && de_bottom.g > 150 && de_bottom.b < 60);  // gold
    EXPECT_TRUE(whitish(at(*ru, 18, 2)));
    EXPECT_TRUE(bluish(at(*ru, 18, 13)));
    EXPECT_TRUE(reddish(at(*ru, 18, 23)));
}

TEST(Flags, PixelsArePremultipliedBgra) {
    // Opaque red, half-covered white (128: 255 * 128 / 255 = 128), and a transparent green.
    const std::string rgba("\xff\x00\x00\xff\xff\xff\xff\x80\x00\xff\x00\x00", 12);
    auto px = premultiplied_flag_pixels(png_support::png_of(3, 1, 6, rgba));
    ASSERT_TRUE(px.has_value());
    EXPECT_EQ(px->width, 3);
    EXPECT_EQ(px->height, 1);
    const std::vector<std::uint8_t> want = {0, 0, 255, 255, 128, 128, 128, 128, 0, 0, 0, 0};
    EXPECT_EQ(px->bgra, want);
    // 200 * 100 / 255 = 78.4: rounded down.
    auto low = premultiplied_flag_pixels(png_support::png_of(1, 1, 6, std::string("\xc8\x64\x01\x64", 4)));
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low->bgra, (std::vector<std::uint8_t>{0, 39, 78, 100}));
    EXPECT_EQ(premultiplied_flag_pixels("not a picture"), std::nullopt);
    EXPECT_EQ(premultiplied_flag_pixels(""), std::nullopt);
}

TEST(Flags, FlagSitsCentredInItsRowOrAtTheTop) {
    struct Case {
        int top, row, flag, want;
    } cases[] = {{0, 22, 12, 5},   {100, 33, 18, 107}, {10, 12, 12, 10},
                 {10, 11, 12, 10}, {0, 0, 12, 0},      {5, 23, 12, 10}};
    for (const Case& c : cases) {
        EXPECT_EQ(flag_top(c.top, c.row, c.flag), c.want) << c.row << " " << c.flag;
    }
}

TEST(Flags, NameSplitAndPictureTogether) {
    // What a node name shows: its key, the shown text, and whether a picture is drawn for it.
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::string shown;
        bool picture;
    } cases[] = {
        {"\U0001F1FA\U0001F1F8 US-1", "1f1fa-1f1f8", "US-1", true},
        // The flag alone: shown as it is, and its flag is still drawn.
        {"\U0001F1FA\U0001F1F8", "1f1fa-1f1f8", "\U0001F1FA\U0001F1F8", true},
        // One indicator and a letter: no key, shown whole and untrimmed.
        {"\U0001F1FAS rest ", std::nullopt, "\U0001F1FAS rest ", false},
        // FR has a key but no picture: the trimmed rest, nothing drawn.
        {"\U0001F1EB\U0001F1F7  Paris ", "1f1eb-1f1f7", "Paris", false},
        // A non-flag emoji is no flag.
        {"\U0001F600 Smile", std::nullopt, "\U0001F600 Smile", false},
        // Three indicators: the first two are the flag, the third stays in the rest.
        {"\U0001F1EF\U0001F1F5\U0001F1F0 x", "1f1ef-1f1f5", "\U0001F1F0 x", true},
        {"Plain", std::nullopt, "Plain", false},
    };
    for (const Case& c : cases) {
        const FlagSplit split = split_flag_prefix(c.name);
        EXPECT_EQ(split.key, c.key) << c.name;
        EXPECT_EQ(node_display_name(c.name), c.shown) << c.name;
        EXPECT_EQ(split.key && flag_picture_png(*split.key).has_value(), c.picture) << c.name;
    }
}
