// The adapter's own IPv4 settings: address, MTU and metric, DNS servers.
// Winsock first: the IP Helper headers build on its types.
#include <winsock2.h>

#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <netioapi.h>

#include <cstdio>
#include <string>

#include "base/fs.h"
#include "base/win.h"
#include "tun_win.h"

namespace {

// Adding and removing both build their row here, so the removal names the same interface and
// address that were added.
MIB_UNICASTIPADDRESS_ROW address_row(std::uint64_t luid, const TunAddressing& a) {
    MIB_UNICASTIPADDRESS_ROW row;
    // Fills in the defaults, such as the lifetimes, and therefore has to run before the fields
    // below are set.
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = luid;
    row.Address.si_family = AF_INET;
    row.Address.Ipv4.sin_family = AF_INET;
    // The plan keeps addresses in host order and the socket structure wants network order.
    row.Address.Ipv4.sin_addr.s_addr = htonl(a.adapter_address);
    row.OnLinkPrefixLength = static_cast<UINT8>(a.prefix_length);
    // A point-to-point link has nobody to detect a duplicate with.
    row.DadState = IpDadStatePreferred;
    return row;
}

// DNS_INTERFACE_SETTINGS (version 1) and SetInterfaceDnsSettings, from their documentation; the
// call exists from Windows 10 2004 on and is looked up at run time.
struct DnsInterfaceSettings {
    // The order and types of these fields are the binary layout the system reads, so none may be
    // moved, resized or dropped, although write_dns fills in only Version, Flags and NameServer.
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

std::wstring guid_text(const GUID& g) {
    // The text takes 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the terminator
    // that is 39, so 40 is enough.
    wchar_t buf[40];
    std::swprintf(buf, 40, L"{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

// The servers as Windows lists them: dotted addresses joined by commas; empty: none.
Result<void> write_dns(std::uint64_t luid, const std::wstring& servers) {
    NET_LUID l;
    l.Value = luid;
    GUID guid;
    DWORD rc = ConvertInterfaceLuidToGuid(&l, &guid);
    if (rc != NO_ERROR) {
        return fail("cannot name the adapter: " + system_error_text(rc));
    }
    // A copy, because the structure takes a pointer to writable text and the parameter is const.
    std::wstring value = servers;
    // Takes no reference on the module, so there is nothing to free. A missing module or function
    // leads to the registry path below.
    HMODULE iphlpapi = ::GetModuleHandleW(L"iphlpapi.dll");
    auto set = iphlpapi == nullptr ? nullptr
                                   : reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void*>(
                                         ::GetProcAddress(iphlpapi, "SetInterfaceDnsSettings")));
    if (set != nullptr) {
        DnsInterfaceSettings s{};
        s.Version = kDnsInterfaceSettingsVersion1;
        s.Flags = kDnsSettingNameServer;
        s.NameServer = value.data();
        rc = set(guid, &s);
        // An error here is final: the registry is written only where the call does not exist, not
        // where it was refused.
        if (rc != NO_ERROR) {
            return fail(system_error_text(rc));
        }
        return {};
    }
    // Older systems: the interface's NameServer value, which the DNS client reads.
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guid_text(guid);
    UniqueKey k;
    LSTATUS ls = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                   k.put(), nullptr);
    if (ls != ERROR_SUCCESS) {
        return fail(system_error_text(static_cast<std::uint32_t>(ls)));
    }
    ls = ::RegSetValueExW(k.get(), L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (ls != ERROR_SUCCESS) {
        return fail(system_error_text(static_cast<std::uint32_t>(ls)));
    }
    return {};
}

}  // namespace

Result<void> add_tun_address(std::uint64_t adapter_luid, const TunAddressing& a) {
    const MIB_UNICASTIPADDRESS_ROW row = address_row(adapter_luid, a);
    const DWORD rc = CreateUnicastIpAddressEntry(&row);
    // An address that is already on the adapter counts as added, so repeating the call succeeds.
    if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
        return fail(system_error_text(rc));
    }
    return {};
}

void remove_tun_address(std::uint64_t adapter_luid, const TunAddressing& a) {
    const MIB_UNICASTIPADDRESS_ROW row = address_row(adapter_luid, a);
    (void)DeleteUnicastIpAddressEntry(&row);
}

Result<void> set_tun_mtu(std::uint64_t adapter_luid, std::uint32_t mtu) {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid.Value = adapter_luid;
    // Reads the current IPv4 row first, because the later Set writes the row back as a whole; the
    // fields not touched here keep their present values.
    DWORD rc = GetIpInterfaceEntry(&row);
    if (rc != NO_ERROR) {
        return fail(system_error_text(rc));
    }
    row.NlMtu = mtu;
    // Must be off for the fixed metric to take effect. The interface's metric is added to that of
    // its routes, so 1 keeps routes through the adapter cheap.
    row.UseAutomaticMetric = FALSE;
    row.Metric = 1;
    // Set refuses an IPv4 row whose site prefix length is not 0.
    row.SitePrefixLength = 0;
    rc = SetIpInterfaceEntry(&row);
    if (rc != NO_ERROR) {
        return fail(system_error_text(rc));
    }
    return {};
}

Result<void> set_tun_dns(std::uint64_t adapter_luid, const std::vector<std::uint32_t>& servers) {
    std::wstring list;
    for (std::uint32_t s : servers) {
        if (!list.empty()) {
            list += L',';
        }
        list += wide(std::to_string(s >> 24) + "." + std::to_string((s >> 16) & 0xff) + "." +
                     std::to_string((s >> 8) & 0xff) + "." + std::to_string(s & 0xff));
    }
    return write_dns(adapter_luid, list);
}

// Part of the undo path, which has nobody to report to, so the result is dropped.
void clear_tun_dns(std::uint64_t adapter_luid) {
    (void)write_dns(adapter_luid, L"");
}
