/*
 * Carries out the updater's file operations with Win32 calls: writing a download through an owned
 * handle, moving a path without replacing, and removing a folder. Removal first settles the cases
 * of a missing path and a plain file, then works depth first, emptying a folder before removing
 * it. The first entry that cannot be deleted ends the removal, and what was not yet reached stays
 * on disk.
 */
#include <string>

#include "base/win.h"
#include "net/geo_files.h"

namespace {

class HandleSink final : public FileSink {
public:
    explicit HandleSink(UniqueHandle h) : h_(std::move(h)) {}

    Result<> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            // WriteFile counts in a 32-bit DWORD, so large input goes in pieces of at most 1 GiB:
            // 2.5 GiB is offered as 1, 1 and 0.5 GiB.
            const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
            DWORD written = 0;
            if (!::WriteFile(h_.get(), bytes.data(), chunk, &written, nullptr)) {
                return fail(last_system_error());
            }
            bytes.remove_prefix(written);
        }
        return {};
    }

    Result<> close() override {
        // release() gives up ownership first, so the destructor does not close the handle a second
        // time.
        if (::CloseHandle(h_.release()) == 0) {
            return fail(last_system_error());
        }
        return {};
    }

private:
    UniqueHandle h_;
};

Result<> delete_tree_inner(const std::wstring& dir) {
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = dir + L"\\*";
    UniqueFind find(::FindFirstFileW(pattern.c_str(), &data));
    if (!find.valid()) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_NO_MORE_FILES) {
            return fail(system_error_text(code));
        }
    } else {
        Result<> result;
        do {
            const std::wstring_view name(data.cFileName);
            if (name == L"." || name == L"..") {
                // In a do-while loop this jumps to the condition, so the search still advances.
                // Without the skip, the recursion would enter the folder itself and its parent.
                continue;
            }
            const std::wstring child = dir + L"\\" + data.cFileName;
            const DWORD attrs = data.dwFileAttributes;
            // A read-only file cannot be deleted until its attribute is cleared.
            if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
                ::SetFileAttributesW(child.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
            }
            if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                // A junction is removed as an entry; what it points at is not ours.
                if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                    result = delete_tree_inner(child);
                } else if (!::RemoveDirectoryW(child.c_str())) {
                    result = fail(last_system_error());
                }
            } else if (!::DeleteFileW(child.c_str())) {
                result = fail(last_system_error());
            }
        } while (result && ::FindNextFileW(find.get(), &data));
        find.reset();  // the folder cannot be removed while it is being listed
        if (!result) {
            return result;
        }
    }
    // Only an empty folder can be removed, so a listing that broke off early shows up here as an
    // error.
    if (!::RemoveDirectoryW(dir.c_str())) {
        return fail(last_system_error());
    }
    return {};
}

}  // namespace

Result<> rename_path(const Path& from, const Path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the system itself refuses an existing target, so no
    // separate look is needed.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return fail(last_system_error());
    }
    return {};
}

Result<> delete_tree(const Path& dir) {
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return {};
        }
        return fail(system_error_text(code));
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (!::DeleteFileW(dir.c_str())) {
            return fail(last_system_error());
        }
        return {};
    }
    return delete_tree_inner(dir.native());
}

Result<std::unique_ptr<FileSink>> create_file_sink(const Path& file) {
    // Others may read the file meanwhile, but without FILE_SHARE_DELETE it cannot be renamed or
    // deleted until the sink is closed.
    UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        return fail(last_system_error());
    }
    return std::make_unique<HandleSink>(std::move(h));
}
