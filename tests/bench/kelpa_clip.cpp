// Puts things on the clipboard from inside Wine, as another program would, for the dialogs' tests:
//   kelpa_clip png FILE     the file's bytes as the registered format "PNG"
//   kelpa_clip dib FILE     a .bmp file's bytes after its 14-byte file header as CF_DIB
//   kelpa_clip text FILE    the UTF-8 text of the file as CF_UNICODETEXT (a file, since a Linux
//                           caller's non-ASCII arguments do not survive Wine without a UTF-8 locale)
//   kelpa_clip empty        an empty clipboard
// Exit code 0 when the clipboard took it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<char> read_file(const wchar_t* path) {
    std::vector<char> bytes;
    HANDLE f = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) {
        bytes.insert(bytes.end(), buf, buf + got);
    }
    ::CloseHandle(f);
    return bytes;
}

bool put(UINT format, const void* data, std::size_t size) {
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) {
        return false;
    }
    void* p = ::GlobalLock(block);
    std::memcpy(p, data, size);
    ::GlobalUnlock(block);
    if (::SetClipboardData(format, block) == nullptr) {
        ::GlobalFree(block);
        return false;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::wstring cmd = argv[1];
    // Retried: the reader of the last test may still hold the clipboard open for a moment.
    bool open = false;
    for (int i = 0; i < 50 && !(open = ::OpenClipboard(nullptr)); ++i) {
        ::Sleep(100);
    }
    if (!open || !::EmptyClipboard()) {
        return 3;
    }
    bool ok = true;
    if (cmd == L"png" && argc == 3) {
        const std::vector<char> bytes = read_file(argv[2]);
        ok = !bytes.empty() && put(::RegisterClipboardFormatW(L"PNG"), bytes.data(), bytes.size());
    } else if (cmd == L"dib" && argc == 3) {
        const std::vector<char> bytes = read_file(argv[2]);
        ok = bytes.size() > 14 && put(CF_DIB, bytes.data() + 14, bytes.size() - 14);
    } else if (cmd == L"text" && argc == 3) {
        const std::vector<char> bytes = read_file(argv[2]);
        const int n =
            ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        std::wstring text(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
        ok = put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    } else if (cmd != L"empty" || argc != 2) {
        ok = false;
    }
    ::CloseClipboard();
    return ok ? 0 : 1;
}
