#pragma once
// The identity of the virtual adapter that the proxy core creates for the tunnel. The core gives its
// Wintun adapter this GUID and name; the leftover-adapter removal and the adapter checks recognise
// this program's adapters by them.
inline constexpr const char* kAdapterGuid = "{8D3F5A52-7C1E-4B6A-9E2D-4B1C6F0A9D37}";
inline constexpr const char* kAdapterName = "Kelpa";
