#include "ui/paint_win.h"

#include <vector>

#include "ui/chrome.h"

GdiObject<HFONT> paint_font(int size, int weight, const wchar_t* face) {
    return GdiObject<HFONT>(::CreateFontW(scale(size), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                          DEFAULT_PITCH, face));
}

void fill_solid(HDC dc, const PaintRect& r, AaColor color) {
    GdiObject<HBRUSH> brush(::CreateSolidBrush(colorref(color)));
    if (!brush) {
        return;
    }
    const RECT rc = to_rect(r);
    ::FillRect(dc, &rc, brush.get());
}

void fill_round(HDC dc, const PaintRect& r, AaColor color, int corner) {
    if (corner <= 0) {
        fill_solid(dc, r, color);
        return;
    }
    GdiObject<HBRUSH> brush(::CreateSolidBrush(colorref(color)));
    if (!brush) {
        return;
    }
    Selected pen(dc, ::GetStockObject(NULL_PEN));
    Selected fill(dc, brush.get());
    ::RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
}

std::wstring window_text(HWND window, int units) {
    std::vector<wchar_t> buffer(static_cast<size_t>(units), L'\0');
    const int n = ::GetWindowTextW(window, buffer.data(), units);
    return std::wstring(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

void draw_wide_text(HDC dc, const std::wstring& text, const PaintRect& r, UINT flags) {
    if (text.empty()) {
        return;
    }
    RECT rc = to_rect(r);
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc, flags);
}
