#include <gtest/gtest.h>

#include <filesystem>

#include "base/device_id.h"
#include "base/folders.h"
#include "support.h"

TEST(DeviceId, GeneratorAndValidity) {
    // A clock before 1970 seeds with 1: the first step lands on index 34, the digit 8.
    EXPECT_EQ(make_device_id(1), "89afodu7");
    for (std::uint64_t seed : {0ULL, 42ULL, ~0ULL, 1700000000123456789ULL}) {
        EXPECT_TRUE(is_valid_device_id(make_device_id(seed))) << seed;
    }
    EXPECT_NE(make_device_id(1700000000123456789ULL), make_device_id(1700000000123456790ULL));
    for (const char* bad : {"", "abc", "abcd1234x", "ABCD1234", "abcd-123", "abcd 123", "abcd123\xC3"}) {
        EXPECT_FALSE(is_valid_device_id(bad)) << bad;
    }
}

TEST(DeviceId, CreatedOnceThenReadBack) {
    ScopedProgramData pd;
    const Path file = data_dir() / kDeviceIdFile;
    auto first = load_or_create_device_id();
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_TRUE(is_valid_device_id(*first));
    EXPECT_EQ(read_text(file), *first + "\n");
    auto second = load_or_create_device_id();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
}

TEST(DeviceId, ValidFileIsLeftAlone) {
    for (const std::string content : {"k3x9q0ab\r\n", "  k3x9q0ab\t\n\n", "k3x9q0ab"}) {
        ScopedProgramData pd;
        const Path file = data_dir() / kDeviceIdFile;
        write_text(file, content);
        auto id = load_or_create_device_id();
        ASSERT_TRUE(id) << id.error().full();
        EXPECT_EQ(*id, "k3x9q0ab");
        EXPECT_EQ(read_text(file), content);
    }
}

TEST(DeviceId, InvalidFileIsReplaced) {
    for (const std::string content : {"K3X9Q0AB\n", "k3x9q0abc\n", "", "k3x9\xFFq0a\n", "k3x9 q0a\n"}) {
        ScopedProgramData pd;
        const Path file = data_dir() / kDeviceIdFile;
        write_text(file, content);
        auto id = load_or_create_device_id();
        ASSERT_TRUE(id) << id.error().full();
        EXPECT_TRUE(is_valid_device_id(*id));
        EXPECT_EQ(read_text(file), *id + "\n") << content;
    }
}

TEST(DeviceId, UnsavableIdIsNotReturned) {
    ScopedProgramData pd;
    // A folder where the file belongs cannot be replaced by a file.
    std::filesystem::create_directories(data_dir() / kDeviceIdFile);
    auto id = load_or_create_device_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().outermost(), "无法保存设备码");
    EXPECT_GE(id.error().chain().size(), 2u);
}
