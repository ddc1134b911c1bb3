#include "engine/leftover.h"

#include "base/adapter_id.h"
#include "base/log.h"
#include "base/text.h"

namespace {

bool contains_ascii_nocase(std::string_view haystack, std::string_view needle) {
    return ascii_lowercase(haystack).find(ascii_lowercase(needle)) != std::string::npos;
}

}  // namespace

std::string adapter_guid_text() {
    return ascii_uppercase(kAdapterGuidText);
}

bool is_wintun_device(const DeviceTexts& d) {
    return ascii_iequals(d.service, "wintun") || contains_ascii_nocase(d.hardware_id, "wintun") ||
           contains_ascii_nocase(d.instance_id, "WINTUN");
}

bool is_own_adapter(const DeviceTexts& d) {
    return ascii_uppercase(d.instance_id).find(adapter_guid_text()) != std::string::npos ||
           ascii_iequals(d.friendly_name, kAdapterName) || ascii_iequals(d.description, kAdapterName);
}

bool is_leftover_adapter(const DeviceTexts& d) {
    return is_wintun_device(d) && is_own_adapter(d);
}

std::string device_text_from_units(std::u16string_view units) {
    const auto nul = units.find(u'\0');
    return utf16_to_utf8(nul == std::u16string_view::npos ? units : units.substr(0, nul));
}

std::uint32_t remove_leftover_adapters_in(DeviceSet& set) {
    std::uint32_t removed = 0;
    for (std::uint32_t index = 0;; ++index) {
        std::optional<DeviceTexts> d = set.device(index);
        if (!d) {
            break;
        }
        if (!is_leftover_adapter(*d)) {
            continue;
        }
        // A refused removal (a device in use, no right to remove it) is not worth a line: the next
        // walk tries again.
        if (set.remove(index)) {
            log_line(kInfo, "removed leftover wintun " + d->instance_id);
            ++removed;
        }
    }
    if (removed > 0) {
        log_line(kInfo, "removed " + std::to_string(removed) + " leftover adapter(s) named Kelpa");
    }
    return removed;
}
