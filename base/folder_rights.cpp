#include "base/folder_rights.h"

#include <algorithm>

namespace {

std::vector<AccessEntry> wanted_entries(bool users_read) {
    std::vector<AccessEntry> out = {{true, Principal::System, kFullControl, false, true},
                                    {true, Principal::Administrators, kFullControl, false, true}};
    if (users_read) {
        out.push_back({true, Principal::Users, kReadOnly, false, true});
    }
    return out;
}

void secure_folder(FolderRightsPort& port, const Path& dir, bool users_read, const RightsLog& log) {
    const auto rights = port.folder_rights(dir);
    if (!rights || rights_as_wanted(*rights, users_read)) {
        return;
    }
    if (auto set = port.set_folder_rights(dir, users_read); !set) {
        log("ERROR", "folder rights of " + path_to_utf8(dir) + " could not be reset: " + set.error().full());
        return;
    }
    // A system that takes the call but keeps no such rights (a file system without them) is left be:
    // there is nothing to report at every start.
    if (const auto again = port.folder_rights(dir); again && rights_as_wanted(*again, users_read)) {
        log("INFO", "folder rights reset: " + path_to_utf8(dir));
    }
}

void set_aside_untrusted(FolderRightsPort& port,
                         const Path& dir,
                         const std::optional<std::string>& own,
                         const RightsLog& log) {
    auto names = port.list(dir);
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        if (name.find(kSetAsideMark) != std::string::npos) {
            continue;
        }
        const Path file = dir / path_from_utf8(name);
        if (!port.is_file(file)) {
            continue;
        }
        auto owner = port.file_owner(file);
        if (owner && !*owner) {
            continue;  // no owners on this system
        }
        // An owner that cannot be read is no owner that can be trusted.
        const std::string shown = owner ? **owner : "unreadable (" + owner.error().full() + ")";
        if (owner && owner_trusted(**owner, own)) {
            continue;
        }
        const Path aside =
            dir / path_from_utf8(name + std::string(kSetAsideMark) + std::to_string(port.unix_seconds()));
        if (auto moved = port.rename(file, aside); !moved) {
            log("ERROR", "could not set aside " + path_to_utf8(file) + " (owner " + shown +
                             "): " + moved.error().full());
            continue;
        }
        log("WARN", "set aside " + path_to_utf8(file) + " as " + path_to_utf8(aside.filename()) +
                        ": its owner " + shown + " is neither SYSTEM nor Administrators");
    }
}

}  // namespace

bool rights_as_wanted(const FolderRights& rights, bool users_read) {
    if (!rights.is_protected) {
        return false;
    }
    std::vector<AccessEntry> want = wanted_entries(users_read);
    if (rights.entries.size() != want.size()) {
        return false;
    }
    // Order among allowing entries does not change what they allow.
    return std::all_of(
               rights.entries.begin(), rights.entries.end(),
               [&](const AccessEntry& e) { return std::find(want.begin(), want.end(), e) != want.end(); }) &&
           std::all_of(want.begin(), want.end(), [&](const AccessEntry& e) {
               return std::find(rights.entries.begin(), rights.entries.end(), e) != rights.entries.end();
           });
}

bool owner_trusted(std::string_view owner, const std::optional<std::string>& own_owner) {
    return owner == kSystemSid || owner == kAdministratorsSid || (own_owner && owner == *own_owner);
}

void secure_data_folders(FolderRightsPort& port, const SecuredFolders& folders, const RightsLog& log) {
    secure_folder(port, folders.data, false, log);
    secure_folder(port, folders.geo, false, log);
    secure_folder(port, folders.staging, false, log);
    secure_folder(port, folders.log, true, log);
    const auto own = port.own_file_owner(folders.data);
    for (const Path* dir : {&folders.data, &folders.geo, &folders.staging}) {
        set_aside_untrusted(port, *dir, own, log);
    }
}
