// A small Windows tool for the end-to-end tests: it does from inside Wine what a Linux test cannot.
//   kelpa_bench hold-mutex NAME READY STOP   holds the named mutex until the file STOP exists
//   kelpa_bench attrs PATH                   prints the file attributes of PATH in decimal
// Window commands (a window is named by its handle in decimal or 0x-hex; answers are JSON, one object
// a line, UTF-8):
//   find CLASS [TITLE]          the first top-level window of that class (exit 4 when there is none)
//   top                         every top-level window: hwnd, class, text, visible, enabled, rect, pid
//   info HWND                   the window itself: as a row of `children`, plus its client size and the
//                               screen position of its client origin
//   children HWND               every descendant, in creation order: hwnd, parent, class, id, text
//                               (WM_GETTEXT, whole), visible, enabled, rect (screen), client origin
//   post HWND MSG WPARAM LPARAM PostMessageW (exit 5 when it failed)
//   send HWND MSG WPARAM LPARAM SendMessageW; prints the result
//   move HWND X Y [W H]         SetWindowPos without activation (size kept when W H are left out)
//   cursor X Y                  SetCursorPos
//   click X Y                   the cursor to (X, Y), then a left button press and release (SendInput)
//   keys VK...                  key presses and releases (SendInput), virtual-key codes
//   type TEXT                   the text as Unicode key input (SendInput)
//   focus HWND                  the keyboard focus and the active window of that window's thread
//                               (GetGUIThreadInfo)
//   foreground                  the foreground window
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) {
        return {};
    }
    int n =
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string json_text(const std::wstring& w) {
    std::string out = "\"";
    for (unsigned char c : utf8(w)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::uintptr_t number(const wchar_t* s) {
    return static_cast<std::uintptr_t>(std::wcstoull(s, nullptr, 0));
}

HWND window_arg(const wchar_t* s) {
    return reinterpret_cast<HWND>(number(s));
}

std::wstring class_of(HWND w) {
    wchar_t buf[256] = {};
    ::GetClassNameW(w, buf, 256);
    return buf;
}

// The whole text, however long: WM_GETTEXTLENGTH first, then WM_GETTEXT into a buffer of that size.
std::wstring text_of(HWND w) {
    DWORD_PTR len = 0;
    if (!::SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &len)) {
        return {};
    }
    std::vector<wchar_t> buf(len + 2, L'\0');
    DWORD_PTR got = 0;
    ::SendMessageTimeoutW(w, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG,
                          2000, &got);
    return std::wstring(buf.data(), got);
}

std::string rect_json(const RECT& r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%ld,%ld,%ld,%ld]", r.left, r.top, r.right, r.bottom);
    return buf;
}

std::string row(HWND w) {
    RECT r{};
    ::GetWindowRect(w, &r);
    RECT c{};
    ::GetClientRect(w, &c);
    POINT origin{0, 0};
    ::ClientToScreen(w, &origin);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    char head[512];
    std::snprintf(
        head, sizeof head,
        "{\"hwnd\":%llu,\"parent\":%llu,\"id\":%ld,\"visible\":%s,\"enabled\":%s,\"rect\":%s,"
        "\"client\":[%ld,%ld],\"origin\":[%ld,%ld],\"pid\":%lu,\"style\":%lu,",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w)),
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(::GetAncestor(w, GA_PARENT))),
        static_cast<long>(::GetDlgCtrlID(w)), ::IsWindowVisible(w) ? "true" : "false",
        ::IsWindowEnabled(w) ? "true" : "false", rect_json(r).c_str(), c.right - c.left, c.bottom - c.top,
        origin.x, origin.y, static_cast<unsigned long>(pid),
        static_cast<unsigned long>(::GetWindowLongW(w, GWL_STYLE)));
    return std::string(head) + "\"class\":" + json_text(class_of(w)) + ",\"text\":" + json_text(text_of(w)) +
           "}";
}

BOOL CALLBACK print_child(HWND w, LPARAM) {
    std::printf("%s\n", row(w).c_str());
    return TRUE;
}

BOOL CALLBACK print_top(HWND w, LPARAM) {
    std::printf("%s\n", row(w).c_str());
    return TRUE;
}

void send_inputs(std::vector<INPUT>& inputs) {
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

int window_command(int argc, wchar_t** argv) {
    std::wstring cmd = argv[1];
    if (cmd == L"find" && (argc == 3 || argc == 4)) {
        HWND w = ::FindWindowW(argv[2], argc == 4 ? argv[3] : nullptr);
        if (w == nullptr) {
            return 4;
        }
        std::printf("%s\n", row(w).c_str());
        return 0;
    }
    if (cmd == L"top" && argc == 2) {
        ::EnumWindows(print_top, 0);
        return 0;
    }
    if (cmd == L"info" && argc == 3) {
        HWND w = window_arg(argv[2]);
        if (!::IsWindow(w)) {
            return 4;
        }
        std::printf("%s\n", row(w).c_str());
        return 0;
    }
    if (cmd == L"children" && argc == 3) {
        HWND w = window_arg(argv[2]);
        if (!::IsWindow(w)) {
            return 4;
        }
        ::EnumChildWindows(w, print_child, 0);
        return 0;
    }
    if ((cmd == L"post" || cmd == L"send") && argc == 6) {
        HWND w = window_arg(argv[2]);
        auto msg = static_cast<UINT>(number(argv[3]));
        auto wp = static_cast<WPARAM>(number(argv[4]));
        auto lp = static_cast<LPARAM>(number(argv[5]));
        if (cmd == L"post") {
            return ::PostMessageW(w, msg, wp, lp) ? 0 : 5;
        }
        DWORD_PTR result = 0;
        if (!::SendMessageTimeoutW(w, msg, wp, lp, SMTO_ABORTIFHUNG, 10000, &result)) {
            return 5;
        }
        std::printf("%lld\n", static_cast<long long>(result));
        return 0;
    }
    if (cmd == L"move" && (argc == 5 || argc == 7)) {
        HWND w = window_arg(argv[2]);
        int x = static_cast<int>(std::wcstol(argv[3], nullptr, 0));
        int y = static_cast<int>(std::wcstol(argv[4], nullptr, 0));
        UINT flags = SWP_NOACTIVATE | SWP_NOZORDER;
        int cw = 0;
        int ch = 0;
        if (argc == 7) {
            cw = static_cast<int>(std::wcstol(argv[5], nullptr, 0));
            ch = static_cast<int>(std::wcstol(argv[6], nullptr, 0));
        } else {
            flags |= SWP_NOSIZE;
        }
        return ::SetWindowPos(w, nullptr, x, y, cw, ch, flags) ? 0 : 5;
    }
    if (cmd == L"cursor" && argc == 4) {
        return ::SetCursorPos(static_cast<int>(std::wcstol(argv[2], nullptr, 0)),
                              static_cast<int>(std::wcstol(argv[3], nullptr, 0)))
                   ? 0
                   : 5;
    }
    if (cmd == L"click" && argc == 4) {
        if (!::SetCursorPos(static_cast<int>(std::wcstol(argv[2], nullptr, 0)),
                            static_cast<int>(std::wcstol(argv[3], nullptr, 0)))) {
            return 5;
        }
        ::Sleep(50);
        std::vector<INPUT> in(2);
        in[0].type = INPUT_MOUSE;
        in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        in[1].type = INPUT_MOUSE;
        in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
        send_inputs(in);
        return 0;
    }
    if (cmd == L"keys" && argc >= 3) {
        std::vector<INPUT> in;
        for (int i = 2; i < argc; ++i) {
            INPUT down{};
            down.type = INPUT_KEYBOARD;
            down.ki.wVk = static_cast<WORD>(number(argv[i]));
            INPUT up = down;
            up.ki.dwFlags = KEYEVENTF_KEYUP;
            in.push_back(down);
            in.push_back(up);
        }
        send_inputs(in);
        return 0;
    }
    if (cmd == L"type" && argc == 3) {
        std::vector<INPUT> in;
        for (const wchar_t* p = argv[2]; *p != L'\0'; ++p) {
            INPUT down{};
            down.type = INPUT_KEYBOARD;
            down.ki.wScan = static_cast<WORD>(*p);
            down.ki.dwFlags = KEYEVENTF_UNICODE;
            INPUT up = down;
            up.ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
            in.push_back(down);
            in.push_back(up);
        }
        send_inputs(in);
        return 0;
    }
    if (cmd == L"focus" && argc == 3) {
        HWND w = window_arg(argv[2]);
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        DWORD thread = ::GetWindowThreadProcessId(w, nullptr);
        if (thread == 0 || !::GetGUIThreadInfo(thread, &info)) {
            return 5;
        }
        std::printf("{\"focus\":%llu,\"focus_id\":%ld,\"active\":%llu}\n",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info.hwndFocus)),
                    info.hwndFocus ? static_cast<long>(::GetDlgCtrlID(info.hwndFocus)) : 0L,
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info.hwndActive)));
        return 0;
    }
    if (cmd == L"foreground" && argc == 2) {
        HWND w = ::GetForegroundWindow();
        if (w == nullptr) {
            return 4;
        }
        std::printf("%s\n", row(w).c_str());
        return 0;
    }
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 5 && std::wstring(argv[1]) == L"hold-mutex") {
        HANDLE m = ::CreateMutexW(nullptr, FALSE, argv[2]);
        if (m == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
            return 2;
        }
        HANDLE ready = ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ::CloseHandle(ready);
        for (int i = 0; i < 1200 && ::GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; ++i) {
            ::Sleep(50);
        }
        ::CloseHandle(m);
        return 0;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"attrs") {
        DWORD a = ::GetFileAttributesW(argv[2]);
        if (a == INVALID_FILE_ATTRIBUTES) {
            return 3;
        }
        std::printf("%lu\n", static_cast<unsigned long>(a));
        return 0;
    }
    if (argc >= 2) {
        return window_command(argc, argv);
    }
    return 1;
}
