#pragma once
// What every window of the client shares: the cached fonts, the two shared brushes, the program
// icon, the small control calls and the window slots.
#include <windows.h>

#include <mutex>
#include <string_view>

#include "base/error.h"

// ---- Fonts ("Microsoft YaHei", created on first use at the DPI of that moment) ----
[[nodiscard]] HFONT default_font();  // s(16), 400
[[nodiscard]] HFONT cached_font_18(
    int slot);  // s(18), 400; slot 0 measures the Settings/Test texts, 1 is the expiry label's
[[nodiscard]] HFONT bold_font();  // s(18), 700
// Retires the four fonts and hands their successors to every child of the main window and of each
// open dialog that holds a retired one, then deletes the retired fonts. No control keeps a deleted
// font.
void reset_fonts();

// ---- Brushes and icon (created on first use, never deleted) ----
[[nodiscard]] HBRUSH background_brush();  // RGB(250,250,252)
[[nodiscard]] HBRUSH white_brush();       // RGB(255,255,255)
[[nodiscard]] HICON app_icon();           // icon resource 1; null when it cannot be loaded

// ---- Controls ----
// Lengths are 96-DPI units, scaled here; the control gets the default font.
[[nodiscard]] Result<HWND> create_child_control(HWND parent,
                                                const wchar_t* class_name,
                                                std::string_view text,
                                                DWORD style,
                                                int x,
                                                int y,
                                                int width,
                                                int height,
                                                int id);
// Pixels; only when width and height are both at least 1. Errors are ignored.
void move_dialog_item(HWND parent, int id, int x, int y, int width, int height);
[[nodiscard]] HWND dialog_item(HWND parent, int id);
void set_item_text(HWND parent, int id, std::string_view text);
[[nodiscard]] Result<> set_window_text(HWND window, std::string_view text);
// Pixels of the one-line text in that font; 18 per character without a device context; at least 1.
[[nodiscard]] int text_width(std::string_view text, HFONT font);
// Sets the client area to the 96-DPI size at the current DPI without moving the window.
[[nodiscard]] Result<> resize_client_scaled(HWND window, int client_width, int client_height);

// ---- Window slots ----
// An optional window handle under its own lock.
class WindowSlot {
public:
    [[nodiscard]] HWND get() const {
        std::lock_guard lock(mutex_);
        return window_;
    }
    void set(HWND window) {
        std::lock_guard lock(mutex_);
        window_ = window;
    }
    // Empties the slot only while it still holds `window`.
    void clear_if(HWND window) {
        std::lock_guard lock(mutex_);
        if (window_ == window) {
            window_ = nullptr;
        }
    }
    [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
    // With the lock returned by lock() held.
    [[nodiscard]] HWND get_locked() const { return window_; }

private:
    mutable std::mutex mutex_;
    HWND window_ = nullptr;
};

// The four dialog slots, in the order the message loop and focus_first_control visit them.
enum class DialogSlot { Import, Settings, Route, Rule };
inline constexpr DialogSlot kDialogSlots[] = {DialogSlot::Import, DialogSlot::Settings, DialogSlot::Route,
                                              DialogSlot::Rule};

[[nodiscard]] WindowSlot& main_window_slot();
[[nodiscard]] WindowSlot& dialog_slot(DialogSlot which);

// The main window slot, locked; the handle may be null.
struct LockedMainWindow {
    std::unique_lock<std::mutex> lock;
    HWND window;
};
[[nodiscard]] LockedMainWindow lock_main_window();
