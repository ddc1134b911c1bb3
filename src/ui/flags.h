#pragma once
// Country flags in front of node names: a name that begins with two Regional Indicator symbols (the
// flag emoji) is shown without them and with a small built-in picture instead. The key of a flag and
// the shown text come from split_flag_prefix and node_display_name (ui/node_names.h); this module
// holds the 17 built-in pictures; draw_node_flag (flags_win.h) draws them.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// One built-in picture: its flag key ("1f1fa-1f1f8") and its PNG file bytes.
struct FlagPicture {
    std::string_view key;
    std::string_view png;
};

// Every built-in picture, rendered at build time (resources/make_flags.py).
[[nodiscard]] std::span<const FlagPicture> builtin_flag_pictures();
// The PNG bytes of a key's picture, or none when no picture is built in for it.
[[nodiscard]] std::optional<std::string_view> flag_picture_png(std::string_view key);

// A decoded picture as premultiplied blue, green, red, alpha, rows top-down: what AlphaBlend takes.
struct FlagPixels {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgra;
};
// None when the bytes are no picture or have no pixels.
[[nodiscard]] std::optional<FlagPixels> premultiplied_flag_pixels(std::string_view png);

// Where a flag of the given height goes in a row: centred in it, or at the row's top when the row is
// lower than the flag.
[[nodiscard]] int flag_top(int row_top, int row_height, int flag_height);
