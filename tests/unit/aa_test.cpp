#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/aa.h"

namespace {

constexpr AaColor kBackground = aa_rgb(250, 250, 252);
constexpr AaColor kBlue = aa_rgb(0, 122, 255);
constexpr AaColor kWhite = aa_rgb(255, 255, 255);

AaColor pixel(const AaImage& img, int x, int y) {
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x)) * 4;
    return aa_rgb(img.pixels[at + 2], img.pixels[at + 1], img.pixels[at]);
}

bool painted(const AaCanvas& c, int row, int column, AaColor color) {
    const size_t at =
        (static_cast<size_t>(row) * static_cast<size_t>(c.sample_columns) + static_cast<size_t>(column)) * 3;
    return aa_rgb(c.samples[at], c.samples[at + 1], c.samples[at + 2]) == color;
}

int painted_count(const AaCanvas& c, AaColor color) {
    int n = 0;
    for (int i = 0; i < c.sample_rows; ++i) {
        for (int j = 0; j < c.sample_columns; ++j) {
            n += painted(c, i, j, color) ? 1 : 0;
        }
    }
    return n;
}

void expect_mirrored(const AaImage& a, const AaImage& b, bool horizontal, bool vertical) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const int mx = horizontal ? a.width - 1 - x : x;
            const int my = vertical ? a.height - 1 - y : y;
            ASSERT_EQ(pixel(a, x, y), pixel(b, mx, my)) << "at " << x << "," << y;
        }
    }
}

}  // namespace

TEST(Aa, CanvasAndImageSizesAndByteOrder) {
    const AaColor bg = aa_rgb(1, 2, 3);
    struct Case {
        int w, h, canvas_w, canvas_h;
    } cases[] = {{0, 0, 1, 1}, {1, 1, 1, 1}, {2, 3, 2, 3}, {-5, 7, 1, 7}};
    for (const Case& c : cases) {
        AaCanvas canvas = aa_canvas(c.w, c.h, bg);
        EXPECT_EQ(canvas.width, c.canvas_w);
        EXPECT_EQ(canvas.height, c.canvas_h);
        EXPECT_EQ(canvas.sample_columns, 4 * c.canvas_w);
        EXPECT_EQ(canvas.sample_rows, 4 * c.canvas_h);
        ASSERT_EQ(canvas.samples.size(), static_cast<size_t>(16 * c.canvas_w * c.canvas_h * 3));
        // Samples are red, green, blue.
        EXPECT_EQ(canvas.samples[0], 1);
        EXPECT_EQ(canvas.samples[1], 2);
        EXPECT_EQ(canvas.samples[2], 3);
    }
    // Image pixels are blue, green, red, alpha 255, at exactly the requested size.
    AaImage img = aa_downsample(aa_canvas(2, 1, bg), 2, 1);
    EXPECT_EQ(img.width, 2);
    EXPECT_EQ(img.height, 1);
    ASSERT_EQ(img.pixels.size(), 8u);
    EXPECT_EQ(img.pixels[0], 3);
    EXPECT_EQ(img.pixels[1], 2);
    EXPECT_EQ(img.pixels[2], 1);
    EXPECT_EQ(img.pixels[3], 255);
}

TEST(Aa, SizeZeroGivesNoPixels) {
    for (auto [w, h] : {std::pair{0, 0}, {0, 28}, {52, 0}, {-1, 10}}) {
        for (const AaImage& img : {aa_plus_icon(w, h, kBackground, kBlue, kWhite),
                                   aa_refresh_icon(w, h, kBackground, kBlue, kWhite),
                                   aa_switch_image(w, h, kBackground, kBlue, kWhite, true)}) {
            EXPECT_EQ(img.width, w);
            EXPECT_EQ(img.height, h);
            EXPECT_TRUE(img.pixels.empty());
        }
    }
}

TEST(Aa, CircleIncludesItsEdge) {
    AaCanvas c = aa_canvas(4, 4, kBackground);
    // Centre on sample (0, 0); the sample two to the right lies exactly r away.
    aa_fill_circle(c, 0.125f, 0.125f, 0.5f, kBlue);
    EXPECT_TRUE(painted(c, 0, 2, kBlue));
    EXPECT_TRUE(painted(c, 2, 0, kBlue));
    EXPECT_FALSE(painted(c, 0, 3, kBlue));
    EXPECT_FALSE(painted(c, 2, 2, kBlue));
    // 1 + 2 + 3 samples in the quarter disc that lies on the canvas (rows 0..2).
    EXPECT_EQ(painted_count(c, kBlue), 3 + 2 + 1);
}

TEST(Aa, ZeroLengthSegmentPaintsExactlyItsEndDiscs) {
    for (auto [x, y, w] : {std::tuple{5.3f, 4.7f, 1.4f}, {2.0f, 2.0f, 0.9f}, {0.1f, 7.9f, 2.3f}}) {
        AaCanvas line = aa_canvas(10, 10, kBackground);
        aa_thick_line(line, x, y, x, y, w, kBlue);
        AaCanvas discs = aa_canvas(10, 10, kBackground);
        aa_fill_circle(discs, x, y, w, kBlue);
        aa_fill_circle(discs, x, y, w, kBlue);
        EXPECT_EQ(line.samples, discs.samples);
        EXPECT_GT(painted_count(line, kBlue), 0);
    }
}

TEST(Aa, HalfCoveredPixelIsTheRoundedDownMean) {
    // A horizontal bar of half-width 0.5 along y = 0 covers the two upper sample rows of pixel row 0.
    const AaColor bg = aa_rgb(10, 21, 30), ink = aa_rgb(255, 0, 101);
    AaCanvas c = aa_canvas(6, 2, bg);
    aa_thick_line(c, -10.0f, 0.0f, 20.0f, 0.0f, 0.5f, ink);
    AaImage img = aa_downsample(std::move(c), 6, 2);
    // (8 * 255 + 8 * 10) / 16 = 132.5, (8 * 0 + 8 * 21) / 16 = 10.5, (8 * 101 + 8 * 30) / 16 = 65.5.
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(pixel(img, x, 0), aa_rgb(132, 10, 65));
        EXPECT_EQ(pixel(img, x, 1), bg);
    }
}

TEST(Aa, OutOfRangeCoordinatesNeitherCrashNorPaint) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    AaCanvas c = aa_canvas(8, 8, kBackground);
    aa_fill_circle(c, 1e30f, -1e30f, 3.0f, kBlue);
    aa_fill_circle(c, nan, 4.0f, 3.0f, kBlue);
    aa_fill_circle(c, 4.0f, 4.0f, nan, kBlue);
    aa_thick_line(c, -inf, 4.0f, -1e20f, 4.0f, 1.0f, kBlue);
    aa_thick_line(c, nan, nan, nan, nan, nan, kBlue);
    aa_fill_polygon(c, {{nan, 1.0f}, {1e38f, 3e38f}, {-1e38f, 5.0f}, {2.0f, nan}}, kBlue);
    aa_fill_polygon(c, {{1.0f, 1.0f}, {5.0f, 5.0f}}, kBlue);
    EXPECT_EQ(painted_count(c, kBlue), 0);
    // A disc far larger than the canvas covers it all.
    aa_fill_circle(c, 4.0f, 4.0f, 1e6f, kBlue);
    EXPECT_EQ(painted_count(c, kBlue), 32 * 32);
}

TEST(Aa, PolygonVertexOnARowCountsOncePerEdge) {
    // A diamond whose left and right vertices lie on sample row 8 and whose top vertex lies on row 2.
    AaCanvas c = aa_canvas(4, 4, kBackground);
    aa_fill_polygon(c, {{0.5f, 2.125f}, {2.0f, 0.625f}, {3.5f, 2.125f}, {2.0f, 3.625f}}, kBlue);
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(painted(c, 8, j, kBlue), j >= 2 && j <= 14) << "column " << j;
        EXPECT_EQ(painted(c, 2, j, kBlue), j == 8) << "column " << j;
    }
    // Rows above the top vertex and below the bottom one stay clear.
    for (int j = 0; j < 16; ++j) {
        EXPECT_FALSE(painted(c, 1, j, kBlue));
        EXPECT_FALSE(painted(c, 15, j, kBlue));
    }
}

TEST(Aa, RefreshOutlineHas86PointsAndCloses) {
    const std::vector<AaPoint> pts = aa_refresh_outline();
    ASSERT_EQ(pts.size(), 86u);
    EXPECT_FLOAT_EQ(pts.front().x, 17.65f);
    EXPECT_FLOAT_EQ(pts.front().y, 6.35f);
    EXPECT_EQ(pts.back().x, pts.front().x);
    EXPECT_EQ(pts.back().y, pts.front().y);
    // Each cubic ends on its end point: the first at (12, 4), the fourth at (19.73, 14); the line after
    // it goes to (17.65, 14).
    EXPECT_NEAR(pts[10].x, 12.0f, 1e-4);
    EXPECT_NEAR(pts[10].y, 4.0f, 1e-4);
    EXPECT_NEAR(pts[40].x, 19.73f, 1e-4);
    EXPECT_NEAR(pts[40].y, 14.0f, 1e-4);
    EXPECT_FLOAT_EQ(pts[41].x, 17.65f);
    EXPECT_FLOAT_EQ(pts[41].y, 14.0f);
}

TEST(Aa, RefreshIconAt28PixelsHasA16PixelGlyphBox) {
    const AaColor disc = aa_rgb(232, 232, 238), glyph = aa_rgb(30, 30, 33);
    AaImage img = aa_refresh_icon(28, 28, kBackground, disc, glyph);
    ASSERT_EQ(img.pixels.size(), 28u * 28 * 4);
    // The box spans 6..22 with u = 2/3: the outer arc's band y 4..6 of the grid is pixels 8.67..10,
    // the arrow head's inside at grid (18..19.5, 7.5..9) is pixel (18, 11).
    EXPECT_EQ(pixel(img, 13, 9), glyph);
    EXPECT_EQ(pixel(img, 14, 9), glyph);
    EXPECT_EQ(pixel(img, 18, 11), glyph);
    // Inside the inner arc, and outside the box within the disc: disc colour.
    EXPECT_EQ(pixel(img, 14, 14), disc);
    EXPECT_EQ(pixel(img, 4, 14), disc);
    EXPECT_EQ(pixel(img, 23, 14), disc);
    // Corners outside the disc keep the background.
    EXPECT_EQ(pixel(img, 0, 0), kBackground);
    EXPECT_EQ(pixel(img, 27, 27), kBackground);
    for (int y = 0; y < 28; ++y) {
        for (int x = 0; x < 28; ++x) {
            if (x < 5 || x > 22 || y < 5 || y > 22) {
                EXPECT_NE(pixel(img, x, y), glyph) << x << "," << y;
            }
        }
    }
}

TEST(Aa, PlusIconOddSizeIsSymmetricOnBothAxes) {
    for (int size : {31, 47, 30}) {
        AaImage img = aa_plus_icon(size, size, kBackground, kBlue, kWhite);
        expect_mirrored(img, img, true, false);
        expect_mirrored(img, img, false, true);
        // The centre is the bar colour, the disc between the bars and the edge blue, the corner clear.
        EXPECT_EQ(pixel(img, size / 2, size / 2), kWhite);
        EXPECT_EQ(pixel(img, size / 5, size / 2 - size / 5), kBlue);
        EXPECT_EQ(pixel(img, 0, 0), kBackground);
    }
    // The 31-pixel disc reaches into the last column (its edge at 30.4), as far as into the first.
    AaImage img = aa_plus_icon(31, 31, kBackground, kBlue, kWhite);
    EXPECT_NE(pixel(img, 30, 15), kBackground);
    EXPECT_EQ(pixel(img, 30, 15), pixel(img, 0, 15));
}

TEST(Aa, SwitchOnMirrorsOff) {
    const AaColor track = aa_rgb(229, 229, 234);
    for (auto [w, h] : {std::pair{52, 28}, {78, 42}, {104, 56}, {53, 29}}) {
        AaImage off = aa_switch_image(w, h, kBackground, track, kWhite, false);
        AaImage on = aa_switch_image(w, h, kBackground, track, kWhite, true);
        expect_mirrored(off, on, true, false);
        // The knob sits 2 + d / 2 from the left edge when off, from the right edge when on.
        const int d = h - 4;
        EXPECT_EQ(pixel(off, 2 + d / 2, h / 2), kWhite);
        EXPECT_EQ(pixel(on, w - 3 - d / 2, h / 2), kWhite);
        // The track shows between the knob and the far end; the corners stay background.
        EXPECT_EQ(pixel(off, w - h / 2, h / 2), track);
        EXPECT_EQ(pixel(on, h / 2, h / 2), track);
        EXPECT_EQ(pixel(off, 0, 0), kBackground);
        EXPECT_EQ(pixel(on, w - 1, h - 1), kBackground);
    }
}

TEST(Aa, SwitchOfOnePixelHeightStaysBackground) {
    // Height 1: the corner radius is 0.1 and the inset band 0.4..0.6 holds no sample row (0.375 and
    // 0.625), so there is no track; the knob's radius is negative, so its scan range is empty.
    AaImage one = aa_switch_image(6, 1, kBackground, kBlue, kWhite, true);
    ASSERT_EQ(one.pixels.size(), 24u);
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(pixel(one, x, 0), kBackground) << x;
    }
}

TEST(Aa, EverySmallSizeStaysInsideItsCanvas) {
    // The sanitizers of the native tree watch every sample write and read of these.
    for (int w = 0; w <= 24; ++w) {
        for (int h = 0; h <= 24; h += 3) {
            for (const AaImage& img : {aa_plus_icon(w, h, kBackground, kBlue, kWhite),
                                       aa_refresh_icon(w, h, kBackground, kBlue, kWhite),
                                       aa_switch_image(w, h, kBackground, kBlue, kWhite, (w + h) % 2 == 0)}) {
                ASSERT_EQ(img.pixels.size(), static_cast<size_t>(w * h * 4)) << w << " x " << h;
                for (size_t i = 3; i < img.pixels.size(); i += 4) {
                    ASSERT_EQ(img.pixels[i], 255);
                }
            }
        }
    }
}
