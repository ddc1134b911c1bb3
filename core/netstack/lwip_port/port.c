/* The few functions lwIP expects from its port. */
#include <stdio.h>
#include <stdlib.h>

#include "arch/cc.h"

void kelpa_lwip_assert_failed(const char* message, const char* file, int line) {
    fprintf(stderr, "lwIP assertion failed: %s (%s:%d)\n", message, file, line);
    fflush(stderr);
    abort();
}
