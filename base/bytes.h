#pragma once
// Numbers in network byte order (big-endian), read from and written to the messages the decoders
// take apart: DNS, SOCKS5, VLESS, TLS records and IP packets. Readers take the bytes at `at`; the
// caller has checked the length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bytes_detail {
template <typename Byte>
[[nodiscard]] constexpr std::uint32_t byte_at(const Byte* p, std::size_t i) {
    return static_cast<std::uint8_t>(p[i]);
}
}  // namespace bytes_detail

[[nodiscard]] constexpr std::uint16_t be16(std::string_view m, std::size_t at) {
    return static_cast<std::uint16_t>((bytes_detail::byte_at(m.data(), at) << 8) |
                                      bytes_detail::byte_at(m.data(), at + 1));
}
[[nodiscard]] constexpr std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint32_t{m[at]} << 8) | m[at + 1]);
}
[[nodiscard]] constexpr std::uint32_t be24(std::string_view m, std::size_t at) {
    return (std::uint32_t{be16(m, at)} << 8) | bytes_detail::byte_at(m.data(), at + 2);
}
[[nodiscard]] constexpr std::uint32_t be32(std::string_view m, std::size_t at) {
    return (std::uint32_t{be16(m, at)} << 16) | be16(m, at + 2);
}
[[nodiscard]] constexpr std::uint32_t be32(std::span<const std::uint8_t> m, std::size_t at) {
    return (std::uint32_t{be16(m, at)} << 16) | be16(m, at + 2);
}

inline void put_be16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}
inline void put_be32(std::string& out, std::uint32_t v) {
    put_be16(out, static_cast<std::uint16_t>(v >> 16));
    put_be16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}
