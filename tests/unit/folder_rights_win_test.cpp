// The Win32 side of the folder rights, as far as Wine's security calls reach: Wine answers the reads,
// takes a new list without keeping it, and owns every file by its one user. What only Windows shows
// (a list that stays, a file of another user set aside) is in the portable test's fakes.
#include <gtest/gtest.h>

#include "base/folder_rights.h"
#include "support.h"

TEST(FolderRightsWin, OwnFilesAreKeptAndTheCallsAnswer) {
    TempDir dir;
    const Path data = dir.path();
    const Path file = data / "xray_prefs.json";
    write_text(file, "{}");
    FolderRightsPort& port = system_folder_rights_port();

    const auto rights = port.folder_rights(data);
    ASSERT_TRUE(rights.has_value());
    EXPECT_FALSE(rights->entries.empty());
    EXPECT_TRUE(port.set_folder_rights(data, false));
    const auto own = port.own_file_owner(data);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->starts_with("S-1-5-")) << *own;
    const auto owner = port.file_owner(file);
    ASSERT_TRUE(owner) << owner.error().full();
    ASSERT_TRUE(owner->has_value());
    EXPECT_TRUE(owner_trusted(**owner, own)) << **owner;
    // The probe file of the owner test does not stay behind.
    auto names = list_folder(data);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"xray_prefs.json"});

    std::vector<std::string> lines;
    secure_data_folders(
        port, {data, data / "geo", data / "geo-staging", data / "logs"},
        [&](std::string_view level, const std::string& m) { lines.push_back(std::string(level) + " " + m); });
    EXPECT_EQ(read_text(file), "{}");
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("WARN", 0), std::string::npos) << line;
    }
    EXPECT_TRUE(port.is_file(file));
    EXPECT_FALSE(port.is_file(data));
}
