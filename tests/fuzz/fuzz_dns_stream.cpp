// Fuzz target: DNS over TCP as the core reads it, whether from a local program through the dns
// outbound (length-framed queries, each answered) or from a tcp:// server (length-framed answers).
// Every frame is read both ways. An answer the outbound builds for a query must read back, through
// the core's own answer reader, as the address it was built with.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dns.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const auto frame = kcore::parse_length_frame(stream, 0xFFFF);
        if (frame.status != kcore::WireStatus::Ready) {
            return 0;
        }
        const std::string_view message = stream.substr(2, frame.length);
        stream.remove_prefix(2 + frame.length);

        if (message.size() >= 2) {
            const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(message[0]) << 8) |
                                                       static_cast<std::uint8_t>(message[1]));
            for (const std::uint16_t type : {kcore::kTypeA, kcore::kTypeAAAA}) {
                auto answer = kcore::parse_dns_response(message, id, type);
                if (answer) {
                    for (const auto& a : answer->addresses) {
                        if (a.is_v4() != (type == kcore::kTypeA)) {
                            std::abort();
                        }
                    }
                }
            }
        }

        auto q = kcore::parse_dns_question(message);
        if (!q) {
            continue;
        }
        if (q->question_end > message.size() || q->name.size() > 255) {
            std::abort();
        }
        const bool v4 = q->type == kcore::kTypeA;
        const asio::ip::address given = v4 ? asio::ip::address(asio::ip::make_address_v4("192.0.2.7"))
                                           : asio::ip::address(asio::ip::make_address_v6("2001:db8::7"));
        const std::vector<asio::ip::address> addresses{given};
        for (const std::uint16_t rcode : {0, 2}) {
            const std::string reply = kcore::build_dns_reply(
                message, *q, rcode == 0 ? addresses : std::vector<asio::ip::address>{}, rcode, 60);
            if (q->type != kcore::kTypeA && q->type != kcore::kTypeAAAA) {
                continue;
            }
            auto back = kcore::parse_dns_response(reply, q->id, q->type);
            if (!back || back->rcode != rcode) {
                std::abort();
            }
            const bool has_given = back->addresses.size() == 1 && back->addresses[0] == given;
            if (rcode == 0 ? !has_given : !back->addresses.empty()) {
                std::abort();
            }
        }
    }
}
