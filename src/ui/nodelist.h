#pragma once
// The node list's rows and the owner-drawn labels of the main window, apart from GDI: the places of
// the check mark, flag, name and latency in a row, the colours, the node line's text and alignment
// and the toggle's box. nodelist_win.cpp paints them.
#include <string>
#include <string_view>

#include "base/state.h"
#include "ui/actionbtn.h"

inline constexpr AaColor kColorItemWhite = aa_rgb(255, 255, 255);
inline constexpr AaColor kColorSelectedNode = aa_rgb(200, 228, 252);
inline constexpr AaColor kColorText = aa_rgb(30, 30, 32);
inline constexpr AaColor kColorGreen = aa_rgb(52, 199, 89);
inline constexpr AaColor kColorRed = aa_rgb(255, 59, 48);
inline constexpr AaColor kColorToggleOffBorder = aa_rgb(200, 200, 204);

// One row of the node list 1001, from its item rectangle at the current DPI.
struct NodeRowLayout {
    PaintRect check;  // the check mark of the selected node
    int flag_x = 0;   // the flag area's top-left corner, for a row of flag_row_height
    int flag_y = 0;
    int flag_row_height = 0;
    int latency_left = 0;  // where the latency column starts
    PaintRect latency;

    // The name's rectangle once the flag took its width (0 without a flag).
    [[nodiscard]] PaintRect name(int flag_width, const PaintRect& item) const;
};
[[nodiscard]] NodeRowLayout node_row_layout(const PaintRect& item);
// The selected node is the one of the saved choice, not the list's own selection.
[[nodiscard]] bool is_selected_row(std::string_view selected_name, std::string_view row_name);
// Red for the Timeout word of the current language, green for anything else.
[[nodiscard]] AaColor latency_color(std::string_view text);

// The node line 1010: the shown name, " · " and the mode word, or empty without a node.
[[nodiscard]] std::string node_line_text(std::string_view name, bool rule);
// The room a name's flag takes in the node line: s(18) + s(4) whenever the name begins with a flag
// key, even one without a picture; else 0.
[[nodiscard]] int node_line_flag_space(std::string_view name);
struct NodeLinePlacement {
    int x = 0;                   // where the flag goes; the text starts f further right
    bool right_aligned = false;  // flush right, or from the left with an ellipsis
    bool operator==(const NodeLinePlacement&) const = default;
};
// Flush right when flag and text (f + w) are narrower than the item; else from the left edge.
[[nodiscard]] NodeLinePlacement node_line_placement(const PaintRect& item, int flag_space, int text_width);

// The check toggles 1015 and 3002.
struct TogglePoint {
    int x = 0;
    int y = 0;
    bool operator==(const TogglePoint&) const = default;
};
struct ToggleGeometry {
    PaintRect box;
    TogglePoint tick[3];
    PaintRect label;
};
[[nodiscard]] ToggleGeometry toggle_geometry(const PaintRect& item);
// 1015 shows auto_connect_on_launch; any other id mtu_9000.
[[nodiscard]] bool toggle_value(int id, const Settings& settings);
