// Fuzz target: QR pictures as the clipboard and the file dialog hand them over. Picture bytes of any
// kind go through the decoders; an input that begins with a zero byte (no picture format does) is
// raw grey pixels for the QR reader: 0, the width (16-bit little-endian), then the rows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/qr.h"

#ifdef KELPA_FUZZ_UBSAN_SUPPRESSIONS
// libFuzzer build: undefined behaviour ends the run like a memory fault, except where ubsan.supp
// says otherwise.
extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:suppressions=" KELPA_FUZZ_UBSAN_SUPPRESSIONS;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Decoding failures are logged; a log folder that does not exist keeps the disk out of the loop.
    static const bool quiet_log = [] { return ::setenv("ProgramData", "/nonexistent/kelpa-fuzz", 1) == 0; }();
    (void)quiet_log;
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
    (void)qr_decode_bytes(std::string_view(reinterpret_cast<const char*>(data), size), false);
    return 0;
}
