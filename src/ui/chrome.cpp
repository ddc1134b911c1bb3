#include "ui/chrome.h"

#include <algorithm>

namespace {
std::uint32_t g_dpi = kBaseDpi;
}  // namespace

std::uint32_t current_dpi() {
    return g_dpi;
}

void set_current_dpi(std::uint32_t dpi) {
    g_dpi = dpi;
}

int scale_at(int v, std::uint32_t dpi) {
    if (dpi < kBaseDpi + 1) {
        return v;
    }
    const std::int64_t d = std::min(dpi, kMaxDpi);
    const std::int64_t r = (static_cast<std::int64_t>(v) * d + 48) / 96;
    if (v > 0) {
        return static_cast<int>(std::max<std::int64_t>(r, 1));
    }
    if (v < 0) {
        return static_cast<int>(std::min<std::int64_t>(r, -1));
    }
    return 0;
}

int scale(int v) {
    return scale_at(v, current_dpi());
}
