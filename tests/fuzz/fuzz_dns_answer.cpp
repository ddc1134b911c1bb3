// Fuzz target: DNS answers as they come from any resolver or any sender on the network.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "net/bootstrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto answer = bootstrap_parse_answer(message);
    if (!answer) {
        return 0;
    }
    if (const auto* a = std::get_if<DnsAnswer::A>(&answer->value)) {
        if (!parse_ipv4_strict(a->address)) {
            std::abort();
        }
    } else {
        const auto& target = std::get<DnsAnswer::Cname>(answer->value).target;
        if (target != ascii_lowercase(target) || !is_valid_utf8(target)) {
            std::abort();
        }
        // A target always makes a query or a clean error, never a crash.
        (void)bootstrap_write_query(target, 1);
    }
    return 0;
}
