#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/folder_rights.h"

namespace {

const AccessEntry kSystemFull{true, Principal::System, kFullControl, false, true};
const AccessEntry kAdminsFull{true, Principal::Administrators, kFullControl, false, true};
const AccessEntry kUsersRead{true, Principal::Users, kReadOnly, false, true};

// A machine's folders in memory: rights per folder, owners per file, and what the client did.
class FakeRights final : public FolderRightsPort {
public:
    std::map<Path, FolderRights> rights;
    bool keeps_rights = true;  // false: takes the call and keeps nothing, as Wine does
    std::optional<Error> set_error;
    std::map<Path, Result<std::optional<std::string>>> owners;
    std::map<Path, std::vector<std::string>> names;
    std::set<Path> folders_inside;
    std::optional<std::string> own = std::string(kAdministratorsSid);
    std::vector<std::string> sets, renames;

    std::optional<FolderRights> folder_rights(const Path& dir) override {
        auto it = rights.find(dir);
        return it == rights.end() ? std::nullopt : std::optional<FolderRights>(it->second);
    }
    Result<> set_folder_rights(const Path& dir, bool users_read) override {
        sets.push_back(path_to_utf8(dir) + (users_read ? " +users" : ""));
        if (set_error) {
            return fail(*set_error);
        }
        if (keeps_rights) {
            FolderRights r{true, {kSystemFull, kAdminsFull}};
            if (users_read) {
                r.entries.push_back(kUsersRead);
            }
            rights[dir] = r;
        }
        return {};
    }
    Result<std::optional<std::string>> file_owner(const Path& file) override {
        auto it = owners.find(file);
        return it == owners.end() ? Result<std::optional<std::string>>(std::string(kAdministratorsSid))
                                  : it->second;
    }
    std::optional<std::string> own_file_owner(const Path&) override { return own; }
    Result<std::vector<std::string>> list(const Path& dir) override {
        auto it = names.find(dir);
        if (it == names.end()) {
            return fail("missing");
        }
        return it->second;
    }
    bool is_file(const Path& path) override { return !folders_inside.contains(path); }
    Result<> rename(const Path& from, const Path& to) override {
        renames.push_back(path_to_utf8(from.filename()) + " -> " + path_to_utf8(to.filename()));
        return {};
    }
    std::int64_t unix_seconds() override { return 1767139200; }
};

// Joined as the system joins them, so the keys match in both trees.
Path in(const char* dir, const char* name) {
    return Path(dir) / name;
}
const Path kGeo = in("D", "geo");
const Path kStaging = in("D", "geo-staging");
const SecuredFolders kFolders{"D", kGeo, kStaging, "L"};

struct Logged {
    std::vector<std::string> lines;
    RightsLog fn() {
        return [this](std::string_view level, const std::string& m) {
            lines.push_back(std::string(level) + " " + m);
        };
    }
};

}  // namespace

TEST(FolderRights, WhichListsAreTheWantedOnes) {
    AccessEntry inherited_admins = kAdminsFull;
    inherited_admins.inherited = true;
    AccessEntry admins_here_only = kAdminsFull;
    admins_here_only.inheritable = false;
    AccessEntry users_write{true, Principal::Users, 0x1301BF, false, true};
    AccessEntry deny_users{false, Principal::Users, kFullControl, false, true};
    AccessEntry someone{true, Principal::Other, kReadOnly, false, true};
    struct Case {
        const char* what;
        FolderRights rights;
        bool users_read;
        bool wanted;
    } cases[] = {
        {"data folder as written", {true, {kSystemFull, kAdminsFull}}, false, true},
        {"in another order", {true, {kAdminsFull, kSystemFull}}, false, true},
        {"log folder as written", {true, {kSystemFull, kAdminsFull, kUsersRead}}, true, true},
        {"log folder without Users", {true, {kSystemFull, kAdminsFull}}, true, false},
        {"data folder readable by Users", {true, {kSystemFull, kAdminsFull, kUsersRead}}, false, false},
        {"inheriting from ProgramData", {false, {kSystemFull, kAdminsFull}}, false, false},
        {"an inherited entry", {true, {kSystemFull, inherited_admins}}, false, false},
        {"not passed on to what it holds", {true, {kSystemFull, admins_here_only}}, false, false},
        {"Users may write", {true, {kSystemFull, kAdminsFull, users_write}}, true, false},
        {"a denying entry", {true, {kSystemFull, kAdminsFull, deny_users}}, false, false},
        {"someone else may read", {true, {kSystemFull, kAdminsFull, someone}}, false, false},
        {"empty list", {true, {}}, false, false},
        {"twice the same entry", {true, {kSystemFull, kSystemFull}}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rights_as_wanted(c.rights, c.users_read), c.wanted) << c.what;
    }
    EXPECT_TRUE(owner_trusted(kSystemSid, std::nullopt));
    EXPECT_TRUE(owner_trusted(kAdministratorsSid, std::nullopt));
    EXPECT_FALSE(owner_trusted("S-1-5-21-1-2-3-1001", std::nullopt));
    EXPECT_FALSE(owner_trusted("S-1-5-32-545", std::string(kAdministratorsSid)));  // Users
    EXPECT_TRUE(owner_trusted("S-1-5-21-1-2-3-500", std::string("S-1-5-21-1-2-3-500")));
}

// Rights that differ are reset, wanted ones are left alone, and what only a log line can say is said.
TEST(FolderRights, FoldersWithOtherRightsAreReset) {
    FakeRights port;
    port.rights["D"] = {false, {{true, Principal::Users, 0x1301BF, true, true}, kSystemFull, kAdminsFull}};
    port.rights[kGeo] = {true, {kSystemFull, kAdminsFull}};
    port.rights["L"] = {true, {kSystemFull, kAdminsFull}};  // Users may not read the status file
    Logged log;
    secure_data_folders(port, kFolders, log.fn());
    EXPECT_EQ(port.sets, (std::vector<std::string>{"D", "L +users"}));
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"INFO folder rights reset: D", "INFO folder rights reset: L"}));
    EXPECT_TRUE(rights_as_wanted(port.rights["L"], true));

    // A second start finds them as wanted.
    port.sets.clear();
    log.lines.clear();
    secure_data_folders(port, kFolders, log.fn());
    EXPECT_TRUE(port.sets.empty());
    EXPECT_TRUE(log.lines.empty());

    // A system that takes the call and keeps nothing is tried at every start, without a line.
    FakeRights wine;
    wine.keeps_rights = false;
    wine.rights["D"] = {false, {kSystemFull}};
    Logged quiet;
    secure_data_folders(wine, kFolders, quiet.fn());
    EXPECT_EQ(wine.sets, std::vector<std::string>{"D"});
    EXPECT_TRUE(quiet.lines.empty());

    FakeRights refused;
    refused.rights["D"] = {false, {kSystemFull}};
    refused.set_error = Error("Access is denied. (os error 5)");
    Logged error;
    secure_data_folders(refused, kFolders, error.fn());
    EXPECT_EQ(error.lines,
              std::vector<std::string>{
                  "ERROR folder rights of D could not be reset: Access is denied. (os error 5)"});
}

// A file another user could have planted is set aside unread; the client's own files, and what was
// set aside before, stay where they are.
TEST(FolderRights, FilesOfOtherOwnersAreSetAside) {
    FakeRights port;
    port.names["D"] = {"xray_prefs.json", "xray_store.json",
                       "device_id",       "geo",
                       "geo-staging",     "xray_store.json.untrusted-1700000000"};
    port.names[kGeo] = {"geoip.dat", "geosite.dat"};
    port.names[kStaging] = {"ready.json", "geosite.dat"};
    port.folders_inside = {kGeo, kStaging};
    port.owners[in("D", "xray_store.json")] = std::string("S-1-5-21-1-2-3-1001");  // a planted subscription
    port.owners[in("D", "device_id")] = std::string(kSystemSid);
    port.owners[kGeo / "geosite.dat"] = std::string("S-1-5-32-545");
    port.owners[kStaging / "ready.json"] =
        Result<std::optional<std::string>>(std::unexpected(Error("denied")));
    port.owners[in("D", "xray_store.json.untrusted-1700000000")] = std::string("S-1-5-21-1-2-3-1001");
    Logged log;
    secure_data_folders(port, kFolders, log.fn());
    EXPECT_EQ(port.renames,
              (std::vector<std::string>{"xray_store.json -> xray_store.json.untrusted-1767139200",
                                        "geosite.dat -> geosite.dat.untrusted-1767139200",
                                        "ready.json -> ready.json.untrusted-1767139200"}));
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "WARN set aside " + path_to_utf8(in("D", "xray_store.json")) +
                                " as xray_store.json.untrusted-1767139200: its owner "
                                "S-1-5-21-1-2-3-1001 is neither SYSTEM nor Administrators");
    EXPECT_NE(log.lines[2].find("unreadable (denied)"), std::string::npos) << log.lines[2];

    // Where this process's own files belong to its user (not Administrators), they are its own.
    FakeRights own;
    own.own = std::string("S-1-5-21-0-0-0-1000");
    own.names["D"] = {"xray_prefs.json"};
    own.owners[in("D", "xray_prefs.json")] = std::string("S-1-5-21-0-0-0-1000");
    Logged none;
    secure_data_folders(own, kFolders, none.fn());
    EXPECT_TRUE(own.renames.empty());

    // A system without owners sets nothing aside.
    FakeRights ownerless;
    ownerless.names["D"] = {"xray_prefs.json"};
    ownerless.owners[in("D", "xray_prefs.json")] = std::optional<std::string>();
    secure_data_folders(ownerless, kFolders, none.fn());
    EXPECT_TRUE(ownerless.renames.empty());
    EXPECT_TRUE(none.lines.empty());
}
