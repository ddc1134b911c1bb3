/* Checks of the mingw iconv; runs under Wine or Windows. Build:
 *   x86_64-w64-mingw32-gcc-posix -static -std=c11 iconv_test.c iconv.c -o iconv_test.exe */
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "iconv.h"

static int failures, checks;

/* One iconv call over all of in with room bytes of output; compares the result, errno, the
 * output and how far both pointers and counters moved. */
static void check(const char* to,
                  const char* from,
                  const char* in,
                  size_t n,
                  size_t room,
                  int want_err,
                  const char* want,
                  size_t want_n,
                  size_t want_used,
                  int line) {
    char buf[64], *ip = (char*)in, *op = buf;
    size_t il = n, ol = room, r, out_n, used;
    int err;
    iconv_t cd = iconv_open(to, from);

    checks++;
    if (cd == (iconv_t)-1) {
        printf("line %d: iconv_open(%s, %s) failed\n", line, to, from);
        failures++;
        return;
    }
    errno = 0;
    r = iconv(cd, &ip, &il, &op, &ol);
    err = r == (size_t)-1 ? errno : 0;
    out_n = (size_t)(op - buf);
    used = (size_t)(ip - in);
    if (err != want_err || out_n != want_n || memcmp(buf, want, out_n) != 0 || used != want_used ||
        il != n - used || ol != room - out_n) {
        printf("line %d: %s<-%s errno %d (want %d), wrote %zu (want %zu), read %zu (want %zu):", line, to,
               from, err, want_err, out_n, want_n, used, want_used);
        for (size_t i = 0; i < out_n; i++)
            printf(" %02x", (unsigned char)buf[i]);
        printf("\n");
        failures++;
    }
    iconv_close(cd);
}

#define OK(to, from, in, out) \
    check(to, from, in, sizeof in - 1, 64, 0, out, sizeof out - 1, sizeof in - 1, __LINE__)
#define FAILS(to, from, in, room, e, out, used) \
    check(to, from, in, sizeof in - 1, room, e, out, sizeof out - 1, used, __LINE__)

int main(void) {
    /* The conversions zbar opens, by the names it uses. */
    OK("ISO8859-1", "UTF-8", "caf\xC3\xA9", "caf\xE9");
    OK("UTF-8", "ISO8859-1", "caf\xE9\xFF", "caf\xC3\xA9\xC3\xBF");
    OK("UTF-8", "UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80");
    OK("UTF-8", "SJIS", "a\x82\xA0", "a\xE3\x81\x82");
    OK("UTF-8", "BIG-5", "\xA4\xA4", "\xE4\xB8\xAD");
    OK("UTF-8", "ISO8859-2", "\xB1", "\xC4\x85");
    OK("UTF-8", "CP437", "\x82", "\xC3\xA9");
    /* Other names and both directions through the code page tables. */
    OK("utf-8", "latin1", "\xE9", "\xC3\xA9");
    OK("SHIFT_JIS", "UTF-8", "\xE3\x81\x82", "\x82\xA0");
    OK("UTF-8", "Big5", "\xA4\xA4", "\xE4\xB8\xAD");
    OK("UTF-8", "GB2312", "\xD6\xD0", "\xE4\xB8\xAD");
    OK("UTF-8", "GBK", "\xD6\xD0", "\xE4\xB8\xAD");
    OK("UTF-8", "EUC-KR", "\xB0\xA1", "\xEA\xB0\x80");
    OK("UTF-8", "EUC-JP", "\xA4\xA2\x8E\xB1\x8F\xB0\xA1", "\xE3\x81\x82\xEF\xBD\xB1\xE4\xB8\x82");
    OK("EUC-JP", "UTF-8", "\xE3\x81\x82\xEF\xBD\xB1\xE4\xB8\x82", "\xA4\xA2\x8E\xB1\x8F\xB0\xA1");
    OK("UTF-8", "ASCII", "ok", "ok");
    OK("UTF-16", "UTF-8", "A\xF0\x9F\x98\x80",
       "\xFF\xFE"
       "A\0"
       "\x3D\xD8\x00\xDE");
    OK("UTF-8", "UTF-16", "\xFE\xFF\0A", "A");
    OK("UTF-8", "UTF-16",
       "\xFF\xFE"
       "A\0",
       "A");
    OK("UTF-8", "UTF-16", "\0A", "A");
    OK("UTF-8", "UTF-16LE", "A\0\x3D\xD8\x00\xDE", "A\xF0\x9F\x98\x80");
    OK("UTF-16BE", "UTF-8", "A", "\0A");
    /* Wine 8 has no GB18030 table; Windows does. */
    if (IsValidCodePage(54936)) {
        OK("UTF-8", "GB18030", "\x81\x30\x81\x30\x94\x39\xFC\x36\xA2\xE3",
           "\xC2\x80\xF0\x9F\x98\x80\xE2\x82\xAC");
        OK("GB18030", "UTF-8", "\xF0\x9F\x98\x80\xE4\xB8\xAD", "\x94\x39\xFC\x36\xD6\xD0");
        FAILS("UTF-8", "GB18030", "\x81\x30\x81", 64, EINVAL, "", 0);
    }

    /* Malformed or unrepresentable input stops right before the offending character. */
    FAILS("ISO8859-1", "UTF-8",
          "a\xE2\x82\xAC"
          "b",
          64, EILSEQ, "a", 1);
    FAILS("ASCII", "UTF-8", "a\xC3\xA9", 64, EILSEQ, "a", 1);
    FAILS("UTF-8", "UTF-8", "a\xC0\x80", 64, EILSEQ, "a", 1);       /* overlong */
    FAILS("UTF-8", "UTF-8", "\xE0\x80\x80", 64, EILSEQ, "", 0);     /* overlong */
    FAILS("UTF-8", "UTF-8", "\xED\xA0\x80", 64, EILSEQ, "", 0);     /* surrogate */
    FAILS("UTF-8", "UTF-8", "\xF4\x90\x80\x80", 64, EILSEQ, "", 0); /* above U+10FFFF */
    FAILS("UTF-8", "UTF-8", "a\xE3\x28", 64, EILSEQ, "a", 1);
    FAILS("UTF-8", "SJIS", "\x82\x20", 64, EILSEQ, "", 0);
    FAILS("UTF-8", "ASCII", "\x80", 64, EILSEQ, "", 0);
    FAILS("UTF-8", "UTF-16LE", "\x00\xDC", 64, EILSEQ, "", 0);
    /* A character cut off at the end is left for the next call. */
    FAILS("UTF-8", "UTF-8", "a\xE3\x81", 64, EINVAL, "a", 1);
    FAILS("UTF-8", "SJIS", "a\x82", 64, EINVAL, "a", 1);
    FAILS("UTF-8", "UTF-16LE", "\x3D\xD8", 64, EINVAL, "", 0);
    /* A character whose output does not fit is not written in part. */
    FAILS("UTF-8", "ISO8859-1", "a\xE9", 2, E2BIG, "a", 1);
    FAILS("UTF-16", "UTF-8", "A", 3, E2BIG, "", 0);

    {
        const char* bad[] = {"KLINGON", "UTF-8//TRANSLIT", "ISO8859-14", "CP99999", "", "CP50220"};
        for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
            iconv_t cd;
            checks++;
            errno = 0;
            cd = iconv_open("UTF-8", bad[i]);
            if (cd != (iconv_t)-1 || errno != EINVAL) {
                printf("iconv_open(UTF-8, \"%s\") should fail with EINVAL\n", bad[i]);
                failures++;
            }
        }
    }

    { /* A character split over two calls comes out whole; the reset call flushes nothing. */
        iconv_t cd = iconv_open("ISO8859-1", "UTF-8");
        char in[] = "\xC3\xA9", out[4], *ip = in, *op = out;
        size_t il = 1, ol = sizeof out, r1, r2, r3;
        int e1;
        checks++;
        r1 = iconv(cd, &ip, &il, &op, &ol);
        e1 = errno;
        il += 1;
        r2 = iconv(cd, &ip, &il, &op, &ol);
        r3 = iconv(cd, NULL, NULL, &op, &ol);
        if (r1 != (size_t)-1 || e1 != EINVAL || r2 != 0 || r3 != 0 || op - out != 1 || out[0] != '\xE9') {
            printf("split input was not joined\n");
            failures++;
        }
        iconv_close(cd);
    }

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures != 0;
}
