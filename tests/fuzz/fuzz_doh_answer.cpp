// Fuzz target: the HTTP/1.1 response of a DNS-over-HTTPS server, read for the DNS message in its
// body (whole, chunked, or cut to its Content-Length), and that message read as an answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view response(reinterpret_cast<const char*>(data), size);
    auto body = kcore::doh_response_body(response);
    if (!body) {
        return 0;
    }
    // The body comes from the response's own bytes: never more of them than there are after the
    // header, and only from a 200 answer.
    const std::size_t head_end = response.find("\r\n\r\n");
    if (head_end == std::string_view::npos || body->size() > response.size() - head_end - 4 ||
        response.find("200") > head_end) {
        std::abort();
    }
    if (body->size() >= 2) {
        const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>((*body)[0]) << 8) |
                                                   static_cast<std::uint8_t>((*body)[1]));
        (void)kcore::parse_dns_response(*body, id, kcore::kTypeA);
    }
    return 0;
}
