#pragma once
// The main window of class KelpaTunWnd: start-up and activation, and the decisions behind what it
// shows (geometry, texts, colours), computed without Windows so both trees test them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "ui/ui_state.h"

// Creates the window and runs its message loop; returns when the loop has ended.
[[nodiscard]] Result<> run_main_window();
// Shows the running instance's main window and brings it to the front.
[[nodiscard]] Result<> activate_running_instance();

// ---- Geometry (pixels) ----

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    [[nodiscard]] int right() const { return x + width; }
    [[nodiscard]] int bottom() const { return y + height; }
    bool operator==(const Rect&) const = default;
};

struct PlacedControl {
    int id = 0;
    Rect rect;
    bool operator==(const PlacedControl&) const = default;
};

// The measured texts of the layout, in pixels: the Settings and Test texts in the first regular-18
// font, the auto-connect text in the default font.
struct MainTextWidths {
    int settings = 1;
    int test = 1;
    int auto_connect = 1;
};

// Every control the layout places, in the order it places them (the expiry row is apart).
[[nodiscard]] std::vector<PlacedControl> main_layout(std::uint32_t dpi, const MainTextWidths& widths);

// The expiry label 1011 and the refresh button 1004. `text_width` is the width of the label's text
// in its font, none when the text is empty.
struct ExpiryRowPlaces {
    Rect expiry;
    Rect refresh;
    bool operator==(const ExpiryRowPlaces&) const = default;
};
[[nodiscard]] ExpiryRowPlaces expiry_row_layout(std::uint32_t dpi, std::optional<int> text_width);

// The client size of the main window, 492 × 510 units.
inline constexpr int kMainClientWidth = 492;
inline constexpr int kMainClientHeight = 510;
// The outer size it is created with, in pixels (the layout sets the real size).
inline constexpr int kMainOuterWidth = 520;
inline constexpr int kMainOuterHeight = 560;

// ---- What the window shows ----

[[nodiscard]] std::string main_window_title();  // "Kelpa TUN 5.0.1"
// "规则"/"Rule" when the mode is exactly "rule" in any ASCII case, else "全局"/"Global".
[[nodiscard]] std::string mode_word(std::string_view mode);
// The status label's word for a connection state.
[[nodiscard]] std::string status_word(ConnState state);
// The stored subscription's expiry text when it is not empty, else the settings' account_expire.
[[nodiscard]] std::string expiry_source(const UiState& state);

// Everything refresh_main_window shows from UiState, taken in one go under its lock. Texts are in
// the language of the moment.
struct MainView {
    std::string subscription_label;
    std::string expiry_label;  // empty without a subscription or nodes
    std::string node_line;     // empty without a subscription or nodes
    std::optional<std::size_t> selected;
    std::vector<std::string> nodes;
    bool operator==(const MainView&) const = default;
};
[[nodiscard]] MainView compute_main_view(const UiState& state);

// The node list is rebuilt only when its items differ from the node names. `items` are the list's
// texts as read back, whole; none for an item that could not be read.
[[nodiscard]] bool node_list_needs_rebuild(const std::vector<std::optional<std::string>>& items,
                                           const std::vector<std::string>& nodes);

// ---- Label colours ----

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kBackgroundRgb{250, 250, 252};
inline constexpr Rgb kGreyTextRgb{110, 110, 115};
inline constexpr Rgb kFrameRgb{230, 230, 232};
inline constexpr Rgb kBlackRgb{0, 0, 0};
inline constexpr Rgb kWhiteRgb{255, 255, 255};
inline constexpr Rgb kToastRgb{24, 138, 58};

// The status label 1008: blue while the text is a busy word, the engine moves or a switch was
// asked for; else by the state.
[[nodiscard]] Rgb status_label_colour(std::string_view label_text, ConnState state, bool switching);
// The expiry label 1011 by expire_class.
[[nodiscard]] Rgb expiry_label_colour(int expire_class);
