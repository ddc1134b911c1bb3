#pragma once
// Removal of virtual adapters that earlier runs of the core left behind.
//
// The walk covers every network-class device, present or not, and removes the Wintun devices of this
// program: those whose instance id carries the core's adapter GUID or whose name is the adapter's
// name. Adapters of other programs and devices that are no Wintun devices are left alone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Walks the devices and removes this program's leftovers, logging each removal. It never fails
// towards its caller (a device set that cannot be opened is logged); the result is always success.
[[nodiscard]] Result<> remove_leftover_adapters();

// The five texts read for each device; a text that cannot be read is empty.
struct DeviceTexts {
    std::string friendly_name;
    std::string description;
    std::string service;
    std::string hardware_id;  // the first text of the property's list
    std::string instance_id;
};

// The adapter GUID as instance ids carry it: 36 upper-case characters without braces.
[[nodiscard]] std::string adapter_guid_text();
[[nodiscard]] bool is_wintun_device(const DeviceTexts& d);
// Assumes a Wintun device: whether it is one of this program's adapters.
[[nodiscard]] bool is_own_adapter(const DeviceTexts& d);
[[nodiscard]] bool is_leftover_adapter(const DeviceTexts& d);

// A registry text as SetupAPI hands it over: the units up to the first NUL (the whole buffer when
// there is none), decoded with U+FFFD in place of unpaired surrogates.
[[nodiscard]] std::string device_text_from_units(std::u16string_view units);

// One opened device information set; the walk asks for devices by index until there is none.
class DeviceSet {
public:
    virtual ~DeviceSet() = default;
    // The texts of the device at this index, or nothing when the set has no more devices.
    [[nodiscard]] virtual std::optional<DeviceTexts> device(std::uint32_t index) = 0;
    // Removes the device at this index; false when the system refused.
    [[nodiscard]] virtual bool remove(std::uint32_t index) = 0;
};

// The network-adapter class of this system with the devices that are not present (Windows tree);
// the error carries the system's text.
[[nodiscard]] Result<std::unique_ptr<DeviceSet>> open_network_devices();

// The walk itself: removes every leftover adapter of the set, logs each removal and the total.
// Returns the number removed.
std::uint32_t remove_leftover_adapters_in(DeviceSet& set);
