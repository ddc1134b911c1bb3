#include "base/adapters.h"

std::optional<std::vector<std::uint8_t>> query_adapter_list(const AdapterListCall& call) {
    constexpr int kReads = 4;
    std::vector<std::uint8_t> buffer;
    std::uint32_t size = 0;
    std::uint32_t rc = call(nullptr, &size);
    for (int read = 0; read < kReads && rc == kBufferOverflow && size > 0; ++read) {
        buffer.assign(size, 0);
        rc = call(buffer.data(), &size);
    }
    if (rc == kNoData) {
        return std::vector<std::uint8_t>{};
    }
    if (rc != 0) {
        return std::nullopt;
    }
    return buffer;
}
