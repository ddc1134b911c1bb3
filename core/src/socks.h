#pragma once
// The SOCKS5 inbound (RFC 1928) with username and password login (RFC 1929): CONNECT to an IPv4
// address, an IPv6 address or a host name. BIND and, unless the document allows UDP, UDP ASSOCIATE
// are refused with "command not supported".
#include <string>

#include "config.h"
#include "net.h"
#include "outbound.h"

namespace kcore {

// Serves one accepted client until its connection ends.
[[nodiscard]] awaitable<void> serve_socks(tcp::socket client,
                                          const SocksInbound& cfg,
                                          const std::string& tag,
                                          const Services& services);

}  // namespace kcore
