#pragma once
// Who may touch the client's folders under ProgramData. An ordinary user may create folders and files
// there and, by inheritance, read them; the elevated client would then read a subscription,
// preferences or geo data a non-administrator planted, and other users could read the subscription
// token. So the data and log folders carry an explicit, protected list (SYSTEM and Administrators full
// control, nothing inherited; the log folder also lets Users read, since scripts read cli-status.txt
// and the logs hold no secrets), reset at every start when it differs, and a file in the data or geo
// folders whose owner is neither SYSTEM nor Administrators is set aside unread.
//
// The decisions are portable and tested natively against a fake; the Win32 calls sit behind
// FolderRightsPort (folder_rights_win.cpp). The native tree has no such rights and skips it all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

enum class Principal { System, Administrators, Users, Other };

struct AccessEntry {
    bool allow = true;
    Principal who = Principal::Other;
    std::uint32_t mask = 0;
    bool inherited = false;    // came from the parent folder
    bool inheritable = false;  // passed on to both files and folders inside
    bool operator==(const AccessEntry&) const = default;
};

struct FolderRights {
    bool is_protected = false;  // inheritance from the parent blocked
    std::vector<AccessEntry> entries;
};

inline constexpr std::uint32_t kFullControl = 0x1F01FF;  // FILE_ALL_ACCESS
inline constexpr std::uint32_t kReadOnly = 0x1200A9;     // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
// A file set aside keeps its name with this and the time added, so nothing reads it as its own.
inline constexpr std::string_view kSetAsideMark = ".untrusted-";

class FolderRightsPort {
public:
    virtual ~FolderRightsPort() = default;
    // Nothing: this system keeps no rights for the folder (or it is missing).
    [[nodiscard]] virtual std::optional<FolderRights> folder_rights(const Path& dir) = 0;
    [[nodiscard]] virtual Result<> set_folder_rights(const Path& dir, bool users_read) = 0;
    // The owner as a SID text; nothing when this system keeps no owners; an error when it cannot be read.
    [[nodiscard]] virtual Result<std::optional<std::string>> file_owner(const Path& file) = 0;
    // The owner the files this process creates in `dir` get (Administrators for the elevated client).
    [[nodiscard]] virtual std::optional<std::string> own_file_owner(const Path& dir) = 0;
    [[nodiscard]] virtual Result<std::vector<std::string>> list(const Path& dir) = 0;
    [[nodiscard]] virtual bool is_file(const Path& path) = 0;
    [[nodiscard]] virtual Result<> rename(const Path& from, const Path& to) = 0;
    [[nodiscard]] virtual std::int64_t unix_seconds() = 0;
};
[[nodiscard]] FolderRightsPort& system_folder_rights_port();

// The list a folder must carry: protected, SYSTEM and Administrators full control (and Users read for
// the log folder), each passed on to what the folder holds, and nothing else.
[[nodiscard]] bool rights_as_wanted(const FolderRights& rights, bool users_read);
// SYSTEM, Administrators, or whoever this process's own new files belong to.
[[nodiscard]] bool owner_trusted(std::string_view owner, const std::optional<std::string>& own_owner);

using RightsLog = std::function<void(std::string_view level, const std::string& message)>;
struct SecuredFolders {
    Path data, geo, staging, log;
};
// Resets the rights of each folder that differs and sets aside every untrusted file of the data, geo
// and staging folders. Runs at start-up before anything in them is read; never fails.
void secure_data_folders(FolderRightsPort& port, const SecuredFolders& folders, const RightsLog& log);
