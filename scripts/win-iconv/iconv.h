/* Minimal iconv for mingw-w64, which ships none. Stateless character sets only, so the reset
 * call (inbuf == NULL) never has anything to flush. Names are matched case-insensitively with
 * '-' and '_' ignored; "//TRANSLIT"-style suffixes are refused (EINVAL) rather than half honoured. */
#ifndef KELPA_WIN_ICONV_H
#define KELPA_WIN_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* iconv_t;

iconv_t iconv_open(const char* tocode, const char* fromcode);
size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif
