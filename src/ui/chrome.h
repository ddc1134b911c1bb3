#pragma once
// Sizes for every window of the client: the DPI of the moment and the rule that turns the 96-DPI
// lengths the windows are written in into pixels.
#include <cstdint>

inline constexpr std::uint32_t kBaseDpi = 96;
inline constexpr std::uint32_t kMaxDpi = 480;

// The process-wide DPI (96 at start); only the window thread reads and writes it.
[[nodiscard]] std::uint32_t current_dpi();
void set_current_dpi(std::uint32_t dpi);

// v unchanged below 97 DPI, else (v × min(dpi, 480) + 48) / 96 cut toward zero; a non-zero v never
// becomes 0.
[[nodiscard]] int scale_at(int v, std::uint32_t dpi);
// scale_at at current_dpi.
[[nodiscard]] int scale(int v);
