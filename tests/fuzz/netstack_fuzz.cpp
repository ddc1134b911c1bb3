// libFuzzer target for the core's TCP/IP stack: whatever any local program sends to the adapter
// reaches NetStack::input. An input is a run of records, [control byte][16-bit length][packet], fed
// in order to a fresh stack whose flows echo what they read; the control byte can fix up checksums
// and the acknowledgement number (so the fuzzer gets past the handshake), run lwIP's timers, and
// make the flows close, abort or half-close.
//
// Built with clang and -DKELPA_NETSTACK_FUZZ=ON from core/netstack (see its CMakeLists.txt); the
// native tree builds it with KELPA_FUZZ_REPLAY_MAIN, which feeds generated inputs and any files given
// (and with --write-corpus DIR writes seeds for the libFuzzer build).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "netstack.h"
#include "packets.h"

namespace {

// Without this bit fix_up is not called and the packet reaches the stack exactly as the input
// gives it.
constexpr std::uint8_t kFixChecksums = 0x01;
// Has effect only together with kFixChecksums, because fix_up is the one place that reads it.
constexpr std::uint8_t kFixAck = 0x02;
// The timer argument is 1 plus the top four bits, so a record that also sets kFlowAction uses
// those same bits to pick the action and the flow.
constexpr std::uint8_t kRunTimers = 0x04;
constexpr std::uint8_t kFlowAction = 0x08;  // with the next two bits: which action

// One fuzz input's world. The handlers and echo callbacks capture this, so the object must stay in
// place while they can run. Members are destroyed in reverse order, so io outlives the stack and
// flows that were built on it.
struct Harness {
    asio::io_context io;
    std::unique_ptr<NetStack> stack;
    std::vector<std::shared_ptr<TcpFlow>> flows;
    std::uint32_t next_ack = 0;  // what the program would acknowledge after the stack's last segment

    Harness() {
        NetStack::Handlers h;
        h.output = [this](std::span<const std::uint8_t> p) {
            // 40 bytes is the shortest IPv4 header plus the shortest TCP header. IP options can
            // move the TCP header further on, so the size is checked again once the real header
            // length is known.
            if (p.size() >= 40 && p[9] == packets::kTcp) {
                const std::size_t ihl = std::size_t{p[0] & 15u} * 4;
                if (p.size() >= ihl + 20) {
                    const std::uint8_t flags = p[ihl + 13];
                    const std::size_t header = static_cast<std::size_t>(p[ihl + 12] >> 4) * 4;
                    // A data offset pointing past the packet's end counts as no payload; plain
                    // subtraction would wrap to a huge unsigned number.
                    const std::size_t payload = p.size() > ihl + header ? p.size() - ihl - header : 0;
                    // SYN and FIN take up one sequence number themselves. A SYN-ACK with sequence
                    // 1000 and no data gives 1001, and 10 bytes of plain data at 1001 give 1011.
                    next_ack = packets::get32(p, ihl + 4) + static_cast<std::uint32_t>(payload) +
                               ((flags & (packets::kSyn | packets::kFin)) != 0 ? 1 : 0);
                }
            }
        };
        // The copy in flows lets act reach the connection in later records; echo holds its own
        // references.
        h.accept = [this](std::shared_ptr<TcpFlow> flow) {
            flows.push_back(flow);
            echo(flow);
        };
        // Swapping source and destination sends the datagram back to its sender. The handler goes
        // through stack, which is set only after create returns.
        h.udp = [this](const asio::ip::udp::endpoint& s, const asio::ip::udp::endpoint& d,
                       std::span<const std::uint8_t> payload) { (void)stack->send_udp(d, s, payload); };
        NetStackOptions options;
        options.address = asio::ip::address_v4(packets::ipv4(172, 19, 0, 2));
        options.max_tcp_connections = 64;
        std::string error;
        stack = NetStack::create(io, options, std::move(h), error);
        // Aborting makes a failed setup end the run instead of passing as inputs that found
        // nothing.
        if (stack == nullptr) {
            std::fprintf(stderr, "netstack_fuzz: %s\n", error.c_str());
            std::abort();
        }
    }

    // Runs one read, writes back what came, and starts over from the write's completion, so a flow
    // has one echo operation pending at a time. An error on either side ends the chain.
    void echo(const std::shared_ptr<TcpFlow>& flow) {
        auto buf = std::make_shared<std::array<std::uint8_t, 2048>>();
        // The callbacks hold flow and buf by shared pointer, which keeps both alive until the
        // operation finishes, even if act has dropped the flow from flows.
        flow->async_read_some(asio::buffer(*buf), [this, flow, buf](std::error_code ec, std::size_t n) {
            if (ec) {
                return;
            }
            flow->async_write_some(asio::buffer(buf->data(), n),
                                   [this, flow, buf](std::error_code wec, std::size_t) {
                                       if (!wec) {
                                           echo(flow);
                                       }
                                   });
        });
    }

    void act(std::uint8_t control) {
        // Also keeps the modulo below from dividing by zero.
        if (flows.empty()) {
            return;
        }
        // Bits 6 and 7 give 0 to 3, so only the first four flows can be picked. Control 0x98 has
        // action bits 01 and flow bits 10: it aborts flow 2 when there are three flows, or flow 0
        // when there are two.
        auto& flow = flows[(control >> 6) % flows.size()];
        switch ((control >> 4) & 3) {
        case 0:
            flow->close();
            break;
        case 1:
            flow->abort();
            break;
        case 2:
            flow->shutdown_send();
            break;
        default:
            // Drops only the harness's reference; a pending echo still holds the flow. The
            // reference named flow must not be used after the erase. The other actions leave the
            // flow listed, so a later record can act on it again.
            flows.erase(flows.begin() + static_cast<std::ptrdiff_t>((control >> 6) % flows.size()));
            break;
        }
    }
};

// Makes a mutated packet consistent again so it gets past length and checksum tests. Packets that
// are not IPv4, or whose header length is impossible, are left as they are. The order matters:
// fields are changed first, then the checksum that covers them.
void fix_up(std::vector<std::uint8_t>& p, std::uint8_t control, std::uint32_t next_ack) {
    using namespace packets;
    if (p.size() < 20 || (p[0] >> 4) != 4) {
        return;
    }
    const std::size_t ihl = std::size_t{p[0] & 15u} * 4;
    // Bounds the iterator arithmetic and the header span below, which both rely on ihl lying
    // within the packet.
    if (ihl < 20 || ihl > p.size()) {
        return;
    }
    // The size fits the field because a record's length is itself 16 bits.
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    // The mask covers the more-fragments flag and the fragment offset but not don't-fragment. A
    // fragment carries only part of a segment, so no transport checksum can be worked out from it
    // alone.
    const bool whole = (get16(p, 6) & 0x3fff) == 0;
    const std::uint32_t src = get32(p, 12);
    const std::uint32_t dst = get32(p, 16);
    std::vector<std::uint8_t> l4(p.begin() + static_cast<std::ptrdiff_t>(ihl), p.end());
    if (whole && p[9] == kTcp && l4.size() >= 20) {
        if ((control & kFixAck) != 0) {
            // Must come before the checksum, which covers the acknowledgement number.
            put32(l4, 8, next_ack);
        }
        // The checksum field lies inside the summed bytes, so it has to be zero while the sum is
        // taken.
        put16(l4, 16, 0);
        put16(l4, 16, transport_checksum(kTcp, src, dst, l4));
    } else if (whole && p[9] == kUdp && l4.size() >= 8) {
        put16(l4, 4, static_cast<std::uint16_t>(l4.size()));
        put16(l4, 6, 0);
        put16(l4, 6, transport_checksum(kUdp, src, dst, l4));
    }
    std::copy(l4.begin(), l4.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl));
    // Done after the total length is written, since the header checksum covers it.
    put16(p, 10, 0);
    put16(p, 10, fold(sum16(std::span<const std::uint8_t>(p).first(ihl))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness h;
    std::size_t at = 0;
    // Needs a whole three-byte record header; one or two bytes left at the end are ignored.
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        // A length beyond the input is cut to what is left. With 10 bytes in all and a length of
        // 256, the first record gets 7.
        const std::size_t n = std::min<std::size_t>(
            static_cast<std::size_t>((data[at + 1] << 8) | data[at + 2]), size - at - 3);
        std::vector<std::uint8_t> packet(data + at + 3, data + at + 3 + n);
        at += 3 + n;
        if ((control & kFixChecksums) != 0) {
            // next_ack comes from what the stack sent for earlier records, so the order of records
            // decides which value goes in.
            fix_up(packet, control, h.next_ack);
        }
        h.stack->input(packet.data(), packet.size());
        if ((control & kRunTimers) != 0) {
            h.stack->run_timers_for_test(1 + (control >> 4));
        }
        if ((control & kFlowAction) != 0) {
            h.act(control);
        }
        // Runs the ready echo handlers without waiting. A poll that runs out of work stops the
        // context, and without the restart later polls would run nothing.
        h.io.poll();
        h.io.restart();
    }
    h.stack->stop();
    // Lets handlers made ready by stop run while the harness they point to still exists.
    h.io.poll();
    return 0;
}

#ifdef KELPA_FUZZ_REPLAY_MAIN
namespace {

using packets::Bytes;

// Writes the format LLVMFuzzerTestOneInput reads, high length byte first. A packet must not exceed
// 65535 bytes or its length would be truncated.
void record(Bytes& input, std::uint8_t control, const Bytes& packet) {
    input.push_back(control);
    input.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
    input.push_back(static_cast<std::uint8_t>(packet.size()));
    input.insert(input.end(), packet.begin(), packet.end());
}

// A program's whole conversation: handshake, data, FIN, with a datagram and a ping between.
Bytes conversation(std::uint32_t seed) {
    using namespace packets;
    const std::uint32_t host = ipv4(172, 19, 0, 1);
    const std::uint32_t remote = ipv4(10, 0, 0, 1 + seed % 200);
    const auto port = static_cast<std::uint16_t>(40000 + seed % 1000);
    Bytes in;
    record(in, 0,
           make_tcp(host, remote, Tcp{port, 443, 100, 0, kSyn, 65535, {2, 4, 5, 180, 1, 3, 3, 7}, {}}));
    // Sequence 101 follows the SYN's 100, which used one number. The acknowledgement is left 0
    // here because the stack's own sequence number is known only at run time; kFixAck fills it in.
    record(in, kFixChecksums | kFixAck, make_tcp(host, remote, Tcp{port, 443, 101, 0, kAck, 65535, {}, {}}));
    record(in, kFixChecksums | kFixAck,
           make_tcp(host, remote,
                    Tcp{port, 443, 101, 0, kAck | kPsh, 65535, {}, Bytes(100 + seed % 1400, 'a')}));
    record(in, kRunTimers, make_udp(host, 5353, ipv4(172, 19, 0, 2), 53, Bytes(40, 'q')));
    // An ICMP echo request, type 8, with its checksum bytes zero until the sum over all eight
    // bytes is stored.
    Bytes echo{8, 0, 0, 0, 0, 1, 0, 1};
    put16(echo, 2, fold(sum16(echo)));
    record(in, 0, make_ipv4(kIcmp, host, ipv4(172, 19, 0, 2), echo));
    // The seed cycles through the four flow actions; the flow bits stay 0, so the first flow is
    // the one acted on.
    record(in, static_cast<std::uint8_t>(kFixChecksums | kFixAck | kFlowAction | ((seed % 4) << 4)),
           make_tcp(host, remote, Tcp{port, 443, 101, 0, kAck | kFin, 65535, {}, {}}));
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-corpus") {
        // Seeds for the libFuzzer build: the generated conversations as files.
        for (std::uint32_t seed = 0; seed < 64; ++seed) {
            const Bytes input = conversation(seed);
            std::ofstream f(std::string(argv[2]) + "/conversation-" + std::to_string(seed), std::ios::binary);
            f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        }
        return 0;
    }
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream f(argv[i], std::ios::binary);
            const Bytes input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        return 0;
    }
    // Generated conversations, then the same with bytes flipped, cut and repeated.
    std::uint32_t x = 12345;
    // The fixed start value gives the same mutations on every run, so a failure can be repeated.
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    int runs = 0;
    for (std::uint32_t seed = 0; seed < 400; ++seed) {
        Bytes input = conversation(seed);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        for (int m = 0; m < 8; ++m) {
            Bytes mutated = input;
            const int edits = 1 + static_cast<int>(next() % 8);
            // A cut at position 0 empties the input, and the modulo below needs a nonzero size.
            for (int e = 0; e < edits && !mutated.empty(); ++e) {
                const std::size_t at = next() % mutated.size();
                switch (next() % 4) {
                case 0:
                    mutated[at] = static_cast<std::uint8_t>(next() >> 8);
                    break;
                case 1:
                    mutated[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
                    break;
                case 2:
                    mutated.resize(at);
                    break;
                default:
                    mutated.insert(
                        mutated.end(), mutated.begin() + static_cast<std::ptrdiff_t>(at),
                        mutated.begin() + static_cast<std::ptrdiff_t>(std::min(mutated.size(), at + 64)));
                    break;
                }
            }
            LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
            ++runs;
        }
    }
    // runs counts only mutated inputs: 400 seeds times 8 is 3200, and the 400 originals make 3600.
    std::printf("netstack_fuzz_replay: %d inputs without a fault\n", runs + 400);
    return 0;
}
#endif
