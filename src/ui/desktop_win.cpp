// The Win32 side of the desktop helpers. The clipboard is opened and closed within each call, always
// without an owner window, so nothing here holds state between calls.
#include "base/winsock.h"

#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/fs.h"
#include "base/process.h"
#include "base/win.h"
#include "ui/desktop.h"

namespace {

struct GlobalUnlockFn {
    void operator()(HGLOBAL h) const { ::GlobalUnlock(h); }
};
struct GlobalFreeFn {
    void operator()(HGLOBAL h) const { ::GlobalFree(h); }
};
using UniqueGlobal = UniqueAny<HGLOBAL, GlobalFreeFn>;

// Locks a global block; it is unlocked on every path out, and only when the lock was taken.
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL h) : p_(::GlobalLock(h)), locked_(p_ != nullptr ? h : nullptr) {}
    [[nodiscard]] void* get() const { return p_; }

private:
    void* p_;
    UniqueAny<HGLOBAL, GlobalUnlockFn> locked_;
};

class WindowsClipboard final : public ClipboardSource {
public:
    bool open() override { return ::OpenClipboard(nullptr) != 0; }
    void close() override { ::CloseClipboard(); }
    std::uint32_t register_format(std::string_view name) override {
        return ::RegisterClipboardFormatW(wide(name).c_str());
    }
    bool available(std::uint32_t format) override { return ::IsClipboardFormatAvailable(format) != 0; }
    std::optional<std::string> read(std::uint32_t format) override { return read_clipboard_bytes(format); }

    std::optional<std::pair<std::int32_t, std::int32_t>> bitmap_size() override {
        auto bitmap = static_cast<HBITMAP>(::GetClipboardData(CF_BITMAP));
        BITMAP info{};
        if (bitmap == nullptr || ::GetObjectW(bitmap, sizeof info, &info) == 0) {
            return std::nullopt;
        }
        return std::pair<std::int32_t, std::int32_t>(info.bmWidth, info.bmHeight);
    }

    std::optional<std::string> bitmap_dib(std::int32_t width, std::int32_t height) override {
        auto bitmap = static_cast<HBITMAP>(::GetClipboardData(CF_BITMAP));
        if (bitmap == nullptr) {
            return std::nullopt;
        }
        // Room behind the header in case the driver writes colour masks; only the header is kept.
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colours[256];
        } info{};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = width;
        info.header.biHeight = -height;  // rows top-down
        info.header.biPlanes = 1;
        info.header.biBitCount = 32;
        info.header.biCompression = BI_RGB;
        std::string pixels(static_cast<size_t>(width) * 4 * static_cast<size_t>(height), '\0');
        UniqueScreenDc dc(::GetDC(nullptr));
        if (dc.get() == nullptr || ::GetDIBits(dc.get(), bitmap, 0, static_cast<UINT>(height), pixels.data(),
                                               reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS) == 0) {
            return std::nullopt;
        }
        std::string dib(reinterpret_cast<const char*>(&info.header), sizeof(BITMAPINFOHEADER));
        dib += pixels;
        return dib;
    }

    std::optional<std::string> first_dropped_file() override {
        auto drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP));
        if (drop == nullptr) {
            return std::nullopt;
        }
        wchar_t name[520];
        const UINT n = ::DragQueryFileW(drop, 0, name, 520);
        if (n == 0 || n >= 520) {
            return std::nullopt;
        }
        return narrow(std::wstring_view(name, n));
    }

    std::optional<std::uint64_t> file_size(const std::string& path) override {
        return query_file_size(path_from_utf8(path));
    }
    std::optional<std::string> read_file(const std::string& path) override {
        Result<std::string> bytes = read_whole_file(path_from_utf8(path));
        return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
    }
};

}  // namespace

bool set_clipboard_text(std::string_view text) {
    if (!::OpenClipboard(nullptr)) {
        return false;
    }
    bool ok = false;
    if (::EmptyClipboard()) {
        const std::wstring w = wide(text);
        const size_t bytes = (w.size() + 1) * sizeof(wchar_t);
        UniqueGlobal block(::GlobalAlloc(GMEM_MOVEABLE, bytes));
        if (block.valid()) {
            bool copied = false;
            {
                GlobalLockGuard lock(block.get());
                if (lock.get() != nullptr) {
                    std::memcpy(lock.get(), w.c_str(), bytes);
                    copied = true;
                }
            }
            // The clipboard owns the block only once SetClipboardData took it.
            if (copied && ::SetClipboardData(CF_UNICODETEXT, block.get()) != nullptr) {
                (void)block.release();
                ok = true;
            }
        }
    }
    ::CloseClipboard();
    return ok;
}

std::optional<std::string> read_clipboard_bytes(std::uint32_t format) {
    HANDLE data = ::GetClipboardData(format);
    if (data == nullptr) {
        return std::nullopt;
    }
    const SIZE_T size = ::GlobalSize(data);
    if (size < 1 || size > kClipboardMaxBytes) {
        return std::nullopt;
    }
    GlobalLockGuard lock(data);
    if (lock.get() == nullptr) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(lock.get()), size);
}

std::optional<std::string> clipboard_dib_as_bmp(std::uint32_t format) {
    if (!::IsClipboardFormatAvailable(format)) {
        return std::nullopt;
    }
    std::optional<std::string> dib = read_clipboard_bytes(format);
    return dib ? dib_to_bmp_file(*dib) : std::nullopt;
}

std::optional<std::string> clipboard_image_bytes() {
    WindowsClipboard clipboard;
    return find_clipboard_image(clipboard);
}

std::string first_mac_address() {
    auto list = adapter_addresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX);
    if (!list) {
        return {};
    }
    std::vector<AdapterFacts> adapters;
    for (const IP_ADAPTER_ADDRESSES* a = list->first(); a != nullptr; a = a->Next) {
        AdapterFacts facts;
        facts.up = a->OperStatus == IfOperStatusUp;
        facts.if_type = a->IfType;
        const ULONG length = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        facts.physical.assign(a->PhysicalAddress, a->PhysicalAddress + length);
        adapters.push_back(std::move(facts));
    }
    return mac_text_of_adapters(adapters);
}

bool open_url_in_browser(std::string_view address) {
    const auto env = [](const char* name) { return env_var(name); };
    const auto is_file = [](const std::string& path) {
        const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
        return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
    };
    for (const std::string& browser : browser_candidates(env, is_file)) {
        // Not waited for: the browser lives on its own, with its window.
        if (start_program({browser, {std::string(address)}, {}, std::nullopt, 0})) {
            return true;
        }
    }
    HINSTANCE shell =
        ::ShellExecuteW(nullptr, L"open", wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(shell) > 32;
}
