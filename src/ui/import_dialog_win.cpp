// The import dialog:
//
//   +--------------------------------------------------+
//   | Only one subscription is kept; a new import ...  |  2006
//   | ( https://...                                  ) |  2001 in a rounded field
//   | [Paste QR image] [Choose image]                  |  2002 2003
//   |                          [ Import ]   [ Cancel ] |  2004 2005
//   +--------------------------------------------------+
#include "ui/import_dialog_win.h"

#include <commdlg.h>

#include <mutex>
#include <string>

#include "base/texts.h"
#include "base/win.h"
#include "net/qr.h"
#include "ui/actionbtn_win.h"
#include "ui/boxes.h"
#include "ui/chrome.h"
#include "ui/chrome_win.h"
#include "ui/desktop.h"
#include "ui/dialogs_win.h"
#include "ui/ids.h"
#include "ui/import_dialog.h"
#include "ui/workers_win.h"

namespace {

// The brush behind the field and the edit's own text background both take this colour, so the
// borderless edit blends into the rounded shape drawn around it.
constexpr COLORREF kFieldColour = RGB(242, 242, 244);
// BS_OWNERDRAW makes each button ask for its looks through WM_DRAWITEM, which import_dialog_proc
// answers; WS_TABSTOP keeps it reachable by keyboard.
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;

// The field has no border; it scrolls sideways, so a long pasted address is kept whole (an edit
// without it keeps only what fits its width).
const DialogControl kControls[] = {
    {kIdImportNote, L"STATIC", "只保留一份订阅；新导入会完整替换旧订阅和节点。",
     "Only one subscription is kept; a new import replaces nodes entirely.", WS_CHILD | WS_VISIBLE, 12, 12,
     420, 22, false},
    {kIdImportUrl, L"EDIT", nullptr, nullptr, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 20, 46,
     404, 22, false},
    {kIdImportPasteQr, L"BUTTON", "粘贴二维码", "Paste QR image", kButtonStyle, 12, 86, 112, 28, true},
    {kIdImportChooseImage, L"BUTTON", "选图片", "Choose image", kButtonStyle, 132, 86, 80, 28, true},
    {kIdImportOk, L"BUTTON", "导入", "Import", kButtonStyle, 252, 126, 80, 28, true},
    {kIdImportCancel, L"BUTTON", "取消", "Cancel", kButtonStyle, 352, 126, 80, 28, true},
};

// The brush is made on first use and kept for the life of the process. Callers share the one
// handle and must not delete it, since WM_CTLCOLOREDIT hands it to the system as well. If creation
// fails, null is returned and the next call tries again.
HBRUSH field_brush() {
    static std::mutex mutex;
    static HBRUSH brush = nullptr;
    std::lock_guard lock(mutex);
    if (brush == nullptr) {
        brush = ::CreateSolidBrush(kFieldColour);
    }
    return brush;
}

// Draws only the backdrop; the child controls paint themselves on top. Before scaling, the rounded
// shape runs from 12 to 432 across, while the edit in kControls starts at 20 and is 404 wide,
// ending at 424, which leaves 8 on each side.
void paint(HWND dialog) {
    PAINTSTRUCT ps{};
    HDC dc = ::BeginPaint(dialog, &ps);
    if (dc == nullptr) {
        return;
    }
    RECT client{};
    ::GetClientRect(dialog, &client);
    ::FillRect(dc, &client, background_brush());
    // RoundRect outlines with the current pen, so the null pen gives a fill without a border. The
    // old pen and brush go back before EndPaint, and neither the stock pen nor the shared brush is
    // deleted.
    HGDIOBJ old_pen = ::SelectObject(dc, ::GetStockObject(NULL_PEN));
    HGDIOBJ old_brush = ::SelectObject(dc, field_brush());
    ::RoundRect(dc, scale(12), scale(40), scale(432), scale(70), scale(8), scale(8));
    ::SelectObject(dc, old_brush);
    ::SelectObject(dc, old_pen);
    ::EndPaint(dialog, &ps);
}

void show_in_field(HWND dialog, const std::string& text) {
    if (HWND field = dialog_item(dialog, kIdImportUrl); field != nullptr) {
        (void)set_window_text(field, text);
    }
}

void import_address(HWND dialog) {
    // Reads at most what the field limit allows and lets the portable check decide. On refusal the
    // dialog stays open with the focus back in the field, so the text can be corrected.
    const auto address = accepted_subscription_address(item_text(dialog, kIdImportUrl, kImportFieldUnits));
    if (!address) {
        info_box(dialog, invalid_address_text());
        if (HWND field = dialog_item(dialog, kIdImportUrl); field != nullptr) {
            ::SetFocus(field);
        }
        return;
    }
    // The owner has to be looked up before DestroyWindow, while the dialog's handle is still
    // valid.
    HWND owner = ::GetWindow(dialog, GW_OWNER);
    // The dialog closes whether or not the main window takes the import (it may be busy).
    start_import(owner != nullptr ? owner : dialog, *address, false);
    ::DestroyWindow(dialog);
}

// Has two ways to fail, each with its own message: no picture on the clipboard, or a picture that
// does not decode. Both leave the field's text as it was.
void paste_qr(HWND dialog) {
    const auto bytes = clipboard_image_bytes();
    if (!bytes) {
        info_box(dialog, no_clipboard_image_text());
        return;
    }
    auto text = qr_decode_bytes(*bytes, ui_is_chinese());
    if (!text) {
        info_box(dialog, text.error().outermost());
        return;
    }
    // Whatever the code holds goes into the field; Import checks it.
    show_in_field(dialog, *text);
}

void choose_image(HWND dialog) {
    // lStructSize tells the system which layout it is given; 152 is the size in a 64-bit build,
    // and any other layout stops the compile here.
    static_assert(sizeof(OPENFILENAMEW) == 152);
    const std::u16string filter = image_file_filter();
    // Copied by iterators because the filter holds NULs between its parts; a copy from a plain C
    // string would end at the first one. The string must outlive the GetOpenFileNameW call, which
    // reads it through a pointer.
    std::wstring filter_w(filter.begin(), filter.end());
    // The dialog writes the path into this buffer. Being zero-filled, it also starts as an empty
    // name, so no file is suggested.
    std::wstring file(kImportFileUnits, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = dialog;
    ofn.lpstrFilter = filter_w.c_str();
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    // Cancelled or failed alike: nothing happens.
    if (!::GetOpenFileNameW(&ofn)) {
        return;
    }
    // Cuts the buffer at the first NUL so the unused tail does not become part of the path: a path
    // of 8 characters shrinks the string from 1024 units to 8.
    file.resize(file.find(L'\0') == std::wstring::npos ? file.size() : file.find(L'\0'));
    auto text = qr_decode_file(Path(file), ui_is_chinese());
    if (!text) {
        info_box(dialog, text.error().outermost());
        return;
    }
    show_in_field(dialog, *text);
}

void command(HWND dialog, int id) {
    switch (id) {
    // IDOK and IDCANCEL are the ids a dialog manager sends for Enter and Esc, so those keys act
    // like the Import and Cancel buttons.
    case IDOK:
    case kIdImportOk:
        import_address(dialog);
        break;
    case IDCANCEL:
    case kIdImportCancel:
        ::DestroyWindow(dialog);
        break;
    case kIdImportPasteQr:
        paste_qr(dialog);
        break;
    case kIdImportChooseImage:
        choose_image(dialog);
        break;
    default:
        break;
    }
}

}  // namespace

void open_import_dialog(HWND owner) {
    // The import window is tried first, and settings only when no import window was there to
    // focus. Either one being open prevents a second dialog.
    if (focus_open_dialog(DialogSlot::Import) || focus_open_dialog(DialogSlot::Settings)) {
        return;
    }
    (void)open_dialog(DialogKind::Import, DialogSlot::Import, owner, import_dialog_proc, kControls);
}

LRESULT CALLBACK import_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT:
        paint(window);
        return 0;
    case WM_CTLCOLOREDIT: {
        HDC dc = reinterpret_cast<HDC>(wparam);
        ::SetBkColor(dc, kFieldColour);
        ::SetTextColor(dc, RGB(30, 30, 32));
        return reinterpret_cast<LRESULT>(field_brush());
    }
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wparam);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, RGB(110, 110, 115));
        return reinterpret_cast<LRESULT>(background_brush());
    }
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
        // A negative style means the control is not one of the drawn buttons; the message then
        // goes on to DefWindowProcW.
        if (const int style = dialog_button_style(static_cast<int>(item->CtlID)); style >= 0) {
            draw_dialog_button(*item, style);
            return TRUE;
        }
        break;
    }
    case WM_COMMAND:
        // Only the id in the low word is used. Notifications from the edit arrive here too, and
        // end in command's default case because kIdImportUrl has none of its own.
        command(window, LOWORD(wparam));
        return 0;
    case WM_DESTROY:
        dialog_closed(window, DialogSlot::Import);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}
