// The installer's host over Win32: each call maps onto one or two system calls and returns the
// system's own error text; every decision lives in setup.cpp.
#include <windows.h>
// The shell and COM headers build on top of windows.h.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "base/process.h"
#include "base/win.h"
#include "setup/setup_win.h"

namespace {

constexpr const wchar_t* kCaption = L"Kelpa TUN";
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelpaTUN";

Error win_error(DWORD code) {
    return Error(system_error_text(code));
}

Error com_error(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    std::string text = system_error_text(static_cast<std::uint32_t>(hr));
    // The system's text for the HRESULT, with the code in the hexadecimal form COM errors are known by.
    const auto cut = text.rfind(" (os error ");
    if (cut != std::string::npos) {
        text.resize(cut);
    }
    return Error(text + " (" + code + ")");
}

struct ComRelease {
    void operator()(IUnknown* p) const { p->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease>;

Result<> write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            return fail(last_system_error());
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<> write_through(const std::wstring& path, DWORD disposition, std::string_view bytes) {
    UniqueHandle h(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return fail(last_system_error());
    }
    return write_all(h.get(), bytes);
}

// Reads up to `size` bytes, fewer only at the end of the file.
Result<DWORD> read_some(HANDLE h, char* buf, DWORD size) {
    DWORD total = 0;
    while (total < size) {
        DWORD n = 0;
        if (!::ReadFile(h, buf + total, size - total, &n, nullptr)) {
            return fail(last_system_error());
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    return total;
}

Result<bool> same_content(HANDLE a, HANDLE b) {
    constexpr DWORD kChunk = 1u << 20;
    std::unique_ptr<char[]> x(new char[kChunk]);
    std::unique_ptr<char[]> y(new char[kChunk]);
    while (true) {
        auto na = read_some(a, x.get(), kChunk);
        if (!na) {
            return fail(std::move(na.error()));
        }
        auto nb = read_some(b, y.get(), kChunk);
        if (!nb) {
            return fail(std::move(nb.error()));
        }
        if (*na != *nb || std::memcmp(x.get(), y.get(), *na) != 0) {
            return false;
        }
        if (*na < kChunk) {
            return true;
        }
    }
}

class HeldHandle final : public HeldFile {
public:
    explicit HeldHandle(UniqueHandle h) : h_(std::move(h)) {}

private:
    UniqueHandle h_;
};

class UninstallKey final : public RegistryKey {
public:
    explicit UninstallKey(UniqueKey key) : key_(std::move(key)) {}

    Result<> set_text(std::string_view name, std::string_view text) override {
        const std::wstring data = wide(text);
        // REG_SZ with its terminating NUL, counted in the size.
        const LSTATUS rc = ::RegSetValueExW(key_.get(), wide(name).c_str(), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(data.c_str()),
                                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) {
            return fail(win_error(static_cast<DWORD>(rc)));
        }
        return {};
    }

private:
    UniqueKey key_;
};

class WindowsSetupHost final : public SetupHost {
public:
    std::vector<std::string> arguments() override { return command_line_arguments(); }

    std::optional<std::string> env(const char* name) override {
        auto v = env_var(name);
        if (!v || v->empty()) {
            return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> temp_folder() override {
        wchar_t buf[MAX_PATH + 2];
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
        if (n == 0 || n > MAX_PATH + 1) {
            return std::nullopt;
        }
        return narrow(std::wstring_view(buf, n));
    }

    std::optional<std::string> system_folder() override {
        wchar_t buf[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            return std::nullopt;
        }
        return narrow(std::wstring_view(buf, n));
    }

    std::optional<std::string> running_program() override {
        auto p = running_program_path();
        if (!p) {
            return std::nullopt;
        }
        return path_to_utf8(*p);
    }

    bool exists(const std::string& path) override {
        return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    Result<> create_folders(const std::string& dir) override { return make_folders(wide(dir)); }

    Result<> write_file(const std::string& path, std::string_view bytes) override {
        return write_through(wide(path), CREATE_ALWAYS, bytes);
    }

    Result<> write_new_file(const std::string& path, std::string_view bytes) override {
        const std::wstring w = wide(path);
        ::DeleteFileW(w.c_str());
        return write_through(w, CREATE_NEW, bytes);
    }

    Result<> copy_file(const std::string& from, const std::string& to) override {
        if (!::CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) {
            return fail(last_system_error());
        }
        return {};
    }

    Result<std::unique_ptr<HeldFile>> copy_file_held(const std::string& from,
                                                     const std::string& to) override {
        const std::wstring src = wide(from);
        const std::wstring dst = wide(to);
        // An old copy goes first, so the copy below can insist on making a new file: whatever someone
        // placed under that name (a link to another file) is never written through.
        ::DeleteFileW(dst.c_str());
        if (!::CopyFileW(src.c_str(), dst.c_str(), TRUE)) {
            return fail(last_system_error());
        }
        UniqueHandle held(::CreateFileW(dst.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!held.valid()) {
            return fail(last_system_error());
        }
        UniqueHandle source(::CreateFileW(src.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!source.valid()) {
            return fail(last_system_error());
        }
        // The file was replaceable between the copy and the open above; from now on it is not, so
        // it only has to be the same as the source once.
        auto same = same_content(source.get(), held.get());
        if (!same) {
            return fail(std::move(same.error()));
        }
        if (!*same) {
            return fail("the copy was changed while it was made");
        }
        return std::unique_ptr<HeldFile>(new HeldHandle(std::move(held)));
    }

    bool delete_file(const std::string& path) override { return ::DeleteFileW(wide(path).c_str()) != 0; }

    bool remove_empty_folder(const std::string& dir) override {
        return ::RemoveDirectoryW(wide(dir).c_str()) != 0;
    }

    Result<> create_shortcut(const std::string& link,
                             const std::string& target,
                             const std::string& work_dir) override {
        const std::wstring wlink = wide(link);
        if (const auto cut = wlink.find_last_of(L"\\/"); cut != std::wstring::npos) {
            // A failure shows at the save below, with the reason the shell gives.
            (void)make_folders(wlink.substr(0, cut));
        }
        (void)::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IShellLinkW* raw_link = nullptr;
        HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                        reinterpret_cast<void**>(&raw_link));
        if (FAILED(hr) || raw_link == nullptr) {
            return fail(com_error(FAILED(hr) ? hr : E_POINTER).context("无法创建快捷方式"));
        }
        ComPtr<IShellLinkW> shell_link(raw_link);
        if (hr = shell_link->SetPath(wide(target).c_str()); FAILED(hr)) {
            return fail(com_error(hr).context("无法写入快捷方式目标"));
        }
        if (hr = shell_link->SetWorkingDirectory(wide(work_dir).c_str()); FAILED(hr)) {
            return fail(com_error(hr).context("无法写入快捷方式目录"));
        }
        IPersistFile* raw_file = nullptr;
        hr = shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw_file));
        if (SUCCEEDED(hr) && raw_file == nullptr) {
            hr = E_POINTER;
        }
        if (FAILED(hr)) {
            return fail(com_error(hr).context("无法保存快捷方式"));
        }
        ComPtr<IPersistFile> file(raw_file);
        if (hr = file->Save(wlink.c_str(), TRUE); FAILED(hr)) {
            return fail(com_error(hr).context("无法保存快捷方式文件"));
        }
        return {};
    }

    Result<std::unique_ptr<RegistryKey>> create_uninstall_key() override {
        UniqueKey key;
        const LSTATUS rc =
            ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
        if (rc != ERROR_SUCCESS) {
            return fail(win_error(static_cast<DWORD>(rc)));
        }
        return std::unique_ptr<RegistryKey>(new UninstallKey(std::move(key)));
    }

    void delete_uninstall_key() override { (void)::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey); }

    Result<> run_and_wait(const ProgramRun& run) override {
        auto ran = run_program_and_wait(run);
        if (!ran) {
            return fail(std::move(ran.error()));
        }
        return {};
    }

    Result<> start(const ProgramRun& run) override { return start_program(run); }

    void open_program(const std::string& file, const std::string& work_dir) override {
        (void)::ShellExecuteW(nullptr, L"open", wide(file).c_str(), nullptr, wide(work_dir).c_str(),
                              SW_SHOWNORMAL);
    }

    bool wait_for_process(std::uint32_t pid) override {
        UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
        if (!process.valid()) {
            return false;
        }
        ::WaitForSingleObject(process.get(), INFINITE);
        return true;
    }

    void sleep_ms(unsigned ms) override { ::Sleep(ms); }

    BoxAnswer message_box(const std::string& text, BoxStyle style) override {
        UINT flags = MB_OK;
        if (style == BoxStyle::YesNo) {
            flags = MB_YESNO;
        } else if (style == BoxStyle::Error) {
            flags = MB_OK | MB_ICONERROR;
        }
        switch (::MessageBoxW(nullptr, wide(text).c_str(), kCaption, flags)) {
        case IDYES:
            return BoxAnswer::Yes;
        case IDNO:
            return BoxAnswer::No;
        case IDOK:
            return BoxAnswer::Ok;
        default:
            return BoxAnswer::Other;
        }
    }

private:
    // Parents first; a folder that already exists is fine, a file in its place is not.
    static Result<> make_folders(std::wstring dir) {
        while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) {
            dir.pop_back();
        }
        if (dir.empty() || (dir.size() == 2 && dir[1] == L':')) {
            return {};
        }
        const DWORD attrs = ::GetFileAttributesW(dir.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        if (const auto cut = dir.find_last_of(L"\\/"); cut != std::wstring::npos && cut > 0) {
            if (auto parent = make_folders(dir.substr(0, cut)); !parent) {
                return parent;
            }
        }
        if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
            const DWORD code = ::GetLastError();
            const DWORD now = ::GetFileAttributesW(dir.c_str());
            if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES &&
                (now & FILE_ATTRIBUTE_DIRECTORY)) {
                return {};
            }
            return fail(win_error(code));
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<SetupHost> make_windows_setup_host() {
    return std::make_unique<WindowsSetupHost>();
}

Payload load_embedded_payload() {
    Payload payload{};
    HMODULE self = ::GetModuleHandleW(nullptr);
    for (std::size_t i = 0; i < kPayloadCount; ++i) {
        payload[i].file_name = kPayloadNames[i];
        HRSRC res =
            ::FindResourceW(self, MAKEINTRESOURCEW(kPayloadResourceBase + static_cast<int>(i)), RT_RCDATA);
        HGLOBAL loaded = res != nullptr ? ::LoadResource(self, res) : nullptr;
        const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        if (data != nullptr) {
            payload[i].member = std::string_view(static_cast<const char*>(data), ::SizeofResource(self, res));
        }
    }
    return payload;
}
