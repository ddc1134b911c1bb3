#pragma once
// The adapter list of the IP Helper (GetAdaptersAddresses), read the one way: `call` answers the
// system's code and updates the size when the buffer is too small (a null buffer asks for the size).
// The list can grow between the size query and the read, so a too-small answer is retried with the
// newly reported size a few times. Nothing when the list cannot be read; an empty buffer when there
// are no adapters. The Windows call itself is adapter_addresses() in base/winsock.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

inline constexpr std::uint32_t kBufferOverflow = 111;  // ERROR_BUFFER_OVERFLOW
inline constexpr std::uint32_t kNoData = 232;          // ERROR_NO_DATA
using AdapterListCall = std::function<std::uint32_t(void* buffer, std::uint32_t* size)>;
[[nodiscard]] std::optional<std::vector<std::uint8_t>> query_adapter_list(const AdapterListCall& call);
