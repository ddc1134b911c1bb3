#include <gtest/gtest.h>

#include "base/folders.h"
#include "support.h"

TEST(Folders, PathsFollowProgramData) {
    ScopedProgramData pd;
    EXPECT_EQ(data_dir(), pd.root() / "nr-svc");
    EXPECT_EQ(log_dir(), pd.root() / "KelpaTun" / "logs");
    EXPECT_EQ(geo_dir(), pd.root() / "nr-svc" / "geo");
    unset_test_env("ProgramData");
    EXPECT_EQ(data_dir(), path_from_utf8("C:\\ProgramData") / "nr-svc");
    EXPECT_EQ(log_dir(), path_from_utf8("C:\\ProgramData") / "KelpaTun" / "logs");
}

TEST(Folders, EnsureCreatesFoldersAndHidesData) {
    ScopedProgramData pd;
    ASSERT_TRUE(ensure_data_folders());
    EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
    EXPECT_TRUE(std::filesystem::is_directory(log_dir()));
    EXPECT_TRUE(std::filesystem::is_directory(geo_dir()));
#ifdef _WIN32
    auto attrs = file_attributes(data_dir());
    ASSERT_TRUE(attrs);
    EXPECT_TRUE(*attrs & kAttrHidden);
#endif
    ASSERT_TRUE(ensure_data_folders());  // a second start changes nothing and is no error
}

TEST(Folders, CreationFailuresAreFatalWithTheirText) {
    ScopedProgramData pd;
    write_text(pd.root() / "nr-svc", "a file in the way");
    auto r = ensure_data_folders();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "无法创建数据目录");
    EXPECT_EQ(r.error().chain().size(), 2u);

    std::filesystem::remove(pd.root() / "nr-svc");
    write_text(pd.root() / "KelpaTun", "in the way");
    r = ensure_data_folders();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "无法创建日志目录");
}
