#include "ui/import_dialog.h"

#include "base/text.h"
#include "base/texts.h"

std::optional<std::string> accepted_subscription_address(std::u16string_view field) {
    const std::string text = trimmed(utf16_to_utf8(field.substr(0, kImportFieldUnits - 1)));
    // The scheme is compared exactly: "HTTPS://" is refused, as the subscription fetch would.
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
        return std::nullopt;
    }
    return text;
}

std::string invalid_address_text() {
    return localized("请输入有效的 HTTP 或 HTTPS 订阅链接", "Enter a valid HTTP or HTTPS subscription URL");
}

std::string no_clipboard_image_text() {
    return localized("剪贴板里没有二维码图片。", "No QR image in the clipboard.");
}

std::u16string image_file_filter() {
    std::u16string filter = utf8_to_utf16(localized("图片", "Images"));
    filter += u'\0';
    filter += u"*.png;*.jpg;*.jpeg;*.bmp;*.gif;*.webp";
    filter += u'\0';
    filter += u'\0';
    return filter;
}
