#pragma once
// Small services of the Windows desktop for the window and its dialogs: text to the clipboard, a QR
// picture from the clipboard, the machine's first hardware address and a web page in a browser. Each
// reports failure only by its result (false, none or an empty text); the callers show the messages.
//
// The decisions (the packed-DIB to BMP conversion, the order of clipboard formats, the adapter choice,
// the browser candidates) are portable and live in desktop.cpp; desktop_win.cpp holds the Win32 calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Clipboard blocks and copied picture files count only from 1 byte up to this size.
inline constexpr std::uint64_t kClipboardMaxBytes = 8'388'608;
// A clipboard bitmap is read only up to this many pixels.
inline constexpr std::uint64_t kClipboardMaxBitmapPixels = 2'097'152;

// Standard clipboard format numbers, so the portable side can name them.
inline constexpr std::uint32_t kCfBitmap = 2;
inline constexpr std::uint32_t kCfDib = 8;
inline constexpr std::uint32_t kCfHdrop = 15;
inline constexpr std::uint32_t kCfDibV5 = 17;

// --- Windows desktop calls (desk_win.cpp) ---
#ifdef _WIN32
[[nodiscard]] bool set_clipboard_text(std::string_view text);
// Picture bytes from the clipboard, first found in the order: registered "PNG", "image/png", CF_DIB,
// CF_DIBV5 (both as BMP files), CF_BITMAP (as a BMP file), the first copied file when it is a picture.
// The bytes are not examined: the picture decoders decide whether they hold a picture.
[[nodiscard]] std::optional<std::string> clipboard_image_bytes();
// The data of one clipboard format (the clipboard must be open), when it holds 1 byte to 8 MiB.
[[nodiscard]] std::optional<std::string> read_clipboard_bytes(std::uint32_t format);
// CF_DIB or CF_DIBV5 as BMP file bytes (the clipboard must be open).
[[nodiscard]] std::optional<std::string> clipboard_dib_as_bmp(std::uint32_t format);
// "0a:1b:2c:3d:4e:5f" of the first adapter that is up, not loopback and has a hardware address.
[[nodiscard]] std::string first_mac_address();
// Chrome, then Edge, then the shell's handler for the address.
[[nodiscard]] bool open_url_in_browser(std::string_view address);
#endif

// --- Portable decisions (desk.cpp) ---

// A packed DIB (header, colour table, masks, bits) with a 14-byte BMP file header in front, whose
// pixel offset counts the colour table and the masks the DIB header implies; none for a DIB that is
// shorter than 40 bytes or whose header size is below 40 or beyond its end.
[[nodiscard]] std::optional<std::string> dib_to_bmp_file(std::string_view dib);

// Two lower-case hexadecimal digits per byte, joined with ":".
[[nodiscard]] std::string mac_bytes_hex(std::span<const std::uint8_t> bytes);

struct AdapterFacts {
    bool up = false;  // OperStatus is IfOperStatusUp
    std::uint32_t if_type = 0;
    std::vector<std::uint8_t> physical;
};
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
// The hardware address text of the first adapter, in the system's order, that is up, is not a
// software loopback and has at least 6 address bytes of which the first (at most 8) are not all zero;
// empty when none is.
[[nodiscard]] std::string mac_text_of_adapters(const std::vector<AdapterFacts>& adapters);

// True when the name, ASCII letters lower-cased, ends in .png, .jpg, .jpeg, .bmp, .gif or .webp.
[[nodiscard]] bool has_picture_file_extension(std::string_view name);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using IsFile = std::function<bool(const std::string& path)>;
// Keeps the path when its lower-cased text is not yet seen and it names an existing file.
void add_browser_candidate(std::vector<std::string>& candidates,
                           std::vector<std::string>& seen,
                           const std::string& path,
                           const IsFile& is_file);
// Chrome under each program folder, then Edge under each, without repeats; the folders come from
// ProgramW6432, ProgramFiles, ProgramFiles(x86) and LOCALAPPDATA, in this order, where set.
[[nodiscard]] std::vector<std::string> browser_candidates(const EnvLookup& env, const IsFile& is_file);

// What the picture search needs from the clipboard; desk_win.cpp gives the real one, tests a fake.
class ClipboardSource {
public:
    virtual ~ClipboardSource() = default;
    [[nodiscard]] virtual bool open() = 0;
    virtual void close() = 0;
    // A registered format's number, 0 when it cannot be registered.
    [[nodiscard]] virtual std::uint32_t register_format(std::string_view name) = 0;
    [[nodiscard]] virtual bool available(std::uint32_t format) = 0;
    // read_clipboard_bytes: the format's data when it holds 1 byte to 8 MiB.
    [[nodiscard]] virtual std::optional<std::string> read(std::uint32_t format) = 0;
    // The size of the CF_BITMAP bitmap.
    [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> bitmap_size() = 0;
    // The CF_BITMAP pixels as a packed top-down 32-bit DIB of the given size: header, then bits.
    [[nodiscard]] virtual std::optional<std::string> bitmap_dib(std::int32_t width, std::int32_t height) = 0;
    // The first name of the CF_HDROP list.
    [[nodiscard]] virtual std::optional<std::string> first_dropped_file() = 0;
    [[nodiscard]] virtual std::optional<std::uint64_t> file_size(const std::string& path) = 0;
    [[nodiscard]] virtual std::optional<std::string> read_file(const std::string& path) = 0;
};
// The search behind clipboard_image_bytes: opens the clipboard, tries the formats in order, closes it.
[[nodiscard]] std::optional<std::string> find_clipboard_image(ClipboardSource& clipboard);
