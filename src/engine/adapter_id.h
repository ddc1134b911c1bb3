#pragma once
// The identity of the virtual adapter that the proxy core creates for the tunnel. The core gives its
// Wintun adapter this GUID and name; the leftover-adapter removal recognises this program's adapters
// by them, so both sides read them from here.
inline constexpr const char* kAdapterGuid = "{8D3F5A52-7C1E-4B6A-9E2D-4B1C6F0A9D37}";
// The same GUID in the form in which it appears inside a device instance id: upper case, no braces.
inline constexpr char kAdapterGuidText[] = "8D3F5A52-7C1E-4B6A-9E2D-4B1C6F0A9D37";
inline constexpr const char* kAdapterName = "Kelpa";
