#include "ui/aa.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace {

// A float to a 32-bit integer the way the scan ranges need it: saturated at both ends, NaN as 0.
std::int64_t saturate_i32(float v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v < -2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

// Sample index bounds of a pixel coordinate; 64-bit so that the margins of one sample cannot overflow.
std::int64_t scan_floor(float c) {
    return saturate_i32(std::floor(4.0f * c));
}
std::int64_t scan_ceil(float c) {
    return saturate_i32(std::ceil(4.0f * c));
}

// An inclusive range of sample indexes, cut to the canvas; empty when it misses the canvas.
struct Span {
    std::int32_t first = 0;
    std::int32_t last = -1;
};
Span clip(std::int64_t lo, std::int64_t hi, std::int32_t count) {
    Span s;
    s.first = static_cast<std::int32_t>(std::max<std::int64_t>(lo, 0));
    s.last = static_cast<std::int32_t>(std::min<std::int64_t>(hi, static_cast<std::int64_t>(count) - 1));
    return s;
}

float sample_coord(std::int32_t index) {
    return (static_cast<float>(index) + 0.5f) / 4.0f;
}

void paint(AaCanvas& c, std::int32_t row, std::int32_t column, AaColor color) {
    const size_t at =
        (static_cast<size_t>(row) * static_cast<size_t>(c.sample_columns) + static_cast<size_t>(column)) * 3;
    c.samples[at] = static_cast<std::uint8_t>(color & 0xFF);
    c.samples[at + 1] = static_cast<std::uint8_t>((color >> 8) & 0xFF);
    c.samples[at + 2] = static_cast<std::uint8_t>((color >> 16) & 0xFF);
}

// The refresh glyph's path: a start point, then cubic segments (two control points and an end point)
// and lines (an end point).
struct PathStep {
    bool cubic;
    AaPoint p1, p2, end;
};
constexpr AaPoint kRefreshStart{17.65f, 6.35f};
constexpr PathStep kRefreshPath[] = {
    {true, {16.2f, 4.9f}, {14.21f, 4.0f}, {12.0f, 4.0f}},
    {true, {7.58f, 4.0f}, {4.01f, 7.58f}, {4.01f, 12.0f}},
    {true, {4.01f, 16.42f}, {7.58f, 20.0f}, {12.0f, 20.0f}},
    {true, {15.73f, 20.0f}, {18.84f, 17.45f}, {19.73f, 14.0f}},
    {false, {}, {}, {17.65f, 14.0f}},
    {true, {16.83f, 16.33f}, {14.61f, 18.0f}, {12.0f, 18.0f}},
    {true, {8.69f, 18.0f}, {6.0f, 15.31f}, {6.0f, 12.0f}},
    {true, {6.0f, 8.69f}, {8.69f, 6.0f}, {12.0f, 6.0f}},
    {true, {13.66f, 6.0f}, {15.14f, 6.69f}, {16.22f, 7.78f}},
    {false, {}, {}, {13.0f, 11.0f}},
    {false, {}, {}, {20.0f, 11.0f}},
    {false, {}, {}, {20.0f, 4.0f}},
    {false, {}, {}, {17.65f, 6.35f}},
};

}  // namespace

AaCanvas aa_canvas(std::int32_t width, std::int32_t height, AaColor background) {
    AaCanvas c;
    c.width = width < 2 ? 1 : width;
    c.height = height < 2 ? 1 : height;
    c.sample_columns = 4 * c.width;
    c.sample_rows = 4 * c.height;
    const size_t count = static_cast<size_t>(c.sample_columns) * static_cast<size_t>(c.sample_rows);
    c.samples.resize(count * 3);
    for (size_t i = 0; i < count; ++i) {
        c.samples[i * 3] = static_cast<std::uint8_t>(background & 0xFF);
        c.samples[i * 3 + 1] = static_cast<std::uint8_t>((background >> 8) & 0xFF);
        c.samples[i * 3 + 2] = static_cast<std::uint8_t>((background >> 16) & 0xFF);
    }
    return c;
}

void aa_fill_circle(AaCanvas& c, float cx, float cy, float r, AaColor color) {
    const Span rows = clip(scan_floor(cy - r) - 1, scan_ceil(cy + r) + 1, c.sample_rows);
    const Span cols = clip(scan_floor(cx - r) - 1, scan_ceil(cx + r) + 1, c.sample_columns);
    const float sx = 4.0f * cx, sy = 4.0f * cy, sr = 4.0f * r;
    for (std::int32_t i = rows.first; i <= rows.last; ++i) {
        const float dy = static_cast<float>(i) + 0.5f - sy;
        for (std::int32_t j = cols.first; j <= cols.last; ++j) {
            const float dx = static_cast<float>(j) + 0.5f - sx;
            if (dx * dx + dy * dy <= sr * sr) {
                paint(c, i, j, color);
            }
        }
    }
}

void aa_thick_line(AaCanvas& c, float x0, float y0, float x1, float y1, float w, AaColor color) {
    aa_fill_circle(c, x0, y0, w, color);
    aa_fill_circle(c, x1, y1, w, color);
    const Span rows =
        clip(scan_floor(std::min(y0, y1) - w) - 1, scan_ceil(std::max(y0, y1) + w) + 1, c.sample_rows);
    const Span cols =
        clip(scan_floor(std::min(x0, x1) - w) - 1, scan_ceil(std::max(x0, x1) + w) + 1, c.sample_columns);
    const float dx = x1 - x0, dy = y1 - y0;
    // The floor keeps a segment whose ends coincide from dividing by zero; it then paints its end discs.
    const float len = std::max(std::sqrt(dx * dx + dy * dy), 0.001f);
    for (std::int32_t i = rows.first; i <= rows.last; ++i) {
        const float py = sample_coord(i);
        for (std::int32_t j = cols.first; j <= cols.last; ++j) {
            const float px = sample_coord(j);
            const float rx = px - x0, ry = py - y0;
            const float t = std::clamp((rx * dx + ry * dy) / (len * len), 0.0f, 1.0f);
            const float ex = px - (x0 + t * dx), ey = py - (y0 + t * dy);
            const bool near_point = ex * ex + ey * ey <= w * w;
            const bool near_line = t > 0.0f && t < 1.0f && std::fabs(rx * dy - ry * dx) / len <= w;
            if (near_point || near_line) {
                paint(c, i, j, color);
            }
        }
    }
}

void aa_fill_polygon(AaCanvas& c, const std::vector<AaPoint>& pts, AaColor color) {
    if (pts.size() < 3) {
        return;
    }
    float ymin = pts[0].y, ymax = pts[0].y;
    for (const AaPoint& p : pts) {
        ymin = std::min(ymin, p.y);
        ymax = std::max(ymax, p.y);
    }
    const Span rows = clip(scan_floor(ymin) - 1, scan_ceil(ymax) + 1, c.sample_rows);
    std::vector<float> xs;
    for (std::int32_t n = rows.first; n <= rows.last; ++n) {
        const float yc = sample_coord(n);
        xs.clear();
        for (size_t k = 0; k < pts.size(); ++k) {
            const AaPoint& a = pts[k];
            const AaPoint& b = pts[(k + 1) % pts.size()];
            // Half-open in y: an edge owns its lower end, so a vertex on the row is met once per edge
            // passing through it and the crossings stay paired.
            if ((a.y <= yc && yc < b.y) || (b.y <= yc && yc < a.y)) {
                xs.push_back(a.x + (b.x - a.x) * (yc - a.y) / (b.y - a.y));
            }
        }
        std::sort(xs.begin(), xs.end());
        for (size_t k = 0; k + 1 < xs.size(); k += 2) {
            const Span cols = clip(scan_floor(xs[k]), scan_ceil(xs[k + 1]), c.sample_columns);
            for (std::int32_t j = cols.first; j <= cols.last; ++j) {
                paint(c, n, j, color);
            }
        }
    }
}

AaImage aa_downsample(AaCanvas&& canvas, std::int32_t width, std::int32_t height) {
    AaCanvas c = std::move(canvas);
    AaImage img;
    img.width = width;
    img.height = height;
    if (width < 1 || height < 1) {
        return img;
    }
    img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            unsigned sum[3] = {0, 0, 0};
            for (std::int32_t i = 4 * y; i < 4 * y + 4; ++i) {
                for (std::int32_t j = 4 * x; j < 4 * x + 4; ++j) {
                    // A size larger than the canvas's reads nothing outside it.
                    if (i >= c.sample_rows || j >= c.sample_columns) {
                        continue;
                    }
                    const size_t at = (static_cast<size_t>(i) * static_cast<size_t>(c.sample_columns) +
                                       static_cast<size_t>(j)) *
                                      3;
                    for (int k = 0; k < 3; ++k) {
                        sum[k] += c.samples[at + static_cast<size_t>(k)];
                    }
                }
            }
            const size_t out =
                (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
            img.pixels[out] = static_cast<std::uint8_t>(sum[2] >> 4);
            img.pixels[out + 1] = static_cast<std::uint8_t>(sum[1] >> 4);
            img.pixels[out + 2] = static_cast<std::uint8_t>(sum[0] >> 4);
            img.pixels[out + 3] = 255;
        }
    }
    return img;
}

AaImage aa_plus_icon(std::int32_t width, std::int32_t height, AaColor background, AaColor disc, AaColor bar) {
    AaCanvas c = aa_canvas(width, height, background);
    const float m = static_cast<float>(std::min(width, height));
    // Float halves: integer ones would move an odd-sized picture half a pixel left and clip its disc.
    const float cx = static_cast<float>(width) / 2.0f, cy = static_cast<float>(height) / 2.0f;
    aa_fill_circle(c, cx, cy, m / 2.0f - 0.6f, disc);
    const float w = std::max(0.075f * m, 1.4f), a = 0.21f * m;
    aa_thick_line(c, cx - a, cy, cx + a, cy, w, bar);
    aa_thick_line(c, cx, cy - a, cx, cy + a, w, bar);
    return aa_downsample(std::move(c), width, height);
}

AaImage aa_switch_image(std::int32_t width,
                        std::int32_t height,
                        AaColor background,
                        AaColor track,
                        AaColor knob,
                        bool on) {
    AaCanvas c = aa_canvas(width, height, background);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const float R = std::max(0.0f, std::min((W - 0.8f) / 2.0f, (H - 0.8f) / 2.0f));
    const float left = 0.4f + R, right = W - 0.4f - R, top = 0.4f + R, bottom = H - 0.4f - R;
    const Span rows = clip(0, scan_ceil(H - 0.4f) + 1, c.sample_rows);
    const Span cols = clip(0, scan_ceil(W - 0.4f) + 1, c.sample_columns);
    for (std::int32_t i = rows.first; i <= rows.last; ++i) {
        const float py = sample_coord(i);
        if (py < 0.4f || py > H - 0.4f) {
            continue;
        }
        const float ny = std::max(top, std::min(py, bottom));
        for (std::int32_t j = cols.first; j <= cols.last; ++j) {
            const float px = sample_coord(j);
            if (px < 0.4f || px > W - 0.4f) {
                continue;
            }
            const float nx = std::max(left, std::min(px, right));
            const float ex = px - nx, ey = py - ny;
            if (ex * ex + ey * ey <= R * R) {
                paint(c, i, j, track);
            }
        }
    }
    const float d = H - 4.0f;
    const float kx = on ? W - 2.0f - d / 2.0f : 2.0f + d / 2.0f;
    aa_fill_circle(c, kx, H / 2.0f, d / 2.0f - 0.2f, knob);
    return aa_downsample(std::move(c), width, height);
}

std::vector<AaPoint> aa_refresh_outline() {
    std::vector<AaPoint> pts{kRefreshStart};
    AaPoint cur = kRefreshStart;
    for (const PathStep& s : kRefreshPath) {
        if (s.cubic) {
            for (int k = 1; k <= 10; ++k) {
                const float t = static_cast<float>(k) / 10.0f, u = 1.0f - t;
                const float b0 = u * u * u, b1 = 3.0f * u * u * t, b2 = 3.0f * u * t * t, b3 = t * t * t;
                pts.push_back({b0 * cur.x + b1 * s.p1.x + b2 * s.p2.x + b3 * s.end.x,
                               b0 * cur.y + b1 * s.p1.y + b2 * s.p2.y + b3 * s.end.y});
            }
        } else {
            pts.push_back(s.end);
        }
        cur = s.end;
    }
    return pts;
}

AaImage aa_refresh_icon(std::int32_t width,
                        std::int32_t height,
                        AaColor background,
                        AaColor disc,
                        AaColor glyph) {
    AaCanvas c = aa_canvas(width, height, background);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const float m = static_cast<float>(std::min(width, height));
    aa_fill_circle(c, W / 2.0f, H / 2.0f, m / 2.0f - 0.4f, disc);
    const float G = m * 16.0f / 28.0f, u = G / 24.0f;
    const float ox = (W - G) / 2.0f, oy = (H - G) / 2.0f;
    std::vector<AaPoint> pts = aa_refresh_outline();
    for (AaPoint& p : pts) {
        p = {ox + p.x * u, oy + p.y * u};
    }
    aa_fill_polygon(c, pts, glyph);
    return aa_downsample(std::move(c), width, height);
}
