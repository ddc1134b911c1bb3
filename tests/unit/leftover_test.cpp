#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/folders.h"
#include "base/text.h"
#include "engine/leftover.h"
#include "support.h"

namespace {

const std::string kGuid = adapter_guid_text();

DeviceTexts wintun(std::string friendly,
                   std::string instance = "SWD\\WINTUN\\{00000000-0000-0000-0000-000000000001}") {
    DeviceTexts d;
    d.friendly_name = std::move(friendly);
    d.service = "Wintun";
    d.hardware_id = "Wintun";
    d.instance_id = std::move(instance);
    return d;
}

}  // namespace

// Five groups of 8, 4, 4, 4 and 12 upper-case hexadecimal digits joined by dashes, no braces.
TEST(Leftover, GuidTextHasTheInstanceIdForm) {
    const std::string g = adapter_guid_text();
    ASSERT_EQ(g.size(), 36u) << g;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(g[i], '-') << g;
        } else {
            EXPECT_TRUE((g[i] >= '0' && g[i] <= '9') || (g[i] >= 'A' && g[i] <= 'F')) << g;
        }
    }
}

TEST(Leftover, DevicePredicate) {
    struct Case {
        const char* why;
        DeviceTexts d;
        bool leftover;
    } cases[] = {
        {"service WINTUN in capitals, named Kelpa", {"Kelpa", "", "WINTUN", "", ""}, true},
        {"service with more after wintun, nothing else", {"Kelpa", "", "wintun2", "", ""}, false},
        {"service with more, but hardware id has it", {"Kelpa", "", "wintun2", "ROOT\\WinTun", ""}, true},
        {"service with more, but instance id has it", {"Kelpa", "", "wintunx", "", "swd\\wintun\\x"}, true},
        {"hardware id contains wintun, description matches", {"", "KELPA", "", "xWINTUNx", ""}, true},
        {"friendly name in capitals", {"KELPA", "", "wintun", "", ""}, true},
        {"friendly name with a blank after it", {"Kelpa ", "", "wintun", "", ""}, false},
        {"friendly name with a digit after it", {"Kelpa 2", "", "wintun", "", ""}, false},
        {"friendly name in full-width letters", {"ＫＥＬＰＡ", "", "wintun", "", ""}, false},
        {"GUID in lower case inside the instance id",
         {"", "", "", "", "SWD\\WINTUN\\{" + ascii_lowercase(kGuid) + "}"},
         true},
        {"instance id exactly the GUID", {"", "", "wintun", "", kGuid}, true},
        {"instance id one character short of the GUID", {"", "", "wintun", "", kGuid.substr(1)}, false},
        {"another program's Wintun adapter", wintun("WireGuard Tunnel"), false},
        {"our GUID but not a Wintun device",
         {"", "", "tap0901", "tap0901", "ROOT\\NET\\{" + kGuid + "}"},
         false},
        {"named Kelpa but not a Wintun device",
         {"Kelpa", "Kelpa", "tap0901", "tap0901", "ROOT\\NET\\0001"},
         false},
        {"all texts empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_leftover_adapter(c.d), c.leftover) << c.why;
    }
}

TEST(Leftover, RegistryTextStopsAtTheFirstNul) {
    EXPECT_EQ(device_text_from_units(std::u16string(u"Kelpa\0Other\0\0", 13)), "Kelpa");
    EXPECT_EQ(device_text_from_units(u"no terminator"), "no terminator");
    EXPECT_EQ(device_text_from_units(std::u16string(u"\0Kelpa", 6)), "");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(device_text_from_units(lone),
              "a\xEF\xBF\xBD"
              "b");
}

namespace {

struct FakeDevice {
    DeviceTexts texts;
    bool removable = true;
    bool removed = false;
};

class FakeDeviceSet final : public DeviceSet {
public:
    explicit FakeDeviceSet(std::vector<FakeDevice> devices) : devices(std::move(devices)) {}
    std::optional<DeviceTexts> device(std::uint32_t index) override {
        if (index >= devices.size()) {
            return std::nullopt;
        }
        return devices[index].texts;
    }
    bool remove(std::uint32_t index) override {
        ++remove_calls;
        devices.at(index).removed = devices.at(index).removable;
        return devices[index].removable;
    }
    std::vector<FakeDevice> devices;
    int remove_calls = 0;
};

}  // namespace

TEST(Leftover, WalkRemovesOwnAdaptersAndLogsEach) {
    ScopedProgramData pd;
    ASSERT_TRUE(create_dir_all(log_dir()));
    FakeDeviceSet set({
        {wintun("Kelpa", "SWD\\WINTUN\\A"), true},
        {wintun("WireGuard"), true},
        {{"Kelpa", "", "tap0901", "", "ROOT\\NET\\0000"}, true},
        {wintun("kelpa", "SWD\\WINTUN\\B"), false},  // in use: refused
        {wintun("", "SWD\\WINTUN\\{" + kGuid + "}"), true},
        {wintun("KELPA", "SWD\\WINTUN\\C"), true},
    });
    EXPECT_EQ(remove_leftover_adapters_in(set), 3u);
    EXPECT_EQ(set.remove_calls, 4);
    EXPECT_TRUE(set.devices[0].removed);
    EXPECT_FALSE(set.devices[1].removed);
    EXPECT_FALSE(set.devices[2].removed);
    EXPECT_TRUE(set.devices[4].removed);
    EXPECT_TRUE(set.devices[5].removed);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "INFO removed leftover wintun SWD\\WINTUN\\A",
                            "INFO removed leftover wintun SWD\\WINTUN\\{" + kGuid + "}",
                            "INFO removed leftover wintun SWD\\WINTUN\\C",
                            "INFO removed 3 leftover adapter(s) named Kelpa",
                        }));
}

TEST(Leftover, WalkThatRemovesNothingLogsNothing) {
    ScopedProgramData pd;
    ASSERT_TRUE(create_dir_all(log_dir()));
    FakeDeviceSet refused({{wintun("Kelpa"), false}, {wintun("Other"), true}});
    EXPECT_EQ(remove_leftover_adapters_in(refused), 0u);
    FakeDeviceSet empty({});
    EXPECT_EQ(remove_leftover_adapters_in(empty), 0u);
    EXPECT_EQ(logged(), std::vector<std::string>{});
}
