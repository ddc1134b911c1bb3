#pragma once
// The five files the installer carries, each as one gzip member in the program's read-only data.
#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

struct PayloadEntry {
    // Relative to the install folder, with Windows separators.
    std::string_view file_name;
    // The member's bytes as the build embedded them; empty when the program carries none.
    std::string_view member;
};

inline constexpr std::size_t kPayloadCount = 5;
// The installed layout, in the order files are written and removed.
inline constexpr std::array<std::string_view, kPayloadCount> kPayloadNames = {
    "Kelpa-TUN.exe", "libXray.dll", "wintun.dll", "geo\\geoip.dat", "geo\\geosite.dat",
};

using Payload = std::array<PayloadEntry, kPayloadCount>;

// Decodes one gzip member completely, with gzip's header, CRC-32 and length checks; data after the
// member is not read. The error is the decoder's own text.
[[nodiscard]] Result<std::string> gunzip_member(std::string_view member);

// The member decoded for installing: any failure, and an empty result, is "安装包内容损坏" under the
// context "无法解开 " + the file name.
[[nodiscard]] Result<std::string> unpack_payload_entry(const PayloadEntry& entry);
