#pragma once
// The GDI pieces the painters share: one owner per GDI object, a selection that is undone on every
// way out, the fonts owner-drawn controls make at each paint, and filled shapes in one colour.
#include <windows.h>

#include <string_view>
#include <utility>

#include "base/win.h"
#include "ui/actionbtn.h"

// Owns a font, brush, pen or bitmap and deletes it.
template <typename T>
class GdiObject {
public:
    GdiObject() = default;
    explicit GdiObject(T object) : object_(object) {}
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    GdiObject(GdiObject&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
    GdiObject& operator=(GdiObject&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.object_, nullptr));
        }
        return *this;
    }
    ~GdiObject() { reset(); }
    void reset(T object = nullptr) {
        if (object_ != nullptr) {
            ::DeleteObject(object_);
        }
        object_ = object;
    }
    [[nodiscard]] T get() const { return object_; }
    [[nodiscard]] T release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T object_ = nullptr;
};

// Owns a memory device context.
class MemoryDc {
public:
    explicit MemoryDc(HDC compatible_with) : dc_(::CreateCompatibleDC(compatible_with)) {}
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;
    ~MemoryDc() {
        if (dc_ != nullptr) {
            ::DeleteDC(dc_);
        }
    }
    [[nodiscard]] HDC get() const { return dc_; }

private:
    HDC dc_;
};

// Selects an object into a device context and selects the old one back when it goes; a null object
// selects nothing.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ object)
        : dc_(dc), old_(object != nullptr ? ::SelectObject(dc, object) : nullptr) {}
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;
    ~Selected() {
        if (old_ != nullptr && old_ != HGDI_ERROR) {
            ::SelectObject(dc_, old_);
        }
    }

private:
    HDC dc_;
    HGDIOBJ old_;
};

[[nodiscard]] inline RECT to_rect(const PaintRect& r) {
    return RECT{r.left, r.top, r.right, r.bottom};
}
[[nodiscard]] inline PaintRect from_rect(const RECT& r) {
    return PaintRect{r.left, r.top, r.right, r.bottom};
}
[[nodiscard]] inline COLORREF colorref(AaColor c) {
    return static_cast<COLORREF>(c);
}

// A font for one paint: s(size) as a positive cell height, the weight, ClearType, the face.
[[nodiscard]] GdiObject<HFONT> paint_font(int size, int weight, const wchar_t* face = L"Microsoft YaHei");

void fill_solid(HDC dc, const PaintRect& r, AaColor color);
// A rounded rectangle in one colour without outline; corner 0 fills a plain rectangle.
void fill_round(HDC dc, const PaintRect& r, AaColor color, int corner);
// A control's own text, read into a buffer of `units` UTF-16 units (so at most units - 1 are kept).
[[nodiscard]] std::wstring window_text(HWND window, int units);
// DrawTextW of a UTF-16 text; nothing for an empty one.
void draw_wide_text(HDC dc, const std::wstring& text, const PaintRect& r, UINT flags);
