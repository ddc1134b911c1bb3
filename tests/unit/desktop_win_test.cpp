// The desktop helpers against Wine's real clipboard, adapter list and process start.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "base/text.h"
#include "base/win.h"
#include "net/qr.h"
#include "qr_fixtures.h"
#include "support.h"
#include "ui/desktop.h"

using qr_fixtures::Fixtures;

namespace {

// Started under the name of a browser, this test program writes the arguments it got into a file
// beside itself and ends before any test runs.
const bool kRanAsFakeBrowser = [] {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path(self, n);
    const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    if (_wcsicmp(name.c_str(), L"chrome.exe") != 0 && _wcsicmp(name.c_str(), L"msedge.exe") != 0) {
        return false;
    }
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string text;
    for (int i = 1; i < argc; ++i) {
        text += narrow(argv[i]) + "\n";
    }
    (void)replace_file_atomically(Path(path + L".args"), text);
    ::ExitProcess(0);
}();

// Test programs run side by side in one Wine session and share its clipboard.
class ClipboardLock {
public:
    ClipboardLock() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\KelpaTunTestClipboard")) {
        ::WaitForSingleObject(mutex_.get(), 60000);
    }
    ~ClipboardLock() { ::ReleaseMutex(mutex_.get()); }

private:
    UniqueHandle mutex_;
};

HGLOBAL global_copy(std::string_view bytes) {
    HGLOBAL h = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (h != nullptr) {
        std::memcpy(::GlobalLock(h), bytes.data(), bytes.size());
        ::GlobalUnlock(h);
    }
    return h;
}

// Replaces the clipboard's content with the given formats.
void put_on_clipboard(const std::vector<std::pair<UINT, HANDLE>>& formats) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ASSERT_TRUE(::EmptyClipboard());
    for (const auto& [format, data] : formats) {
        EXPECT_NE(::SetClipboardData(format, data), nullptr) << format;
    }
    ::CloseClipboard();
}

HGLOBAL drop_list(const std::vector<std::wstring>& files) {
    std::wstring list;
    for (const auto& f : files) {
        list += f + L'\0';
    }
    list += L'\0';
    DROPFILES header{};
    header.pFiles = sizeof header;
    header.fWide = TRUE;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(wchar_t));
    return global_copy(bytes);
}

std::string decoded(const std::optional<std::string>& bytes) {
    if (!bytes) {
        return "<none>";
    }
    auto r = qr_decode_bytes(*bytes, false);
    return r ? *r : "<" + r.error().outermost() + ">";
}

std::string clipboard_unicode_text() {
    std::string out = "<none>";
    if (::OpenClipboard(nullptr)) {
        if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
            out = narrow(static_cast<const wchar_t*>(::GlobalLock(h)));
            ::GlobalUnlock(h);
        }
        ::CloseClipboard();
    }
    return out;
}

}  // namespace

TEST(DeskWin, TextRoundTripThroughTheClipboard) {
    ClipboardLock lock;
    for (const std::string text : {"0a:1b:2c:3d:4e:5f", "Kelpa 中文 ✓ line\r\nnext", ""}) {
        ASSERT_TRUE(set_clipboard_text(text));
        EXPECT_EQ(clipboard_unicode_text(), text);
    }
}

TEST(DeskWin, PicturesFromTheClipboardDecode) {
    REQUIRE_QR_FIXTURES();
    ClipboardLock lock;
    const auto& fx = Fixtures::get();
    const std::string png = fx.bytes("second.png");
    const std::string bmp = fx.bytes("url3.bmp");  // a palette BMP: the pixel offset counts its table
    ASSERT_GT(bmp.size(), 14u);
    const std::string dib = bmp.substr(14);
    const UINT png_format = ::RegisterClipboardFormatW(L"PNG");
    const UINT mime_format = ::RegisterClipboardFormatW(L"image/png");
    const std::string url = qr_fixtures::kUrl, second = qr_fixtures::kSecondUrl;

    put_on_clipboard({{png_format, global_copy(png)}, {CF_DIB, global_copy(dib)}});
    EXPECT_EQ(clipboard_image_bytes(), png) << "the PNG comes first and unchanged";

    put_on_clipboard({{mime_format, global_copy(png)}});
    EXPECT_EQ(decoded(clipboard_image_bytes()), second);

    put_on_clipboard({{CF_DIB, global_copy(dib)}});
    EXPECT_EQ(decoded(clipboard_image_bytes()), url);

    // A PNG block over 8 MiB counts as absent.
    std::string huge = png;
    huge.resize(kClipboardMaxBytes + 1, '\0');
    put_on_clipboard({{png_format, global_copy(huge)}, {CF_DIB, global_copy(dib)}});
    EXPECT_EQ(decoded(clipboard_image_bytes()), url);

    // A bitmap handle: read as pixels (or through the DIB the system makes of it).
    {
        HDC screen = ::GetDC(nullptr);
        const auto* info = reinterpret_cast<const BITMAPINFO*>(dib.data());
        const DWORD offset = *reinterpret_cast<const DWORD*>(bmp.data() + 10);
        HBITMAP bitmap =
            ::CreateDIBitmap(screen, &info->bmiHeader, CBM_INIT, bmp.data() + offset, info, DIB_RGB_COLORS);
        ::ReleaseDC(nullptr, screen);
        ASSERT_NE(bitmap, nullptr);
        put_on_clipboard({{CF_BITMAP, bitmap}});
        EXPECT_EQ(decoded(clipboard_image_bytes()), url);
    }

    // Copied files: only the first one counts, and only by a picture extension.
    TempDir dir;
    write_text(dir.path() / "PHOTO.JPEG", fx.bytes("url.jpg"));
    write_text(dir.path() / "notes.txt", "not a picture");
    put_on_clipboard({{CF_HDROP, drop_list({(dir.path() / "PHOTO.JPEG").wstring()})}});
    EXPECT_EQ(decoded(clipboard_image_bytes()), url);
    put_on_clipboard({{CF_HDROP, drop_list({(dir.path() / "notes.txt").wstring(),
                                            (dir.path() / "PHOTO.JPEG").wstring()})}});
    EXPECT_EQ(clipboard_image_bytes(), std::nullopt);

    ASSERT_TRUE(set_clipboard_text("no picture here"));
    EXPECT_EQ(clipboard_image_bytes(), std::nullopt);
}

TEST(DeskWin, HardwareAddressIsTheHostInterfaces) {
    // Wine lists the host's interfaces: the answer must be the address of one that is up.
    const std::string mac = first_mac_address();
    if (!mac.empty()) {
        EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:){5,7}[0-9a-f]{2}"))) << mac;
    }
    if (!qr_fixtures::under_wine()) {
        return;
    }
    std::vector<std::string> up;
    const Path net = "Z:\\sys\\class\\net";
    for (const auto& name : list_folder(net).value_or(std::vector<std::string>{})) {
        const std::string address = trimmed(read_text(net / name / "address"));
        if (trimmed(read_text(net / name / "operstate")) == "up" && address != "00:00:00:00:00:00") {
            up.push_back(address);
        }
    }
    if (!up.empty()) {
        EXPECT_NE(std::find(up.begin(), up.end(), mac), up.end()) << mac;
    }
}

TEST(DeskWin, BrowserStartsWithTheAddressAsItsOnlyArgument) {
    wchar_t module[MAX_PATH];
    const std::wstring self(module, ::GetModuleFileNameW(nullptr, module, MAX_PATH));
    TempDir dir;
    // A folder without browsers, one with only Edge, one with Chrome: Chrome wins though listed later.
    const Path none = dir.path() / "none";
    const Path edge = dir.path() / "edge" / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    const Path chrome = dir.path() / "chrome" / "Google" / "Chrome" / "Application" / "chrome.exe";
    for (const Path& p : {edge, chrome}) {
        std::filesystem::create_directories(p.parent_path());
        ASSERT_TRUE(::CopyFileW(self.c_str(), p.c_str(), FALSE));
    }
    std::filesystem::create_directories(none);

    const char* names[] = {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        saved.push_back(env_var(name));
    }
    set_test_env("ProgramW6432", path_to_utf8(none));
    set_test_env("ProgramFiles", path_to_utf8(dir.path() / "edge"));
    set_test_env("ProgramFiles(x86)", path_to_utf8(dir.path() / "chrome"));
    unset_test_env("LOCALAPPDATA");

    const std::string address = "https://example.invalid/a page?q=\"x\"&r=\\";
    const bool started = open_url_in_browser(address);
    for (size_t i = 0; i < saved.size(); ++i) {
        saved[i] ? set_test_env(names[i], *saved[i]) : unset_test_env(names[i]);
    }
    ASSERT_TRUE(started);

    const Path args = Path(chrome.wstring() + L".args");
    for (int i = 0; i < 200 && !std::filesystem::exists(args); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(read_text(args), address + "\n");
    EXPECT_FALSE(std::filesystem::exists(Path(edge.wstring() + L".args")));
}
