// Fuzz target: the first bytes any local program sends through the adapter, read for a host name
// by the HTTP and TLS sniffers. Beyond staying within the input, two promises are checked: a name
// found is a normalised DNS name, and a decision, once made on the bytes so far, is the one more
// bytes give too (the tun inbound stops reading at the first decision).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sniff.h"

namespace {

void check_one(kcore::SniffResult (*sniffer)(std::string_view), std::string_view input) {
    const kcore::SniffResult whole = sniffer(input);
    if (whole.status == kcore::SniffStatus::Found) {
        const auto again = kcore::sniffed_host_name(whole.host);
        if (whole.host.empty() || !again || *again != whole.host) {
            std::abort();
        }
    } else if (!whole.host.empty()) {
        std::abort();
    }
    // A few cuts spread over the input, so long inputs stay cheap.
    const std::size_t step = std::max<std::size_t>(1, input.size() / 16);
    for (std::size_t cut = 0; cut < input.size(); cut += step) {
        const kcore::SniffResult part = sniffer(input.substr(0, cut));
        if (part.status != kcore::SniffStatus::NeedMore &&
            (part.status != whole.status || part.host != whole.host)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_one(&kcore::sniff_http_host, input);
    check_one(&kcore::sniff_tls_server_name, input);
    const kcore::SniffOutcome both = kcore::sniff_host(input, true, true);
    if ((both.status == kcore::SniffStatus::Found) != !both.protocol.empty()) {
        std::abort();
    }
    return 0;
}
