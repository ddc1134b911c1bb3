#pragma once
// The identity of the virtual adapter that the proxy core creates for the tunnel. The core gives its
// Wintun adapter this GUID and name; the leftover-adapter removal recognises this program's adapters
// by them, so both sides read them from here.
#include <cstdint>

inline constexpr const char* kAdapterGuid = "{8D3F5A52-7C1E-4B6A-9E2D-4B1C6F0A9D37}";
// The same GUID in the form in which it appears inside a device instance id: upper case, no braces.
inline constexpr char kAdapterGuidText[] = "8D3F5A52-7C1E-4B6A-9E2D-4B1C6F0A9D37";
inline constexpr const char* kAdapterName = "Kelpa";

// The same GUID in the layout of a Windows GUID, which the core hands to Wintun; spelled without
// <windows.h> so portable code and tests can compare it with the text.
struct AdapterGuidValue {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
inline constexpr AdapterGuidValue kAdapterGuidValue = {0x8D3F5A52,
                                                       0x7C1E,
                                                       0x4B6A,
                                                       {0x9E, 0x2D, 0x4B, 0x1C, 0x6F, 0x0A, 0x9D, 0x37}};
