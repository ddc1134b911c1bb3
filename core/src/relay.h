#pragma once
// Carries bytes both ways between a client and the stream an outbound opened, until both sides
// have ended or the connection has been idle for the policy's time.
#include <chrono>
#include <string>

#include "net.h"

namespace kcore {

// `initial` holds client bytes that arrived with the handshake; they go out first.
[[nodiscard]] awaitable<void> relay(Stream& client,
                                    Stream& remote,
                                    std::string initial,
                                    std::chrono::seconds idle);

}  // namespace kcore
