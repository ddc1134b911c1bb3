/*
 * Checks the user-visible texts in Chinese and English, and that the language is looked up anew
 * for each text. ScopedUiLanguage overrides the interface language while it is in scope, and the
 * tests build or compare texts under it. The tests are compiled only with KELPA_TEST_HOOKS;
 * without it the file adds none.
 */
#include <gtest/gtest.h>

#include "base/texts.h"

#ifdef KELPA_TEST_HOOKS

namespace {
// Windows language ids: the low ten bits name the language, the bits above them the region.
constexpr std::uint16_t kSimplifiedChinese = 0x0804;
constexpr std::uint16_t kEnglishUs = 0x0409;
}  // namespace

// Every id whose language part is 0x04 counts as Chinese, whatever the region, and so does the
// bare 0x0004. 0x0444 shows that the whole part is compared: it ends in the digit 4, but its
// language part is 0x44.
TEST(Texts, LanguageIds) {
    struct Case {
        std::uint16_t id;
        bool chinese;
    } cases[] = {
        {0x0804, true},  {0x0404, true},  {0x0C04, true},  {0x1004, true},  {0x0004, true},
        {0x0409, false}, {0x0411, false}, {0x0412, false}, {0x0000, false}, {0x0444, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(language_is_chinese(c.id), c.chinese) << std::hex << c.id;
        ScopedUiLanguage lang(c.id);
        // The same answer must come from the function the texts use, here through the override.
        EXPECT_EQ(ui_is_chinese(), c.chinese) << std::hex << c.id;
    }
}

// Arguments are inserted as given, so a Chinese system message or duration stays Chinese inside
// the English sentence. The counts have no thousands separator and no plural form.
TEST(Texts, EveryTextInBothLanguages) {
    struct Case {
        // A function and not a finished string, because the text has to be made while the language
        // override is active. The lambdas capture nothing and so convert to a plain function
        // pointer.
        std::string (*make)();
        const char* chinese;
        const char* english;
    } cases[] = {
        {[] { return about_text(); }, "Kelpa TUN\n版本 5.0.1\n\n纯 TUN。独立客户端，与 Xray 无隶属关系。",
         "Kelpa TUN\nVersion 5.0.1\n\nPure TUN client. Not affiliated with Xray."},
        {[] { return version_text(); }, "版本 5.0.1", "Version 5.0.1"},
        {[] { return update_ready_text("5.1.0"); }, "已下载版本 5.1.0。即将退出并安装更新。",
         "Downloaded 5.1.0. Kelpa will exit and install the update."},
        {[] { return up_to_date_text("5.0.1"); }, "当前已是最新版本（5.0.1）。",
         "You are on the latest version (5.0.1)."},
        {[] { return remote_read_error_text("拒绝访问 (os error 5)"); },
         "读取远程连接失败：拒绝访问 (os error 5)", "Could not read remote sessions: 拒绝访问 (os error 5)"},
        {[] { return custom_rules_text(0); }, "自定义分流（0 条）", "Custom rules (0)"},
        {[] { return custom_rules_text(12345); }, "自定义分流（12345 条）", "Custom rules (12345)"},
        {[] { return remote_recorded_text(1); }, "已记录 1 个远程地址，下次连接时排除。断开后失效。",
         "Recorded 1 remote peer(s) for the next connect. Cleared when you disconnect."},
        {[] { return clock_ahead_text("3 分钟"); },
         "本机时间快了约 3 分钟，请到「设置 → 时间和语言 → 日期和时间」校正后再试。",
         "System time is about 3 分钟 ahead. Fix date & time in Windows Settings and try again."},
        {[] { return busy_word(BusyWord::Connecting); }, "连接中", "Connecting"},
        {[] { return busy_word(BusyWord::Disconnecting); }, "正在断开", "Disconnecting"},
        {[] { return busy_word(BusyWord::Importing); }, "正在导入", "Importing"},
        {[] { return busy_word(BusyWord::Testing); }, "正在测速", "Testing"},
        {[] { return localized("超时", "Timeout"); }, "超时", "Timeout"},
    };
    for (const auto& c : cases) {
        {
            ScopedUiLanguage lang(kSimplifiedChinese);
            EXPECT_EQ(c.make(), c.chinese);
        }
        {
            ScopedUiLanguage lang(kEnglishUs);
            EXPECT_EQ(c.make(), c.english);
        }
    }
}

// A text is recognised only if it equals a busy word of the language in force, byte for byte. A
// trailing blank or a small first letter is enough to miss, and so is the same word in the other
// language.
TEST(Texts, BusyWordsOfTheCurrentLanguageOnly) {
    struct Case {
        const char* text;
        bool busy_in_chinese;
        bool busy_in_english;
    } cases[] = {
        {"连接中", true, false},      {"正在断开", true, false},   {"正在导入", true, false},
        {"正在测速", true, false},    {"Connecting", false, true}, {"Disconnecting", false, true},
        {"Importing", false, true},   {"Testing", false, true},    {"Connecting ", false, false},
        {"connecting", false, false}, {"已连接", false, false},    {"", false, false},
    };
    for (const auto& c : cases) {
        {
            ScopedUiLanguage lang(kSimplifiedChinese);
            EXPECT_EQ(is_busy_status_text(c.text), c.busy_in_chinese) << c.text;
        }
        {
            ScopedUiLanguage lang(0x0411);  // Japanese counts as not Chinese
            EXPECT_EQ(is_busy_status_text(c.text), c.busy_in_english) << c.text;
        }
    }
}

// A status text already shown is not recognised after the language changes, because the comparison
// uses the words of the new language. Nothing may cache the language for this to hold.
TEST(Texts, LanguageIsAskedAtEveryText) {
    ScopedUiLanguage english(kEnglishUs);
    const std::string shown = busy_word(BusyWord::Testing);
    EXPECT_TRUE(is_busy_status_text(shown));
    {
        ScopedUiLanguage chinese(kSimplifiedChinese);
        EXPECT_FALSE(is_busy_status_text(shown));
        EXPECT_EQ(version_text(), "版本 5.0.1");
    }
    // The override nests: leaving the inner one gives the outer language back.
    EXPECT_TRUE(is_busy_status_text(shown));
}

#endif
