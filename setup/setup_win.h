#pragma once
// The Win32 side of the installer: the host over the real system and the payload in the program's
// own resources.
#include <memory>

#include "setup/payload.h"
#include "setup/setup_host.h"

// Resource ids of the five gzip members (RT_RCDATA), in payload table order.
inline constexpr int kPayloadResourceBase = 101;

[[nodiscard]] std::unique_ptr<SetupHost> make_windows_setup_host();
// The members as the program carries them; a missing resource gives an empty member, which the
// decoder rejects like any damaged one.
[[nodiscard]] Payload load_embedded_payload();
