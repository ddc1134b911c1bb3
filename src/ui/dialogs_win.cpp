#include "ui/dialogs_win.h"

#include <optional>

#include "base/log.h"
#include "base/texts.h"
#include "base/win.h"
#include "ui/actionbtn_win.h"
#include "ui/dialogs.h"
#include "ui/workers_win.h"

namespace {

Error last_error(std::string_view call) {
    return Error(std::string(call) + " failed: " + std::to_string(::GetLastError()));
}

ScreenRect screen_rect(const RECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

}  // namespace

Result<HWND> create_dialog_window(const wchar_t* class_name,
                                  std::string_view title,
                                  int outer_width,
                                  int outer_height,
                                  HWND owner,
                                  HINSTANCE module) {
    HWND window =
        ::CreateWindowExW(0, class_name, wide(title).c_str(), WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
                          CW_USEDEFAULT, outer_width, outer_height, owner, nullptr, module, nullptr);
    if (window == nullptr) {
        return fail(last_error("CreateWindowExW"));
    }
    return window;
}

Result<> center_on_owner(HWND owner, HWND dialog) {
    RECT o{};
    RECT d{};
    if (!::GetWindowRect(owner, &o)) {
        return fail(last_error("GetWindowRect"));
    }
    if (!::GetWindowRect(dialog, &d)) {
        return fail(last_error("GetWindowRect"));
    }
    std::optional<ScreenRect> work;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (HMONITOR monitor = ::MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST);
        monitor != nullptr && ::GetMonitorInfoW(monitor, &info)) {
        work = screen_rect(info.rcWork);
    }
    const ScreenPoint at = centered_position(screen_rect(o), screen_rect(d), work);
    if (!::SetWindowPos(dialog, nullptr, at.x, at.y, 0, 0, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE)) {
        return fail(last_error("SetWindowPos"));
    }
    return {};
}

void register_open_dialog(HWND owner, HWND dialog, DialogSlot slot) {
    dialog_slot(slot).set(dialog);
    ::EnableWindow(owner, FALSE);
    ::SetForegroundWindow(dialog);
}

bool focus_open_dialog(DialogSlot slot) {
    const HWND window = dialog_slot(slot).get();
    if (window == nullptr || !::IsWindowVisible(window)) {
        return false;
    }
    ::SetForegroundWindow(window);
    return true;
}

void dialog_closed(HWND dialog, DialogSlot slot) {
    dialog_slot(slot).clear_if(dialog);
    HWND owner = ::GetWindow(dialog, GW_OWNER);
    if (owner == nullptr) {
        return;
    }
    ::EnableWindow(owner, TRUE);
    ::SetForegroundWindow(owner);
    focus_first_control(owner);
}

HWND open_dialog(DialogKind kind,
                 DialogSlot slot,
                 HWND owner,
                 WNDPROC procedure,
                 std::span<const DialogControl> controls,
                 const std::function<void(HWND)>& arrange) {
    const DialogShape& shape = dialog_shape(kind);
    const auto give_up = [&](const Error& e) {
        log_line(kError, "dialog " + narrow(shape.class_name) + ": " + e.full());
        return nullptr;
    };
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return give_up(last_error("GetModuleHandleW"));
    }
    HCURSOR arrow = ::LoadCursorW(nullptr, IDC_ARROW);
    if (arrow == nullptr) {
        return give_up(last_error("LoadCursorW"));
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = module;
    wc.hCursor = arrow;
    wc.hbrBackground = background_brush();
    wc.lpszClassName = shape.class_name;
    // A class registered at an earlier opening makes this fail, harmlessly.
    (void)::RegisterClassW(&wc);

    auto made = create_dialog_window(shape.class_name, dialog_title(kind), shape.outer_width,
                                     shape.outer_height, owner, module);
    if (!made) {
        return give_up(made.error());
    }
    HWND dialog = *made;
    for (const DialogControl& c : controls) {
        const std::string text =
            c.text_chinese == nullptr ? std::string() : localized(c.text_chinese, c.text_english);
        auto child =
            create_child_control(dialog, c.class_name, text, c.style, c.x, c.y, c.width, c.height, c.id);
        if (!child) {
            // The dialog works without it; the log says which one is missing.
            log_line(kError, "dialog " + narrow(shape.class_name) + " control " + std::to_string(c.id) +
                                 ": " + child.error().full());
            continue;
        }
        if (c.hover) {
            track_hover(*child);
        }
    }
    if (arrange) {
        arrange(dialog);
    } else {
        (void)resize_client_scaled(dialog, shape.client_width, shape.client_height);
    }
    (void)center_on_owner(owner, dialog);
    ::ShowWindow(dialog, SW_SHOW);
    register_open_dialog(owner, dialog, slot);
    if (shape.first_focus != 0) {
        if (HWND first = dialog_item(dialog, shape.first_focus); first != nullptr) {
            ::SetFocus(first);
        }
    }
    return dialog;
}

std::u16string item_text(HWND parent, int id, std::size_t units) {
    std::u16string text;
    HWND item = dialog_item(parent, id);
    if (item == nullptr || units == 0) {
        return text;
    }
    std::wstring buffer(units, L'\0');
    const int n = ::GetWindowTextW(item, buffer.data(), static_cast<int>(units));
    if (n > 0) {
        text.assign(buffer.begin(), buffer.begin() + n);
    }
    return text;
}
