#include "setup/payload.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

// Input is handed to the decoder in slices of this size, as a buffered reader over the member would.
constexpr std::size_t kReadBuffer = 32768;
// The trailer's size field is only a hint for reserving memory; a damaged one must not make us
// reserve gigabytes before the length check rejects it.
constexpr std::uint32_t kReserveLimit = 256u << 20;

struct InflateEnd {
    void operator()(z_stream* s) const { inflateEnd(s); }
};

std::uint32_t trailer_size_hint(std::string_view member) {
    if (member.size() < 18) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(member.data() + member.size() - 4);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Result<std::string> gunzip_member(std::string_view member) {
    z_stream stream{};
    // 16 + 15: a gzip wrapper only, with the largest window; zlib then checks CRC-32 and ISIZE.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return fail("gzip decoder could not start");
    }
    std::unique_ptr<z_stream, InflateEnd> owner(&stream);

    std::string out;
    out.reserve(std::min(trailer_size_hint(member), kReserveLimit));
    char chunk[65536];
    std::size_t offset = 0;
    while (true) {
        if (stream.avail_in == 0 && offset < member.size()) {
            const std::size_t n = std::min(kReadBuffer, member.size() - offset);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + offset));
            stream.avail_in = static_cast<uInt>(n);
            offset += n;
        }
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (rc == Z_STREAM_END) {
            return out;
        }
        if (rc == Z_BUF_ERROR) {
            // Every output call gets a fresh buffer, so no progress means the input ran out before
            // the member's trailer.
            return fail("unexpected end of gzip data");
        }
        if (rc == Z_MEM_ERROR) {
            return fail("out of memory while decoding");
        }
        if (rc != Z_OK) {
            return fail(stream.msg != nullptr ? std::string(stream.msg) : std::string("invalid gzip data"));
        }
    }
}

Result<std::string> unpack_payload_entry(const PayloadEntry& entry) {
    const std::string context = "无法解开 " + std::string(entry.file_name);
    auto bytes = gunzip_member(entry.member);
    if (!bytes) {
        return fail(std::move(bytes.error()).context("安装包内容损坏").context(context));
    }
    if (bytes->empty()) {
        return fail(Error("安装包内容损坏").context(context));
    }
    return bytes;
}
