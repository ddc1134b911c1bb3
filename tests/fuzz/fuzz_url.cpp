// Fuzz target: subscription addresses, DoH entries and redirect locations as users and servers give them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/bootstrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is the address, the rest a Location answered to it.
    const auto newline = input.find('\n');
    const std::string_view address = input.substr(0, newline);
    const std::string_view location =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    (void)bootstrap_url_netloc(address);
    (void)is_ipv6_literal(address);
    auto url = bootstrap_parse_url(address);
    if (!url) {
        return 0;
    }
    if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
        !url->path.starts_with('/') || url->path.find('#') != std::string::npos) {
        std::abort();
    }
    auto origin = bootstrap_url_origin(address);
    if (!origin || !origin->starts_with(url->scheme + "://")) {
        std::abort();
    }
    const std::string next = bootstrap_redirect_target(*url, address, location);
    if (!next.starts_with("http://") && !next.starts_with("https://")) {
        std::abort();
    }
    (void)bootstrap_parse_url(next);
    return 0;
}
