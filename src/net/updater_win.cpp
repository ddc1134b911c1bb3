// The updater's Win32 calls.
#include "base/win.h"
#include "net/updater.h"
#include "net/updater_host.h"

namespace {

HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace

UpdateFile::UpdateFile(UpdateFile&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}

UpdateFile& UpdateFile::operator=(UpdateFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

Result<UpdateFile> UpdateFile::create_for_writing(const Path& file) {
    // A new file only: the caller has deleted what was there, and a name that another program put
    // back in the meantime (perhaps a link to some other file) is refused instead of followed.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail(last_system_error());
    }
    return UpdateFile(reinterpret_cast<std::intptr_t>(h));
}

Result<UpdateFile> UpdateFile::open_held(const Path& file) {
    // Without FILE_SHARE_WRITE and FILE_SHARE_DELETE nobody can open the file to change, rename or
    // delete it while this handle lives, and this open fails while someone else could write. A link
    // is opened as itself, so its own (empty) content is what gets checked.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail(last_system_error());
    }
    return UpdateFile(reinterpret_cast<std::intptr_t>(h));
}

Result<> UpdateFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(as_handle(native_), bytes.data(), chunk, &written, nullptr)) {
            return fail(last_system_error());
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<std::size_t> UpdateFile::read(std::span<char> buffer) {
    const DWORD want = buffer.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buffer.size());
    DWORD got = 0;
    if (!::ReadFile(as_handle(native_), buffer.data(), want, &got, nullptr)) {
        return fail(last_system_error());
    }
    return static_cast<std::size_t>(got);
}

void UpdateFile::close() {
    if (native_ != kNone) {
        ::CloseHandle(as_handle(native_));
        native_ = kNone;
    }
}

Result<> start_detached_process(const ProcessStart& start) {
    ProgramRun run{path_to_utf8(start.program), start.args, {}, std::nullopt, start.creation_flags};
    if (start.working_dir) {
        run.working_dir = path_to_utf8(*start.working_dir);
    }
    return start_program(run);
}

std::uint32_t current_process_id() {
    return ::GetCurrentProcessId();
}

void wait_for_process_end(std::uint32_t pid) {
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process.valid()) {
        ::WaitForSingleObject(process.get(), INFINITE);
    }
}

Result<Path> user_temp_folder() {
    std::wstring buf(MAX_PATH + 1, L'\0');
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0 || n > buf.size()) {
        return fail(last_system_error());
    }
    buf.resize(n);
    return Path(buf);
}

Result<> move_file_no_replace(const Path& from, const Path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return fail(last_system_error());
    }
    return {};
}

Result<> copy_file_no_replace(const Path& from, const Path& to) {
    if (!::CopyFileW(from.c_str(), to.c_str(), TRUE)) {
        return fail(last_system_error());
    }
    return {};
}
