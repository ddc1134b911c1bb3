#pragma once
// Small anti-aliased pictures computed in memory: the circular "+" and refresh buttons and the connect
// switch. Each picture is painted into a canvas of 4 x 4 samples per pixel, one solid colour per shape
// (a later shape overwrites earlier samples), then averaged down to one colour per pixel. Smooth edges
// come from that averaging alone, so no drawing library is needed; the pictures are tiny and built
// afresh at every paint at the button's pixel size.
//
// Coordinates and lengths are single-precision pixels of the picture, x to the right and y down, with
// (0, 0) the top-left corner. Colours are Windows colour values (0x00BBGGRR, red in the lowest byte).
// aa_blit, which draws a picture into a device context, is in aa_win.h.
#include <cstdint>
#include <vector>

using AaColor = std::uint32_t;

[[nodiscard]] constexpr AaColor aa_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<AaColor>(r) | static_cast<AaColor>(g) << 8 | static_cast<AaColor>(b) << 16;
}

struct AaCanvas {
    std::int32_t width = 1;  // pixels, at least 1
    std::int32_t height = 1;
    std::int32_t sample_columns = 4;  // 4 x width
    std::int32_t sample_rows = 4;     // 4 x height
    // Red, green, blue per sample, row by row from the top-left sample. Sample (i, j) stands for the
    // point ((j + 0.5) / 4, (i + 0.5) / 4).
    std::vector<std::uint8_t> samples;
};

struct AaImage {
    std::int32_t width = 0;  // exactly as requested
    std::int32_t height = 0;
    // Blue, green, red, alpha (always 255) per pixel, rows from the top; empty for a size of 0.
    std::vector<std::uint8_t> pixels;
};

// A canvas of the requested size (each side raised to 1), every sample the background colour.
[[nodiscard]] AaCanvas aa_canvas(std::int32_t width, std::int32_t height, AaColor background);

// Paints the samples whose point lies within r of (cx, cy), the edge included.
void aa_fill_circle(AaCanvas& canvas, float cx, float cy, float r, AaColor color);
// Paints the segment from (x0, y0) to (x1, y1) of half-width w with semicircular ends.
void aa_thick_line(AaCanvas& canvas, float x0, float y0, float x1, float y1, float w, AaColor color);
// Paints the filled polygon by even-odd scanlines over the sample rows (crossings half-open in y, so a
// vertex on a row counts once per edge that crosses it); fewer than 3 points paint nothing.
struct AaPoint {
    float x = 0;
    float y = 0;
};
void aa_fill_polygon(AaCanvas& canvas, const std::vector<AaPoint>& points, AaColor color);

// Each pixel of the requested size is the mean of its 16 samples, rounded down.
[[nodiscard]] AaImage aa_downsample(AaCanvas&& canvas, std::int32_t width, std::int32_t height);

[[nodiscard]] AaImage aa_plus_icon(std::int32_t width,
                                   std::int32_t height,
                                   AaColor background,
                                   AaColor disc,
                                   AaColor bar);
[[nodiscard]] AaImage aa_switch_image(std::int32_t width,
                                      std::int32_t height,
                                      AaColor background,
                                      AaColor track,
                                      AaColor knob,
                                      bool on);
[[nodiscard]] AaImage aa_refresh_icon(std::int32_t width,
                                      std::int32_t height,
                                      AaColor background,
                                      AaColor disc,
                                      AaColor glyph);

// The outline of the refresh glyph in its 24 x 24 design grid: the start point, 10 points for each
// cubic segment and the end of each line; the last point repeats the first.
[[nodiscard]] std::vector<AaPoint> aa_refresh_outline();
