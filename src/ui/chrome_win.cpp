#include "ui/chrome_win.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/win.h"
#include "ui/chrome.h"

namespace {

// One cached font; created at the DPI of its first use.
struct FontSlot {
    FontSlot(int size_units, int font_weight) : size(size_units), weight(font_weight) {}
    std::mutex mutex;
    HFONT font = nullptr;
    const int size;
    const int weight;
};

FontSlot g_default(16, FW_NORMAL);
FontSlot g_regular_18[2] = {{18, FW_NORMAL}, {18, FW_NORMAL}};
FontSlot g_bold(18, FW_BOLD);

HFONT slot_font(FontSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (slot.font == nullptr) {
        // A failure leaves the slot empty, so the next use tries again.
        slot.font =
            ::CreateFontW(scale(slot.size), 0, 0, 0, slot.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Microsoft YaHei");
    }
    return slot.font;
}

HBRUSH shared_brush(std::mutex& mutex, HBRUSH& brush, COLORREF colour) {
    std::lock_guard lock(mutex);
    if (brush == nullptr) {
        brush = ::CreateSolidBrush(colour);
    }
    return brush;
}

struct Retired {
    HFONT old;
    FontSlot* slot;
};

struct HandOver {
    const std::vector<Retired>* retired;
};

void hand_over_font(HWND window, const std::vector<Retired>& retired) {
    const auto held = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
    if (held == nullptr) {
        return;
    }
    for (const Retired& r : retired) {
        if (r.old == held) {
            ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(slot_font(*r.slot)), TRUE);
            return;
        }
    }
}

BOOL CALLBACK hand_over_child(HWND child, LPARAM data) {
    hand_over_font(child, *reinterpret_cast<HandOver*>(data)->retired);
    return TRUE;
}

}  // namespace

HFONT default_font() {
    return slot_font(g_default);
}

HFONT cached_font_18(int slot) {
    return slot_font(g_regular_18[slot == 0 ? 0 : 1]);
}

HFONT bold_font() {
    return slot_font(g_bold);
}

void reset_fonts() {
    // Retire first: the slots are empty, so whoever asks next gets a font of the new DPI.
    std::vector<Retired> retired;
    for (FontSlot* slot : {&g_default, &g_regular_18[1], &g_bold, &g_regular_18[0]}) {
        std::lock_guard lock(slot->mutex);
        if (slot->font != nullptr) {
            retired.push_back({std::exchange(slot->font, nullptr), slot});
        }
    }
    if (retired.empty()) {
        return;
    }
    // Every control that holds a retired font gets its slot's successor before the old one goes:
    // the main window's controls and those of every open dialog (which the main window's layout
    // never sees).
    std::vector<HWND> windows;
    windows.push_back(main_window_slot().get());
    for (DialogSlot which : kDialogSlots) {
        windows.push_back(dialog_slot(which).get());
    }
    HandOver hand_over{&retired};
    for (HWND window : windows) {
        if (window == nullptr || !::IsWindow(window)) {
            continue;
        }
        hand_over_font(window, retired);
        ::EnumChildWindows(window, hand_over_child, reinterpret_cast<LPARAM>(&hand_over));
    }
    for (const Retired& r : retired) {
        ::DeleteObject(r.old);
    }
}

HBRUSH background_brush() {
    static std::mutex mutex;
    static HBRUSH brush = nullptr;
    return shared_brush(mutex, brush, RGB(250, 250, 252));
}

HBRUSH white_brush() {
    static std::mutex mutex;
    static HBRUSH brush = nullptr;
    return shared_brush(mutex, brush, RGB(255, 255, 255));
}

HICON app_icon() {
    return ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
}

Result<HWND> create_child_control(HWND parent,
                                  const wchar_t* class_name,
                                  std::string_view text,
                                  DWORD style,
                                  int x,
                                  int y,
                                  int width,
                                  int height,
                                  int id) {
    const std::wstring w = wide(text);
    HWND control = ::CreateWindowExW(0, class_name, w.c_str(), style, scale(x), scale(y), scale(width),
                                     scale(height), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                     ::GetModuleHandleW(nullptr), nullptr);
    if (control == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(default_font()), TRUE);
    return control;
}

void move_dialog_item(HWND parent, int id, int x, int y, int width, int height) {
    if (width < 1 || height < 1) {
        return;
    }
    if (HWND item = dialog_item(parent, id); item != nullptr) {
        ::SetWindowPos(item, nullptr, x, y, width, height, SWP_NOACTIVATE | SWP_NOZORDER);
    }
}

HWND dialog_item(HWND parent, int id) {
    return ::GetDlgItem(parent, id);
}

void set_item_text(HWND parent, int id, std::string_view text) {
    if (HWND item = dialog_item(parent, id); item != nullptr) {
        (void)set_window_text(item, text);
    }
}

Result<> set_window_text(HWND window, std::string_view text) {
    if (!::SetWindowTextW(window, wide(text).c_str())) {
        return fail(system_error_text(::GetLastError()));
    }
    return {};
}

int text_width(std::string_view text, HFONT font) {
    const std::wstring w = wide(text);
    HDC dc = ::GetDC(nullptr);
    if (dc == nullptr) {
        return std::max(1, static_cast<int>(w.size()) * 18);
    }
    HGDIOBJ old = font != nullptr ? ::SelectObject(dc, font) : nullptr;
    SIZE size{};
    const BOOL measured = ::GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
    if (old != nullptr) {
        ::SelectObject(dc, old);
    }
    ::ReleaseDC(nullptr, dc);
    return std::max(1, measured ? static_cast<int>(size.cx) : 0);
}

Result<> resize_client_scaled(HWND window, int client_width, int client_height) {
    RECT r{0, 0, scale(client_width), scale(client_height)};
    (void)::AdjustWindowRectEx(&r, static_cast<DWORD>(::GetWindowLongW(window, GWL_STYLE)), FALSE, 0);
    if (!::SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                        SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE)) {
        return fail(system_error_text(::GetLastError()));
    }
    return {};
}

WindowSlot& main_window_slot() {
    static WindowSlot slot;
    return slot;
}

WindowSlot& dialog_slot(DialogSlot which) {
    static WindowSlot slots[4];
    return slots[static_cast<int>(which)];
}

LockedMainWindow lock_main_window() {
    auto lock = main_window_slot().lock();
    const HWND window = main_window_slot().get_locked();
    return {std::move(lock), window};
}
