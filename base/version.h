#pragma once
// The program's identity: shown in titles and the tray tip, compared by the updater, sent as the
// User-Agent of the subscription, update and geo requests.
#include <string_view>

inline constexpr std::string_view kProgramVersion = "5.0.1";
inline constexpr std::string_view kUserAgent = "kelpx/win5.0.1";
