#pragma once
// The import dialog's decisions that need no window system; the window itself is import_dialog_win.h.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The address field is read into 2048 UTF-16 units, so at most 2047 characters count.
inline constexpr std::size_t kImportFieldUnits = 2048;
// The file dialog's path buffer, in UTF-16 units.
inline constexpr std::size_t kImportFileUnits = 1024;

// The address to import from the field's text: the first 2047 units, in UTF-8 (an unpaired surrogate
// becomes U+FFFD), trimmed of Unicode white space; nothing unless it begins with "http://" or
// "https://" exactly, in lower case.
[[nodiscard]] std::optional<std::string> accepted_subscription_address(std::u16string_view field);

// "请输入有效的 HTTP 或 HTTPS 订阅链接" / "Enter a valid HTTP or HTTPS subscription URL".
[[nodiscard]] std::string invalid_address_text();
// "剪贴板里没有二维码图片。" / "No QR image in the clipboard."
[[nodiscard]] std::string no_clipboard_image_text();
// The "Open" dialog's filter: display name and pattern, each NUL-terminated, then one more NUL.
[[nodiscard]] std::u16string image_file_filter();
