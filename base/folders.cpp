#include "base/folders.h"

#include "base/folder_rights.h"
#include "base/log.h"

namespace {

Path program_data_root() {
    // The value is used as it stands: an odd ProgramData is the user's own business.
    auto root = env_var("ProgramData");
    return root ? path_from_utf8(*root) : path_from_utf8("C:\\ProgramData");
}

}  // namespace

Path data_dir() {
    return program_data_root() / "nr-svc";
}
Path log_dir() {
    return program_data_root() / "KelpaTun" / "logs";
}
Path geo_dir() {
    return data_dir() / "geo";
}

Result<Path> program_dir() {
    auto exe = running_program_path();
    if (!exe) {
        return fail(std::move(exe.error()).context("无法定位程序目录"));
    }
    Path parent = exe->parent_path();
    return parent.empty() ? Path(".") : parent;
}

Result<> ensure_data_folders() {
    const Path data = data_dir();
    if (auto made = create_dir_all(data); !made) {
        return fail(std::move(made.error()).context("无法创建数据目录"));
    }
    // Keeping the folder out of Explorer and the search index is a nicety; failing at it is not.
    if (auto attrs = file_attributes(data)) {
        (void)set_file_attributes(data, *attrs | kAttrHidden | kAttrNotContentIndexed);
    }
    if (auto made = create_dir_all(log_dir()); !made) {
        return fail(std::move(made.error()).context("无法创建日志目录"));
    }
    const Path geo = geo_dir();
    if (auto made = create_dir_all(geo); !made) {
        return made;
    }
    // Before anything in them is read, and before the seeding below, which then replaces a geo file
    // that was set aside. The staging folder is the geo updater's ("geo-staging").
    secure_data_folders(system_folder_rights_port(), {data, geo, data / "geo-staging", log_dir()},
                        [](std::string_view level, const std::string& message) { log_line(level, message); });
    auto prog = program_dir();
    const Path source = prog ? *prog / "geo" : Path("geo");
    for (const char* name : kGeoFiles) {
        // A present file is never replaced here, however old: refreshing it is the geo updater's job.
        if (file_attributes(geo / name) || !file_attributes(source / name)) {
            continue;
        }
        if (auto copied = copy_file_to(source / name, geo / name); !copied) {
            return fail(std::move(copied.error()).context(std::string("无法复制 ") + name));
        }
    }
    return {};
}
