#pragma once
// What the four dialogs share that needs no window system: their classes, titles and sizes, and
// where a dialog goes on the screen. The Win32 side is dialogs_win.h.
#include <optional>
#include <string>

// A rectangle in screen pixels, right and bottom exclusive, as Windows gives them.
struct ScreenRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    [[nodiscard]] int width() const { return right - left; }
    [[nodiscard]] int height() const { return bottom - top; }
    bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// The top-left corner of a dialog centred on its owner. With the work area known, the right and
// bottom edges are pulled inside first and then the left and top ones, so a dialog larger than the
// work area sticks to its left and top edge; without it the centred place stays.
[[nodiscard]] ScreenPoint centered_position(const ScreenRect& owner,
                                            const ScreenRect& dialog,
                                            const std::optional<ScreenRect>& work_area);

enum class DialogKind { Import, Settings, Route, Rule };

struct DialogShape {
    const wchar_t* class_name;
    const char* title_chinese;
    const char* title_english;
    int outer_width;  // pixels, passed to the window's creation unscaled
    int outer_height;
    int client_width;  // 96-DPI units, scaled when applied
    int client_height;
    int first_focus;  // a control id, 0 for none
};
[[nodiscard]] const DialogShape& dialog_shape(DialogKind kind);
// The title in the language of this moment.
[[nodiscard]] std::string dialog_title(DialogKind kind);
