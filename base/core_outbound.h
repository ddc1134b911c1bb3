#pragma once
// One outbound of the core's document, read and checked. The core reads every outbound of a document
// through parse_outbound, and the client's import reads every node of a subscription through it too,
// so a subscription is refused at import for exactly what would make the core refuse the document.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core_reader.h"
#include "base/error.h"
#include "base/json.h"

namespace kcore {

struct TlsOptions {
    std::string server_name;  // empty: the node's address
    std::vector<std::string> alpn;
    int min_version = 0;  // 0: library default (TLS 1.2 and up)
    int max_version = 0;
};

struct VlessOutbound {
    std::string address;
    std::uint16_t port = 0;
    std::array<std::uint8_t, 16> id{};
    bool tls = false;
    TlsOptions tls_options;
    DomainStrategy strategy = DomainStrategy::AsIs;
};

struct FreedomOutbound {
    DomainStrategy strategy = DomainStrategy::AsIs;
};

struct BlackholeOutbound {
    bool http_response = false;  // answer with an HTTP 403 before closing
};

struct DnsOutbound {};

struct Outbound {
    std::string tag;
    std::variant<VlessOutbound, FreedomOutbound, BlackholeOutbound, DnsOutbound> kind;
};

// The element at `index` of a document's `outbounds`. Whether its tag is unique is the document's
// question, not the element's. Errors name the outbound by its tag (by its index before the tag is
// known) and never quote a user id.
[[nodiscard]] Result<Outbound> parse_outbound(const Json& item, std::size_t index);

// A VLESS user id in its 8-4-4-4-12 hexadecimal form.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view s);

}  // namespace kcore
