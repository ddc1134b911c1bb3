// The SetupAPI walk on Wine's device registry: devices registered in the network class (never
// present, as adapters of earlier runs are) are found, judged and removed as on Windows.
#include <windows.h>
// setupapi.h needs the base types of windows.h first.
#include <setupapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/folders.h"
#include "base/win.h"
#include "engine/leftover.h"
#include "support.h"

namespace {

constexpr GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool set_text(HDEVINFO set,
              SP_DEVINFO_DATA& info,
              DWORD property,
              const std::wstring& text,
              bool list = false) {
    if (text.empty()) {
        return true;
    }
    std::wstring value = text + L'\0';
    if (list) {
        value += L'\0';
    }
    return ::SetupDiSetDeviceRegistryPropertyW(set, &info, property,
                                               reinterpret_cast<const BYTE*>(value.data()),
                                               static_cast<DWORD>(value.size() * sizeof(wchar_t))) != FALSE;
}

// Registers a device in the network class that no driver serves, as a removed adapter leaves it.
::testing::AssertionResult register_device(const std::wstring& instance_id,
                                           const std::wstring& friendly,
                                           const std::wstring& service,
                                           const std::wstring& description,
                                           const std::wstring& hardware_id) {
    HDEVINFO set = ::SetupDiCreateDeviceInfoList(&kNetClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        return ::testing::AssertionFailure() << "SetupDiCreateDeviceInfoList " << ::GetLastError();
    }
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    std::string step;
    if (!::SetupDiCreateDeviceInfoW(set, instance_id.c_str(), &kNetClass, nullptr, nullptr, 0, &info)) {
        step = "SetupDiCreateDeviceInfoW";
    } else if (!set_text(set, info, SPDRP_FRIENDLYNAME, friendly)) {
        step = "friendly name";
    } else if (!set_text(set, info, SPDRP_SERVICE, service)) {
        step = "service";
    } else if (!set_text(set, info, SPDRP_DEVICEDESC, description)) {
        step = "description";
    } else if (!set_text(set, info, SPDRP_HARDWAREID, hardware_id, true)) {
        step = "hardware id";
    } else if (!::SetupDiRegisterDeviceInfo(set, &info, 0, nullptr, nullptr, nullptr)) {
        step = "SetupDiRegisterDeviceInfo";
    }
    const DWORD error = ::GetLastError();
    ::SetupDiDestroyDeviceInfoList(set);
    if (!step.empty()) {
        return ::testing::AssertionFailure() << step << " failed: " << error;
    }
    return ::testing::AssertionSuccess();
}

// Instance ids of the network class, each with whether SetupAPI still lists it.
std::set<std::string> net_instance_ids() {
    std::set<std::string> ids;
    HDEVINFO set = ::SetupDiGetClassDevsW(&kNetClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) {
        return ids;
    }
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        wchar_t id[512] = {};
        if (::SetupDiGetDeviceInstanceIdW(set, &info, id, 512, nullptr)) {
            ids.insert(ascii_uppercase(narrow(id)));
        }
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return ids;
}

void remove_device(const std::wstring& instance_id) {
    HDEVINFO set = ::SetupDiCreateDeviceInfoList(&kNetClass, nullptr);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    if (::SetupDiOpenDeviceInfoW(set, instance_id.c_str(), nullptr, 0, &info)) {
        ::SetupDiRemoveDevice(set, &info);
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

namespace {

// The system's device set, with a record of the devices the walk asked to remove.
class RecordingSet final : public DeviceSet {
public:
    explicit RecordingSet(std::unique_ptr<DeviceSet> real) : real_(std::move(real)) {}
    std::optional<DeviceTexts> device(std::uint32_t index) override {
        auto d = real_->device(index);
        if (d) {
            seen[d->instance_id] = *d;
            ids[index] = d->instance_id;
        }
        return d;
    }
    bool remove(std::uint32_t index) override {
        const bool ok = real_->remove(index);
        removals[ids[index]] = ok;
        return ok;
    }
    std::map<std::string, DeviceTexts> seen;
    std::map<std::uint32_t, std::string> ids;
    std::map<std::string, bool> removals;  // instance id: whether the system removed it

private:
    std::unique_ptr<DeviceSet> real_;
};

}  // namespace

// Wine keeps registered devices and hands their texts back as Windows does, but its
// SetupDiSetClassInstallParamsW is a stub that refuses, so there the removal is refused too (the
// refused path); on Windows the same test sees the devices go.
TEST(LeftoverWin, WalkReadsTheTextsAndRemovesOnlyThisProgramsDevices) {
    ScopedProgramData pd;
    ASSERT_TRUE(create_dir_all(log_dir()));
    const std::wstring tag = std::to_wstring(::GetCurrentProcessId());
    const std::wstring ours_by_name = L"ROOT\\KELPATEST\\A" + tag;
    const std::wstring other_program = L"ROOT\\KELPATEST\\B" + tag;
    const std::wstring not_wintun = L"ROOT\\KELPATEST\\C" + tag;
    const std::wstring ours_by_guid = wide("SWD\\WINTUN\\{" + ascii_lowercase(adapter_guid_text()) + "}");
    // Whatever the test leaves, a failed run included, goes again at its end.
    struct Cleanup {
        std::vector<std::wstring> ids;
        ~Cleanup() {
            for (const auto& id : ids) {
                remove_device(id);
            }
        }
    } cleanup{{ours_by_name, other_program, not_wintun, ours_by_guid}};
    remove_device(ours_by_guid);
    for (const auto& id : net_instance_ids()) {
        if (id.starts_with("ROOT\\KELPATEST\\")) {
            remove_device(wide(id));  // left by an interrupted run
        }
    }
    ASSERT_TRUE(
        register_device(ours_by_name, L"KELPA", L"Wintun", L"", std::wstring(L"Wintun\0root\\other", 17)));
    ASSERT_TRUE(register_device(other_program, L"WireGuard Tunnel", L"wintun", L"", L"Wintun"));
    ASSERT_TRUE(register_device(not_wintun, L"", L"tap0901", L"Kelpa", L"tap0901"));
    ASSERT_TRUE(register_device(ours_by_guid, L"", L"", L"", L""));

    auto system = open_network_devices();
    ASSERT_TRUE(system) << system.error().full();
    RecordingSet set(std::move(*system));
    const std::uint32_t removed = remove_leftover_adapters_in(set);

    auto texts = [&](const std::wstring& id) { return set.seen[ascii_uppercase(narrow(id))]; };
    const DeviceTexts a = texts(ours_by_name);
    EXPECT_EQ(a.friendly_name, "KELPA");
    EXPECT_EQ(a.service, "Wintun");
    EXPECT_EQ(a.hardware_id, "Wintun");  // the first text of the list
    EXPECT_EQ(a.instance_id, ascii_uppercase(narrow(ours_by_name)));
    EXPECT_EQ(texts(not_wintun).description, "Kelpa");
    EXPECT_EQ(texts(not_wintun).service, "tap0901");
    EXPECT_EQ(texts(ours_by_guid).friendly_name, "");
    EXPECT_EQ(texts(ours_by_guid).instance_id, "SWD\\WINTUN\\{" + adapter_guid_text() + "}");

    // Only this program's two devices were put up for removal.
    std::set<std::string> asked;
    for (const auto& [id, ok] : set.removals) {
        asked.insert(id);
    }
    EXPECT_EQ(asked, (std::set<std::string>{ascii_uppercase(narrow(ours_by_name)),
                                            ascii_uppercase(narrow(ours_by_guid))}));

    const auto after = net_instance_ids();
    EXPECT_TRUE(after.contains(ascii_uppercase(narrow(other_program))));
    EXPECT_TRUE(after.contains(ascii_uppercase(narrow(not_wintun))));
    std::vector<std::string> want_log;
    for (const auto& [id, ok] : set.removals) {
        EXPECT_EQ(after.contains(id), !ok) << id;
        if (ok) {
            want_log.push_back("INFO removed leftover wintun " + id);
        }
    }
    EXPECT_EQ(removed, want_log.size());
    if (removed > 0) {
        want_log.push_back("INFO removed " + std::to_string(removed) + " leftover adapter(s) named Kelpa");
    }
    auto got_log = logged();
    std::sort(got_log.begin(), got_log.end() - (got_log.empty() ? 0 : 1));
    EXPECT_EQ(got_log, want_log);
    RecordProperty("removed", static_cast<int>(removed));

    // The whole operation on the same devices: it never fails, whatever the system allows.
    EXPECT_TRUE(remove_leftover_adapters());
}
