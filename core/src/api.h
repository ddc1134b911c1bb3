#pragma once
// The request channel of the core library: one JSON request in, one JSON reply out.
//   {"apiVersion":3,"method":"runXray","payload":{"xrayJson":"<document>"}}
//   {"apiVersion":3,"method":"stopXray"}
//   {"apiVersion":3,"method":"countGeoData","payload":{"datDir":"...","geoType":"domain|ip","name":"..."}}
// Replies are {"success":true} or {"success":false,"error":"<text>"}.
#include <optional>
#include <string>
#include <string_view>

namespace kcore {

// Handles one request; nothing means "reply with a null pointer" (a test fault). Calls are taken
// one at a time, whatever thread they come from.
[[nodiscard]] std::optional<std::string> handle_request(std::string_view request);

}  // namespace kcore
