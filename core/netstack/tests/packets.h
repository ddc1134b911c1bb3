#pragma once
// IPv4, TCP and UDP packets built and read by hand for the stack's tests and its fuzz target, with
// checksums of their own, so a fault in lwIP's checksum code would show.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace packets {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kMoreFragments = 0x2000;

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

inline std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint32_t{get16(p, at)} << 16) | get16(p, at + 2);
}
inline void put16(Bytes& p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& p, std::size_t at, std::uint32_t v) {
    put16(p, at, static_cast<std::uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<std::uint16_t>(v));
}

inline std::uint32_t sum16(std::span<const std::uint8_t> p, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
        acc += get16(p, i);
    }
    if (p.size() % 2 != 0) {
        acc += std::uint32_t{p.back()} << 8;
    }
    return acc;
}
inline std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16) {
        acc = (acc & 0xffff) + (acc >> 16);
    }
    return static_cast<std::uint16_t>(~acc);
}
inline std::uint16_t transport_checksum(std::uint8_t proto,
                                        std::uint32_t src,
                                        std::uint32_t dst,
                                        std::span<const std::uint8_t> segment) {
    std::uint32_t acc = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto +
                        static_cast<std::uint32_t>(segment.size());
    return fold(sum16(segment, acc));
}

// An IPv4 packet around `l4`, header checksum set.
inline Bytes make_ipv4(std::uint8_t proto,
                       std::uint32_t src,
                       std::uint32_t dst,
                       std::span<const std::uint8_t> l4,
                       std::uint16_t fragment = kDontFragment,
                       std::uint16_t id = 1) {
    Bytes p(20 + l4.size());
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, id);
    put16(p, 6, fragment);
    p[8] = 64;
    p[9] = proto;
    put32(p, 12, src);
    put32(p, 16, dst);
    put16(p, 10, fold(sum16(std::span(p).first(20))));
    std::copy(l4.begin(), l4.end(), p.begin() + 20);
    return p;
}

struct Tcp {
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 65535;
    Bytes options;  // a multiple of 4 bytes
    Bytes payload;
};

inline Bytes make_tcp(std::uint32_t src, std::uint32_t dst, const Tcp& t) {
    Bytes s(20 + t.options.size() + t.payload.size());
    put16(s, 0, t.source_port);
    put16(s, 2, t.destination_port);
    put32(s, 4, t.seq);
    put32(s, 8, t.ack);
    s[12] = static_cast<std::uint8_t>(((20 + t.options.size()) / 4) << 4);
    s[13] = t.flags;
    put16(s, 14, t.window);
    std::copy(t.options.begin(), t.options.end(), s.begin() + 20);
    std::copy(t.payload.begin(), t.payload.end(),
              s.begin() + 20 + static_cast<std::ptrdiff_t>(t.options.size()));
    put16(s, 16, transport_checksum(kTcp, src, dst, s));
    return make_ipv4(kTcp, src, dst, s);
}

// Not inlined: GCC 12 at -O3 otherwise reports bounds it has mixed up (false -Warray-bounds).
[[gnu::noinline]] inline Bytes make_udp_segment(std::uint32_t src,
                                                std::uint16_t sport,
                                                std::uint32_t dst,
                                                std::uint16_t dport,
                                                std::span<const std::uint8_t> payload,
                                                bool checksum = true) {
    Bytes s(8 + payload.size());
    put16(s, 0, sport);
    put16(s, 2, dport);
    put16(s, 4, static_cast<std::uint16_t>(s.size()));
    std::copy(payload.begin(), payload.end(), s.begin() + 8);
    if (checksum) {
        std::uint16_t c = transport_checksum(kUdp, src, dst, s);
        put16(s, 6, c == 0 ? 0xffff : c);
    }
    return s;
}

inline Bytes make_udp(std::uint32_t src,
                      std::uint16_t sport,
                      std::uint32_t dst,
                      std::uint16_t dport,
                      std::span<const std::uint8_t> payload,
                      bool checksum = true) {
    return make_ipv4(kUdp, src, dst, make_udp_segment(src, sport, dst, dport, payload, checksum));
}

// A packet the stack sent, taken apart; nullopt when it is not well-formed IPv4 or a checksum fails.
struct Packet {
    std::uint8_t proto = 0;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint16_t id = 0;
    std::uint16_t fragment = 0;
    Bytes l4;  // after the IP header
    // TCP and UDP (unfragmented)
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    // TCP
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    std::optional<std::uint16_t> mss;
    std::optional<unsigned> window_scale;
    Bytes payload;
};

inline std::optional<Packet> parse(std::span<const std::uint8_t> p) {
    if (p.size() < 20 || (p[0] >> 4) != 4 || (p[0] & 15) != 5 || get16(p, 2) != p.size() ||
        fold(sum16(p.first(20))) != 0) {
        return std::nullopt;
    }
    Packet out;
    out.proto = p[9];
    out.id = get16(p, 4);
    out.fragment = get16(p, 6);
    out.src = get32(p, 12);
    out.dst = get32(p, 16);
    out.l4.assign(p.begin() + 20, p.end());
    if ((out.fragment & 0x3fff) != 0) {
        return out;  // a fragment: the caller puts them together
    }
    std::span<const std::uint8_t> s(out.l4);
    if (out.proto == kTcp) {
        if (s.size() < 20 || transport_checksum(kTcp, out.src, out.dst, s) != 0) {
            return std::nullopt;
        }
        const std::size_t header = static_cast<std::size_t>(s[12] >> 4) * 4;
        if (header < 20 || header > s.size()) {
            return std::nullopt;
        }
        out.source_port = get16(s, 0);
        out.destination_port = get16(s, 2);
        out.seq = get32(s, 4);
        out.ack = get32(s, 8);
        out.flags = s[13];
        out.window = get16(s, 14);
        for (std::size_t i = 20; i < header;) {
            const std::uint8_t kind = s[i];
            if (kind == 0) {
                break;
            }
            if (kind == 1) {
                ++i;
                continue;
            }
            if (i + 1 >= header || s[i + 1] < 2 || i + s[i + 1] > header) {
                return std::nullopt;
            }
            if (kind == 2 && s[i + 1] == 4) {
                out.mss = get16(s, i + 2);
            } else if (kind == 3 && s[i + 1] == 3) {
                out.window_scale = s[i + 2];
            }
            i += s[i + 1];
        }
        out.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(header), s.end());
    } else if (out.proto == kUdp) {
        if (s.size() < 8 || get16(s, 4) != s.size() ||
            (get16(s, 6) != 0 && transport_checksum(kUdp, out.src, out.dst, s) != 0)) {
            return std::nullopt;
        }
        out.source_port = get16(s, 0);
        out.destination_port = get16(s, 2);
        out.payload.assign(s.begin() + 8, s.end());
    }
    return out;
}

}  // namespace packets
