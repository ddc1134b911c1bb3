#pragma once
// The one identity of our virtual adapter. The core creates the adapter with this GUID, and the
// client's leftover-adapter removal recognises devices of ours by finding it in their instance ids,
// so both sides must read it from here and nowhere else.
#include <cstdint>

// Upper-case hexadecimal, without braces: the form in which it appears inside an instance id.
inline constexpr char kAdapterGuidText[] = "16EAFBA7-02F9-4781-A307-366A2BA4A4AC";

// The same value in the layout of a Windows GUID, spelled without <windows.h> so portable code and
// tests can compare the two forms.
struct AdapterGuid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
inline constexpr AdapterGuid kAdapterGuid = {0x16EAFBA7,
                                             0x02F9,
                                             0x4781,
                                             {0xA3, 0x07, 0x36, 0x6A, 0x2B, 0xA4, 0xA4, 0xAC}};

// The adapter's name as the client's document gives it and as the client looks for it.
inline constexpr char kAdapterName[] = "Kelpa";
