// libFuzzer target over the QR picture path: picture bytes of any kind through the decoders, and raw
// grey pixels straight into the QR reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/qr.h"

// Undefined behaviour ends the run like a memory fault does, except where ubsan.supp says otherwise.
extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:suppressions=" KELPA_FUZZ_UBSAN_SUPPRESSIONS;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Decoding failures are logged; a log folder that does not exist keeps the disk out of the loop.
    ::setenv("ProgramData", "/nonexistent/kelpa-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // No picture format begins with a zero byte, so that byte selects the raw grey form:
    // 0, width (16-bit little-endian), then the rows.
    if (size >= 4 && data[0] == 0) {
        const std::uint32_t width = (data[1] | data[2] << 8) % 2048 + 1;
        QrPicture picture;
        picture.width = width;
        picture.height = static_cast<std::uint32_t>((size - 3) / width);
        picture.channels = 1;
        picture.pixels.assign(data + 3, data + 3 + static_cast<std::size_t>(width) * picture.height);
        (void)qr_scan_image(picture, false);
        return 0;
    }
    (void)qr_decode_bytes(bytes, false);
    return 0;
}
