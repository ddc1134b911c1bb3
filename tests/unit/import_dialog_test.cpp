#include <gtest/gtest.h>

#include <string>

#include "base/texts.h"
#include "ui/import_dialog.h"

TEST(ImportDialog, AddressAcceptance) {
    struct Case {
        const char* name;
        std::u16string field;
        std::optional<std::string> want;
    } cases[] = {
        {"plain https", u"https://sub.example/s/abc", "https://sub.example/s/abc"},
        {"plain http", u"http://127.0.0.1:8080/s", "http://127.0.0.1:8080/s"},
        {"U+3000 padding", u"\u3000 https://sub.example/s\u3000\t", "https://sub.example/s"},
        {"line breaks around", u"\r\nhttp://a.example/x\n", "http://a.example/x"},
        {"capital scheme", u"HTTPS://sub.example/s", std::nullopt},
        {"mixed-case scheme", u"Http://sub.example/s", std::nullopt},
        {"other scheme", u"ftp://sub.example/s", std::nullopt},
        {"no scheme", u"sub.example/s", std::nullopt},
        {"empty", u"", std::nullopt},
        {"only blanks", u" \u3000\u00a0", std::nullopt},
        // The check is on the scheme alone; the download reports what is wrong with the rest.
        {"a bare https://", u"https://", "https://"},
        {"lone high surrogate", u"https://a.example/\xD83D", "https://a.example/\xEF\xBF\xBD"},
        {"lone low surrogate inside", u"https://a.example/\xDE00x", "https://a.example/\xEF\xBF\xBDx"},
        {"a pair stays a pair", u"https://a.example/\xD83D\xDE00", "https://a.example/\xF0\x9F\x98\x80"},
        {"scheme after a lone surrogate", u"\xD83Dhttps://a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_subscription_address(c.field), c.want) << c.name;
    }
}

TEST(ImportDialog, OnlyTheFirst2047UnitsCount) {
    const std::u16string head = u"https://sub.example/";
    std::u16string field = head + std::u16string(3000 - head.size(), u'a');
    auto got = accepted_subscription_address(field);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 2047u);
    // A pair cut in half by the limit leaves a lone surrogate, which becomes U+FFFD.
    field = head + std::u16string(2047 - head.size() - 1, u'a') + u"\xD83D\xDE00";
    got = accepted_subscription_address(field);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->substr(got->size() - 3), "\xEF\xBF\xBD");
}

#ifdef KELPA_TEST_HOOKS
TEST(ImportDialog, TextsAndTheFileFilter) {
    const std::u16string pattern = u"*.png;*.jpg;*.jpeg;*.bmp;*.gif;*.webp";
    {
        ScopedUiLanguage zh(0x0804);
        EXPECT_EQ(image_file_filter(),
                  u"图片" + std::u16string(1, u'\0') + pattern + std::u16string(2, u'\0'));
        EXPECT_EQ(invalid_address_text(), "请输入有效的 HTTP 或 HTTPS 订阅链接");
        EXPECT_EQ(no_clipboard_image_text(), "剪贴板里没有二维码图片。");
    }
    ScopedUiLanguage en(0x0409);
    const std::u16string filter = image_file_filter();
    EXPECT_EQ(filter, u"Images" + std::u16string(1, u'\0') + pattern + std::u16string(2, u'\0'));
    EXPECT_EQ(invalid_address_text(), "Enter a valid HTTP or HTTPS subscription URL");
    EXPECT_EQ(no_clipboard_image_text(), "No QR image in the clipboard.");
}
#endif
