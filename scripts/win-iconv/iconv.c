/* iconv over the Windows code page tables, enough for zbar's QR text decoding.
 *
 * Conversion goes one character at a time through a Unicode code point. The UTF forms, ASCII and
 * Latin-1 are done here because they are exact and need no table; everything else goes through
 * MultiByteToWideChar/WideCharToMultiByte. Working per character is what lets us report EILSEQ,
 * EINVAL and E2BIG at the exact input position, which the whole-buffer Windows calls cannot. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "iconv.h"

enum kind { K_UTF8, K_UTF16, K_UTF16LE, K_UTF16BE, K_ASCII, K_LATIN1, K_EUCJP, K_CP };

struct side {
    enum kind kind;
    UINT cp;
    UINT max_char; /* bytes per character in the code page, from GetCPInfo */
};

struct conv {
    struct side from, to;
    int in_endian;  /* "UTF-16" input: 0 until the first unit is read, then 'L' or 'B' */
    int bom_needed; /* "UTF-16" output: a byte order mark still goes before the next character */
};

#define NO_CHAR 0xFFFFFFFFu /* a consumed byte order mark: nothing to write */

/* Windows has no EUC-JP table; 20932 is EUC-JP except that JIS X 0212 (EUC's 0x8F a b) is
 * stored as the two bytes a (b & 0x7F). */
#define CP_EUCJP_BASE 20932
#define CP_GB18030 54936

struct name_entry {
    const char* name; /* upper case, without '-' and '_' */
    enum kind kind;
    UINT cp;
};

static const struct name_entry names[] = {
    {"UTF8", K_UTF8, 0},
    {"UTF16", K_UTF16, 0},
    {"UTF16LE", K_UTF16LE, 0},
    {"UTF16BE", K_UTF16BE, 0},
    {"ASCII", K_ASCII, 0},
    {"USASCII", K_ASCII, 0},
    {"ANSIX3.41968", K_ASCII, 0},
    {"LATIN1", K_LATIN1, 0},
    {"L1", K_LATIN1, 0},
    {"SJIS", K_CP, 932},
    {"SHIFTJIS", K_CP, 932},
    {"MSKANJI", K_CP, 932},
    {"WINDOWS31J", K_CP, 932},
    {"BIG5", K_CP, 950},
    {"GB2312", K_CP, 936},
    {"EUCCN", K_CP, 936},
    {"GBK", K_CP, 936},
    {"GB18030", K_CP, CP_GB18030},
    {"EUCJP", K_EUCJP, CP_EUCJP_BASE},
    {"EUCKR", K_CP, 949},
    {"UHC", K_CP, 949},
};

/* ISO 8859 parts that Windows has tables for (part 1 is handled as K_LATIN1). */
static UINT iso8859_cp(unsigned part) {
    if (part >= 2 && part <= 9)
        return 28590 + part;
    if (part == 13)
        return 28603;
    if (part == 15)
        return 28605;
    return 0;
}

static int parse_uint(const char* s, unsigned* out) {
    unsigned v = 0;
    if (*s == '\0')
        return 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || v > 100000)
            return 0;
        v = v * 10 + (unsigned)(*s - '0');
    }
    *out = v;
    return 1;
}

static int lookup(const char* name, struct side* side) {
    char key[32];
    size_t n = 0;
    unsigned num;
    CPINFO info;

    for (; *name; name++) {
        char c = *name;
        if (c == '-' || c == '_')
            continue;
        if (n + 1 >= sizeof key)
            return 0;
        key[n++] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    key[n] = '\0';

    memset(side, 0, sizeof *side);
    side->kind = K_CP;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        if (strcmp(key, names[i].name) == 0) {
            side->kind = names[i].kind;
            side->cp = names[i].cp;
            break;
        }
    }
    if (side->cp == 0 && side->kind == K_CP) {
        if (strncmp(key, "ISO8859", 7) == 0 && parse_uint(key + 7, &num)) {
            if (num == 1)
                side->kind = K_LATIN1;
            else
                side->cp = iso8859_cp(num);
        } else if (strncmp(key, "CP", 2) == 0 && parse_uint(key + 2, &num)) {
            side->cp = num;
        } else if (strncmp(key, "WINDOWS", 7) == 0 && parse_uint(key + 7, &num)) {
            side->cp = num;
        }
    }
    if (side->kind != K_CP && side->kind != K_EUCJP)
        return 1;
    if (side->cp == 0 || !GetCPInfo(side->cp, &info))
        return 0;
    /* Stateful (ISO-2022) and UTF-7/UTF-8 code pages reject the strict flags used below. */
    if (info.MaxCharSize > 2 && side->cp != CP_GB18030)
        return 0;
    side->max_char = info.MaxCharSize;
    return 1;
}

iconv_t iconv_open(const char* tocode, const char* fromcode) {
    struct conv* cd;
    struct side to, from;

    if (!tocode || !fromcode || !lookup(tocode, &to) || !lookup(fromcode, &from)) {
        errno = EINVAL;
        return (iconv_t)-1;
    }
    cd = (struct conv*)calloc(1, sizeof *cd);
    if (!cd) {
        errno = ENOMEM;
        return (iconv_t)-1;
    }
    cd->from = from;
    cd->to = to;
    cd->bom_needed = to.kind == K_UTF16;
    return cd;
}

int iconv_close(iconv_t handle) {
    if (handle == NULL || handle == (iconv_t)-1) {
        errno = EBADF;
        return -1;
    }
    free(handle);
    return 0;
}

static int decode_utf8(const unsigned char* p, size_t n, unsigned* ch, size_t* len) {
    unsigned b = p[0], c, lo = 0x80, hi = 0xBF;
    size_t need;

    if (b < 0x80) {
        *ch = b;
        *len = 1;
        return 0;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        c = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0; /* overlong */
        else if (b == 0xED)
            hi = 0x9F; /* surrogates */
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        c = b & 0x07;
        if (b == 0xF0)
            lo = 0x90; /* overlong */
        else if (b == 0xF4)
            hi = 0x8F; /* above U+10FFFF */
    } else {
        return EILSEQ;
    }
    for (size_t i = 1; i < need; i++) {
        if (i >= n)
            return EINVAL; /* every byte so far fits: the rest may come in the next call */
        if (p[i] < lo || p[i] > hi)
            return EILSEQ;
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (p[i] & 0x3F);
    }
    *ch = c;
    *len = need;
    return 0;
}

static unsigned read16(const unsigned char* p, int big) {
    return big ? (unsigned)(p[0] << 8 | p[1]) : (unsigned)(p[1] << 8 | p[0]);
}

static int decode_utf16(struct conv* cd, const unsigned char* p, size_t n, unsigned* ch, size_t* len) {
    int big;
    unsigned u, v;

    if (n < 2)
        return EINVAL;
    if (cd->from.kind == K_UTF16 && cd->in_endian == 0) {
        if (p[0] == 0xFE && p[1] == 0xFF) {
            cd->in_endian = 'B';
            *ch = NO_CHAR;
            *len = 2;
            return 0;
        }
        if (p[0] == 0xFF && p[1] == 0xFE) {
            cd->in_endian = 'L';
            *ch = NO_CHAR;
            *len = 2;
            return 0;
        }
        cd->in_endian = 'B'; /* no mark: big-endian, as RFC 2781 says */
    }
    big = cd->from.kind == K_UTF16BE || (cd->from.kind == K_UTF16 && cd->in_endian == 'B');
    u = read16(p, big);
    if (u >= 0xDC00 && u <= 0xDFFF)
        return EILSEQ;
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (n < 4)
            return EINVAL;
        v = read16(p + 2, big);
        if (v < 0xDC00 || v > 0xDFFF)
            return EILSEQ;
        *ch = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
        *len = 4;
        return 0;
    }
    *ch = u;
    *len = 2;
    return 0;
}

/* Byte length of the character starting at p in a table code page, 0 if that cannot be a lead. */
static size_t cp_char_len(const struct side* s, const unsigned char* p, size_t n, int* incomplete) {
    unsigned b = p[0];

    *incomplete = 0;
    if (s->kind == K_EUCJP) {
        if (b < 0x80)
            return 1;
        if (b == 0x8F)
            return 3;
        if (b == 0x8E || (b >= 0xA1 && b <= 0xFE))
            return 2;
        return 0;
    }
    if (s->cp == CP_GB18030) {
        if (b < 0x80)
            return 1;
        if (b == 0x80 || b == 0xFF)
            return 0;
        if (n < 2) {
            *incomplete = 1;
            return 2;
        }
        return (p[1] >= 0x30 && p[1] <= 0x39) ? 4 : 2;
    }
    if (s->max_char == 2 && IsDBCSLeadByteEx(s->cp, (BYTE)b))
        return 2;
    return 1;
}

static int decode_cp(const struct side* s, const unsigned char* p, size_t n, unsigned* ch, size_t* len) {
    unsigned char bytes[4];
    WCHAR w[2];
    int incomplete, count, nb;
    size_t need = cp_char_len(s, p, n, &incomplete);

    if (need == 0)
        return EILSEQ;
    if (incomplete || n < need)
        return EINVAL;
    memcpy(bytes, p, need);
    nb = (int)need;
    if (s->kind == K_EUCJP) {
        for (size_t i = 1; i < need; i++)
            if (bytes[i] < 0xA1 || bytes[i] > 0xFE)
                return EILSEQ;
        if (bytes[0] == 0x8E && bytes[1] > 0xDF)
            return EILSEQ;
        if (bytes[0] == 0x8F) {
            bytes[0] = bytes[1];
            bytes[1] = bytes[2] & 0x7F;
            nb = 2;
        }
    }
    count = MultiByteToWideChar(s->cp, MB_ERR_INVALID_CHARS, (const char*)bytes, nb, w, 2);
    if (count == 1 && !(w[0] >= 0xD800 && w[0] <= 0xDFFF)) {
        *ch = w[0];
    } else if (count == 2 && w[0] >= 0xD800 && w[0] <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
        *ch = 0x10000 + (((unsigned)w[0] - 0xD800) << 10) + ((unsigned)w[1] - 0xDC00);
    } else {
        return EILSEQ;
    }
    *len = need;
    return 0;
}

static int decode(struct conv* cd, const unsigned char* p, size_t n, unsigned* ch, size_t* len) {
    switch (cd->from.kind) {
    case K_UTF8:
        return decode_utf8(p, n, ch, len);
    case K_UTF16:
    case K_UTF16LE:
    case K_UTF16BE:
        return decode_utf16(cd, p, n, ch, len);
    case K_ASCII:
        if (p[0] >= 0x80)
            return EILSEQ;
        *ch = p[0];
        *len = 1;
        return 0;
    case K_LATIN1:
        *ch = p[0];
        *len = 1;
        return 0;
    default:
        return decode_cp(&cd->from, p, n, ch, len);
    }
}

static size_t to_utf16_units(unsigned ch, WCHAR* w) {
    if (ch < 0x10000) {
        w[0] = (WCHAR)ch;
        return 1;
    }
    ch -= 0x10000;
    w[0] = (WCHAR)(0xD800 + (ch >> 10));
    w[1] = (WCHAR)(0xDC00 + (ch & 0x3FF));
    return 2;
}

static size_t encode_utf8(unsigned ch, unsigned char* o) {
    if (ch < 0x80) {
        o[0] = (unsigned char)ch;
        return 1;
    }
    if (ch < 0x800) {
        o[0] = (unsigned char)(0xC0 | ch >> 6);
        o[1] = (unsigned char)(0x80 | (ch & 0x3F));
        return 2;
    }
    if (ch < 0x10000) {
        o[0] = (unsigned char)(0xE0 | ch >> 12);
        o[1] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
        o[2] = (unsigned char)(0x80 | (ch & 0x3F));
        return 3;
    }
    o[0] = (unsigned char)(0xF0 | ch >> 18);
    o[1] = (unsigned char)(0x80 | ((ch >> 12) & 0x3F));
    o[2] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
    o[3] = (unsigned char)(0x80 | (ch & 0x3F));
    return 4;
}

static size_t encode_utf16(const struct conv* cd, unsigned ch, unsigned char* o) {
    WCHAR w[2];
    size_t units = to_utf16_units(ch, w), n = 0;
    int big = cd->to.kind == K_UTF16BE;

    if (cd->bom_needed) { /* written in the order we use for the data: little-endian */
        o[n++] = 0xFF;
        o[n++] = 0xFE;
    }
    for (size_t i = 0; i < units; i++) {
        o[n++] = (unsigned char)(big ? w[i] >> 8 : w[i] & 0xFF);
        o[n++] = (unsigned char)(big ? w[i] & 0xFF : w[i] >> 8);
    }
    return n;
}

static int encode_cp(const struct side* s, unsigned ch, unsigned char* o, size_t* len) {
    WCHAR w[2];
    int units = (int)to_utf16_units(ch, w), count;
    BOOL used_default = FALSE;
    char tmp[8];

    /* GB18030 covers all of Unicode and Windows refuses the no-best-fit flag for it. */
    if (s->cp == CP_GB18030)
        count = WideCharToMultiByte(s->cp, 0, w, units, tmp, sizeof tmp, NULL, NULL);
    else
        count =
            WideCharToMultiByte(s->cp, WC_NO_BEST_FIT_CHARS, w, units, tmp, sizeof tmp, NULL, &used_default);
    if (count <= 0 || used_default)
        return EILSEQ;
    if (s->kind == K_EUCJP && count == 2 && (unsigned char)tmp[0] >= 0xA1 && (unsigned char)tmp[1] < 0x80) {
        tmp[2] = (char)(tmp[1] | 0x80);
        tmp[1] = tmp[0];
        tmp[0] = (char)0x8F;
        count = 3;
    }
    memcpy(o, tmp, (size_t)count);
    *len = (size_t)count;
    return 0;
}

/* Writes ch only if all of it fits, so a failed call leaves output and state as they were. */
static int encode(struct conv* cd, unsigned ch, unsigned char* out, size_t room, size_t* len) {
    unsigned char tmp[8];
    int err;

    switch (cd->to.kind) {
    case K_UTF8:
        *len = encode_utf8(ch, tmp);
        break;
    case K_UTF16:
    case K_UTF16LE:
    case K_UTF16BE:
        *len = encode_utf16(cd, ch, tmp);
        break;
    case K_ASCII:
    case K_LATIN1:
        if (ch >= (cd->to.kind == K_ASCII ? 0x80u : 0x100u))
            return EILSEQ;
        tmp[0] = (unsigned char)ch;
        *len = 1;
        break;
    default:
        err = encode_cp(&cd->to, ch, tmp, len);
        if (err)
            return err;
        break;
    }
    if (*len > room)
        return E2BIG;
    memcpy(out, tmp, *len);
    cd->bom_needed = 0;
    return 0;
}

size_t iconv(iconv_t handle, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
    struct conv* cd = (struct conv*)handle;
    const unsigned char* in;
    unsigned char* out;
    size_t in_left, out_left;
    int err = 0;

    if (cd == NULL || handle == (iconv_t)-1) {
        errno = EBADF;
        return (size_t)-1;
    }
    if (inbuf == NULL || *inbuf == NULL) {
        cd->in_endian = 0;
        cd->bom_needed = cd->to.kind == K_UTF16;
        return 0;
    }
    if (outbuf == NULL || *outbuf == NULL || outbytesleft == NULL) {
        errno = E2BIG;
        return (size_t)-1;
    }
    in = (const unsigned char*)*inbuf;
    in_left = *inbytesleft;
    out = (unsigned char*)*outbuf;
    out_left = *outbytesleft;
    while (in_left > 0) {
        unsigned ch;
        size_t used, wrote;

        err = decode(cd, in, in_left, &ch, &used);
        if (err)
            break;
        if (ch != NO_CHAR) {
            err = encode(cd, ch, out, out_left, &wrote);
            if (err)
                break;
            out += wrote;
            out_left -= wrote;
        }
        in += used;
        in_left -= used;
    }
    *inbuf = (char*)in;
    *inbytesleft = in_left;
    *outbuf = (char*)out;
    *outbytesleft = out_left;
    if (err) {
        errno = err;
        return (size_t)-1;
    }
    return 0; /* nothing is ever replaced, so no irreversible conversions to count */
}
