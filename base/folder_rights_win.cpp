// The folder rights and file owners through the Win32 security calls.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "base/folder_rights.h"
#include "base/win.h"

namespace {

Error win_error(DWORD code) {
    return Error(system_error_text(code));
}

// One LocalAlloc'd block, as the security calls hand them out.
struct LocalBlock {
    void* p = nullptr;
    LocalBlock() = default;
    LocalBlock(const LocalBlock&) = delete;
    LocalBlock& operator=(const LocalBlock&) = delete;
    ~LocalBlock() {
        if (p != nullptr) {
            ::LocalFree(p);
        }
    }
};

Principal principal_of(PSID sid) {
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) {
        return Principal::System;
    }
    if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
        return Principal::Administrators;
    }
    if (::IsWellKnownSid(sid, WinBuiltinUsersSid)) {
        return Principal::Users;
    }
    return Principal::Other;
}

std::optional<std::string> sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) {
        return std::nullopt;
    }
    std::string out = narrow(text);
    ::LocalFree(text);
    return out;
}

class WinRightsPort final : public FolderRightsPort {
public:
    std::optional<FolderRights> folder_rights(const Path& dir) override {
        LocalBlock sd;
        PACL dacl = nullptr;
        if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr,
                                    reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p)) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        FolderRights rights;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (::GetSecurityDescriptorControl(sd.p, &control, &revision)) {
            rights.is_protected = (control & SE_DACL_PROTECTED) != 0;
        }
        if (dacl == nullptr) {
            // No list at all lets everyone do everything.
            rights.entries.push_back({true, Principal::Other, kFullControl, false, true});
            return rights;
        }
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* raw = nullptr;
            if (!::GetAce(dacl, i, &raw)) {
                rights.entries.push_back({false, Principal::Other, 0, false, false});
                continue;
            }
            const auto* header = static_cast<ACE_HEADER*>(raw);
            AccessEntry e;
            e.inherited = (header->AceFlags & INHERITED_ACE) != 0;
            e.inheritable = (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
                                (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) &&
                            (header->AceFlags & INHERIT_ONLY_ACE) == 0;
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
                // Both kinds share one layout.
                const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
                e.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
                e.mask = ace->Mask;
                e.who = principal_of(const_cast<DWORD*>(&ace->SidStart));
            } else {
                e.allow = false;  // any other kind makes the list one we did not write
            }
            rights.entries.push_back(e);
        }
        return rights;
    }

    Result<> set_folder_rights(const Path& dir, bool users_read) override {
        const wchar_t* sddl = users_read ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                                         : L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        LocalBlock sd;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                sddl, SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
            return fail(last_system_error());
        }
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (!::GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted)) {
            return fail(last_system_error());
        }
        std::wstring path = dir.wstring();
        const DWORD r = ::SetNamedSecurityInfoW(
            path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
            nullptr, nullptr, dacl, nullptr);
        if (r != ERROR_SUCCESS) {
            return fail(win_error(r));
        }
        return {};
    }

    Result<std::optional<std::string>> file_owner(const Path& file) override {
        LocalBlock sd;
        PSID owner = nullptr;
        const DWORD r =
            ::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
        if (r != ERROR_SUCCESS) {
            return fail(win_error(r));
        }
        auto text = sid_text(owner);
        if (!text) {
            return fail("no owner");
        }
        return std::optional<std::string>(std::move(*text));
    }

    std::optional<std::string> own_file_owner(const Path& dir) override {
        const Path probe = dir / (L"owner-probe." + std::to_wstring(::GetCurrentProcessId()) + L".tmp");
        UniqueHandle h(::CreateFileW(probe.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                     nullptr));
        if (!h.valid()) {
            return std::nullopt;
        }
        LocalBlock sd;
        PSID owner = nullptr;
        if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p)) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return sid_text(owner);
    }

    Result<std::vector<std::string>> list(const Path& dir) override { return list_folder(dir); }

    bool is_file(const Path& path) override {
        const DWORD attrs = ::GetFileAttributesW(path.c_str());
        return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    Result<> rename(const Path& from, const Path& to) override {
        if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
            return fail(last_system_error());
        }
        return {};
    }

    std::int64_t unix_seconds() override { return unix_seconds_now(); }
};

}  // namespace

FolderRightsPort& system_folder_rights_port() {
    static WinRightsPort port;
    return port;
}
