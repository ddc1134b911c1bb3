// The native tree's file systems keep no Windows rights or owners: every folder and file is left as
// it is, and only the decisions (folder_rights.cpp) are tested here, against a fake.
#include <system_error>

#include "base/folder_rights.h"

namespace {

class NoRightsPort final : public FolderRightsPort {
public:
    std::optional<FolderRights> folder_rights(const Path&) override { return std::nullopt; }
    Result<> set_folder_rights(const Path&, bool) override { return {}; }
    Result<std::optional<std::string>> file_owner(const Path&) override {
        return std::optional<std::string>();
    }
    std::optional<std::string> own_file_owner(const Path&) override { return std::nullopt; }
    Result<std::vector<std::string>> list(const Path& dir) override { return list_folder(dir); }
    bool is_file(const Path& path) override {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    }
    Result<> rename(const Path& from, const Path& to) override {
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        if (ec) {
            return fail(ec.message());
        }
        return {};
    }
    std::int64_t unix_seconds() override { return unix_seconds_now(); }
};

}  // namespace

FolderRightsPort& system_folder_rights_port() {
    static NoRightsPort port;
    return port;
}
