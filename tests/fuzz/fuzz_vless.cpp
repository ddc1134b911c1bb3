// Fuzz target: what a node sends back on a VLESS connection, the response header and, on a UDP
// request, the length-framed datagrams after it. The first byte sets how the bytes arrive (the
// size of each read), the next two the longest datagram accepted; the rest is the node's stream.
// Beyond staying within the input: the header taken in pieces is the header taken whole, and the
// frames found are the same however the stream is cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace {

using kcore::WireStatus;

struct Outcome {
    WireStatus header = WireStatus::NeedMore;
    std::size_t header_size = 0;
    std::vector<std::size_t> frames;  // lengths of the whole frames, in order
    WireStatus end = WireStatus::NeedMore;
};

// Feeds `stream` in reads of `chunk` bytes, as the outbound's readers do.
Outcome read_all(std::string_view stream, std::size_t chunk, std::size_t max_length) {
    Outcome o;
    kcore::VlessResponseHeader header;
    std::string pending;  // bytes after the header not yet framed
    for (std::size_t at = 0; at < stream.size() && o.end == WireStatus::NeedMore; at += chunk) {
        const std::string_view piece = stream.substr(at, chunk);
        std::size_t used = 0;
        if (header.status() == WireStatus::NeedMore) {
            used = header.take(piece);
            if (used > piece.size() || (header.status() == WireStatus::NeedMore && used != piece.size())) {
                std::abort();
            }
            o.header_size += used;
            o.header = header.status();
            if (o.header == WireStatus::Close) {
                return o;
            }
        } else if (header.take(piece) != 0) {
            std::abort();  // a finished header takes nothing more
        }
        if (o.header != WireStatus::Ready) {
            continue;
        }
        pending.append(piece.substr(used));
        for (;;) {
            const auto f = kcore::parse_length_frame(pending, max_length);
            if (f.status == WireStatus::Close) {
                if (f.length <= max_length || pending.size() < 2) {
                    std::abort();
                }
                o.end = WireStatus::Close;
                break;
            }
            if (f.status != WireStatus::Ready) {
                if (pending.size() >= 2 && pending.size() >= 2 + f.length) {
                    std::abort();
                }
                break;
            }
            if (f.length > max_length || 2 + f.length > pending.size()) {
                std::abort();
            }
            o.frames.push_back(f.length);
            pending.erase(0, 2 + f.length);
        }
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    const std::size_t max_length = (static_cast<std::size_t>(data[1]) << 8) | data[2];
    const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

    const Outcome whole = read_all(stream, std::max<std::size_t>(1, stream.size()), max_length);
    const Outcome pieces = read_all(stream, chunk, max_length);
    if (whole.header != pieces.header || whole.header_size != pieces.header_size ||
        whole.frames != pieces.frames || whole.end != pieces.end) {
        std::abort();
    }
    if (whole.header == WireStatus::Ready &&
        (stream[0] != 0 || whole.header_size != 2u + static_cast<std::uint8_t>(stream[1]))) {
        std::abort();
    }
    if (whole.header == WireStatus::Close && (stream[0] == 0 || whole.header_size != 1)) {
        std::abort();
    }
    return 0;
}
