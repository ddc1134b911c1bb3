#include <atomic>
#include <chrono>

#include "base/fs.h"
#include "base/win.h"

namespace {

Error win_error(DWORD code) {
    return Error(system_error_text(code));
}

Result<> write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            return fail(last_system_error());
        }
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

Path path_from_utf8(std::string_view s) {
    return Path(wide(s));
}
std::string path_to_utf8(const Path& p) {
    return narrow(p.native());
}

std::string system_error_text(std::uint32_t code) {
    UniqueLocal<wchar_t> buf;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
    std::string text;
    if (n != 0 && buf.valid()) {
        text = trimmed(narrow(std::wstring_view(buf.get(), n)));
    }
    if (text.empty()) {
        text = "system error";
    }
    return text + " (os error " + std::to_string(code) + ")";
}

Error last_system_error() {
    return win_error(::GetLastError());
}

// Made by hand rather than through std::filesystem, whose error codes here are errno values that
// would be shown as the wrong system text.
Result<> create_dir_all(const Path& dir) {
    if (dir.empty()) {
        return {};
    }
    DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return {};
    }
    const Path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && parent != dir.root_path()) {
        if (auto made = create_dir_all(parent); !made) {
            return made;
        }
    }
    if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
        DWORD code = ::GetLastError();
        attrs = ::GetFileAttributesW(dir.c_str());
        // Another process may have made it meanwhile.
        if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
            (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        return fail(win_error(code));
    }
    return {};
}

std::optional<std::uint64_t> query_file_size(const Path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::uint32_t> file_attributes(const Path& file) {
    DWORD attrs = ::GetFileAttributesW(file.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    return attrs;
}

Result<> set_file_attributes(const Path& file, std::uint32_t attributes) {
    if (!::SetFileAttributesW(file.c_str(), attributes)) {
        return fail(last_system_error());
    }
    return {};
}

Result<std::string> read_whole_file(const Path& file) {
    UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return fail(last_system_error());
    }
    std::string out;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
            return fail(last_system_error());
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, n);
    }
}

Result<> append_to_file(const Path& file, std::string_view bytes) {
    UniqueHandle h(::CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return fail(last_system_error());
    }
    return write_all(h.get(), bytes);
}

Result<> replace_file_atomically(const Path& file, std::string_view bytes) {
    static std::atomic<unsigned> sequence{0};
    Path temp;
    UniqueHandle h;
    // A temporary file left by a process that died mid-save may carry the same name: take the next.
    for (int attempt = 0; attempt < 16 && !h.valid(); ++attempt) {
        temp = file;
        temp +=
            L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(sequence++) + L".tmp";
        h.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
        if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) {
            return fail(last_system_error());
        }
    }
    if (!h.valid()) {
        return fail(last_system_error());
    }
    Result<> written = write_all(h.get(), bytes);
    if (written && !::FlushFileBuffers(h.get())) {
        written = fail(last_system_error());
    }
    h.reset();
    if (written &&
        !::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        written = fail(last_system_error());
    }
    if (!written) {
        ::DeleteFileW(temp.c_str());
    }
    return written;
}

Result<> copy_file_to(const Path& from, const Path& to) {
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        return fail(last_system_error());
    }
    return {};
}

Result<> delete_file(const Path& file) {
    if (!::DeleteFileW(file.c_str())) {
        return fail(last_system_error());
    }
    return {};
}

Result<std::vector<std::string>> list_folder(const Path& dir) {
    WIN32_FIND_DATAW data{};
    Path pattern = dir / L"*";
    UniqueFind h(::FindFirstFileW(pattern.c_str(), &data));
    if (!h.valid()) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            return std::vector<std::string>{};
        }
        return fail(win_error(code));
    }
    std::vector<std::string> names;
    do {
        std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") {
            names.push_back(narrow(name));
        }
    } while (::FindNextFileW(h.get(), &data));
    return names;
}

std::optional<std::string> env_var(const char* name) {
    std::wstring wname = wide(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // A variable set to the empty text also answers 0, but without an error.
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

Result<Path> running_program_path() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return fail(last_system_error());
        }
        if (n < buf.size()) {
            buf.resize(n);
            return Path(buf);
        }
        if (buf.size() >= 32768) {
            return fail(win_error(ERROR_INSUFFICIENT_BUFFER));
        }
        buf.resize(buf.size() * 2);
    }
}

LocalTime local_time_now() {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

std::int64_t unix_seconds_now() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now().time_since_epoch()).count();
}
