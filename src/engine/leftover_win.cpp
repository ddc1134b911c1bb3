#include <windows.h>
// setupapi.h needs the base types of windows.h first.
#include <setupapi.h>

#include <array>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/win.h"
#include "engine/leftover.h"

namespace {

// The network-adapter setup class, {4D36E972-E325-11CE-BFC1-08002BE10318}.
constexpr GUID kNetClass = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// 1,024 bytes: a text that does not fit is treated as absent.
constexpr DWORD kTextUnits = 512;

struct DestroyDeviceInfoListFn {
    void operator()(HDEVINFO h) const { (void)::SetupDiDestroyDeviceInfoList(h); }
};
using DeviceInfoList = UniqueAny<HDEVINFO, DestroyDeviceInfoListFn, HandleValid>;

std::string units_text(const std::array<wchar_t, kTextUnits>& buf) {
    return device_text_from_units(
        std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), buf.size()));
}

std::string device_registry_string(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
    std::array<wchar_t, kTextUnits> buf{};
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr,
                                             reinterpret_cast<BYTE*>(buf.data()),
                                             static_cast<DWORD>(buf.size() * sizeof(wchar_t)), nullptr)) {
        return {};
    }
    return units_text(buf);
}

std::string device_instance_id(HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::array<wchar_t, kTextUnits> buf{};
    if (!::SetupDiGetDeviceInstanceIdW(set, &info, buf.data(), kTextUnits, nullptr)) {
        return {};
    }
    return units_text(buf);
}

class SystemDeviceSet final : public DeviceSet {
public:
    explicit SystemDeviceSet(HDEVINFO set) : list_(set) {}

    std::optional<DeviceTexts> device(std::uint32_t index) override {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        if (!::SetupDiEnumDeviceInfo(list_.get(), index, &info)) {
            return std::nullopt;
        }
        DeviceTexts d;
        d.friendly_name = device_registry_string(list_.get(), info, SPDRP_FRIENDLYNAME);
        d.description = device_registry_string(list_.get(), info, SPDRP_DEVICEDESC);
        d.service = device_registry_string(list_.get(), info, SPDRP_SERVICE);
        d.hardware_id = device_registry_string(list_.get(), info, SPDRP_HARDWAREID);
        d.instance_id = device_instance_id(list_.get(), info);
        return d;
    }

    bool remove(std::uint32_t index) override {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        if (!::SetupDiEnumDeviceInfo(list_.get(), index, &info)) {
            return false;
        }
        SP_REMOVEDEVICE_PARAMS params{};
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
        params.Scope = DI_REMOVEDEVICE_GLOBAL;
        params.HwProfile = 0;
        static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8 && sizeof(SP_REMOVEDEVICE_PARAMS) == 16);
        if (!::SetupDiSetClassInstallParamsW(list_.get(), &info, &params.ClassInstallHeader,
                                             sizeof(params))) {
            return false;
        }
        return ::SetupDiCallClassInstaller(DIF_REMOVE, list_.get(), &info) != FALSE;
    }

private:
    DeviceInfoList list_;
};

}  // namespace

Result<std::unique_ptr<DeviceSet>> open_network_devices() {
    // Flags 0 (no DIGCF_PRESENT): adapters of earlier runs that are no longer present are listed too.
    HDEVINFO set = ::SetupDiGetClassDevsW(&kNetClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) {
        return fail(system_error_text(::GetLastError()));
    }
    return std::make_unique<SystemDeviceSet>(set);
}

Result<> remove_leftover_adapters() {
    auto set = open_network_devices();
    if (!set) {
        log_line(kError, "leftover adapter cleanup: " + set.error().full());
        return {};
    }
    (void)remove_leftover_adapters_in(**set);
    return {};
}
