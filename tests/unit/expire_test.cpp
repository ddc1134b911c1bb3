#include <gtest/gtest.h>

#include "net/expire.h"

TEST(Expire, DateAndShownText) {
    struct Case {
        const char* in;
        std::optional<ExpireDate> date;
        const char* shown;
    } cases[] = {
        {"2025-03-07", ExpireDate{2025, 3, 7}, "2025-03-07"},
        {"  2025-03-07T00:00:00Z\t", ExpireDate{2025, 3, 7}, "2025-03-07"},
        {"\xE3\x80\x80"
         "2025-03-07\xE3\x80\x80",
         ExpireDate{2025, 3, 7}, "2025-03-07"},
        // Shorter than the full form: read whole.
        {"2025-3-7", ExpireDate{2025, 3, 7}, "2025-03-07"},
        {" 99-1-1 ", ExpireDate{99, 1, 1}, "0099-01-01"},
        {"+2025-+3-7", ExpireDate{2025, 3, 7}, "2025-03-07"},
        {"+2025-+3-+07", std::nullopt, "+2025-+3-+"},
        {"2025-02-31", ExpireDate{2025, 2, 31}, "2025-02-31"},
        {"12025-1-11", ExpireDate{12025, 1, 11}, "12025-01-11"},
        {"2025-03-0799", ExpireDate{2025, 3, 7}, "2025-03-07"},  // only the first ten bytes count
        {"2025-3-7-extra", ExpireDate{2025, 3, 7}, "2025-03-07"},
        // The third piece of the first ten bytes holds a blank.
        {"2025-3-7 12:00", std::nullopt, "2025-3-7 1"},
        {"2025/03/07", std::nullopt, "2025/03/07"},
        {"2025-13-01", std::nullopt, "2025-13-01"},
        {"2025-00-10", std::nullopt, "2025-00-10"},
        {"2025-01-32", std::nullopt, "2025-01-32"},
        {"2025-01-00", std::nullopt, "2025-01-00"},
        {"2025--01-1", std::nullopt, "2025--01-1"},
        {"++25-01-01", std::nullopt, "++25-01-01"},
        {"2025-1", std::nullopt, "2025-1"},
        {"9999999999-1-1", std::nullopt, "9999999999"},  // ten digits do not split into three pieces
        {"2147483648-1", std::nullopt, "2147483648"},
        {"soon", std::nullopt, "soon"},
        {"   ", std::nullopt, ""},
        {"", std::nullopt, ""},
        // The tenth and eleventh bytes fall inside one character: no date, ten characters shown.
        {"2025-03-0\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", std::nullopt, "2025-03-0\xE4\xB8\xAD"},
        {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD\xE4\xB8\x83\xE5\x85\xAB"
         "\xE4\xB9\x9D\xE5\x8D\x81\xE5\xA4\x9A",
         std::nullopt,
         "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD\xE4\xB8\x83\xE5\x85\xAB"
         "\xE4\xB9\x9D\xE5\x8D\x81"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_expire_date(c.in), c.date) << c.in;
        EXPECT_EQ(expire_text(c.in), c.shown) << c.in;
    }
}

TEST(Expire, ClassBoundaries) {
    struct Case {
        const char* in;
        int year, month, day;  // today
        int cls;
    } cases[] = {
        {"2025-03-07", 2025, 3, 7, 2},  // today
        {"2025-03-10", 2025, 3, 7, 2},  // three days ahead
        {"2025-03-11", 2025, 3, 7, 1},  // four
        {"2025-03-21", 2025, 3, 7, 1},  // fourteen
        {"2025-03-22", 2025, 3, 7, 0},  // fifteen
        {"2025-03-06", 2025, 3, 7, 3},  // yesterday
        {"2025-3-7", 2025, 3, 8, 3},    // the short form still warns once it is past
        {"2025-02-31", 2025, 3, 3, 2},  // runs on to the third of March
        {"2025-02-31", 2025, 3, 4, 3},
        {"2024-12-31", 2025, 1, 1, 3},   // across a year
        {"2024-02-29", 2024, 2, 16, 1},  // a leap day
        {"2147483647-12-31", 2025, 3, 7, 0},
        {"0-1-1", 2025, 3, 7, 3},
        {"2025/03/06", 2025, 3, 7, 0},  // no date
        {"", 2025, 3, 7, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expire_class(c.in, c.year, c.month, c.day), c.cls)
            << c.in << " on " << c.year << "-" << c.month << "-" << c.day;
    }
}
