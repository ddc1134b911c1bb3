/* Compiler and platform glue for lwIP, shared by the Linux and the Windows (mingw-w64) trees. */
#ifndef KELPA_LWIP_ARCH_CC_H
#define KELPA_LWIP_ARCH_CC_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Both targets are little-endian x86-64; glibc's <endian.h> may have said so already. */
#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif

/* A broken lwIP invariant means its lists or buffers can no longer be trusted; going on would turn
   a bug into memory corruption inside a process that carries the whole machine's traffic. The
   few assertions known to be reachable from the network and harmless are let through (port.c). */
void kelpa_lwip_assert_failed(const char* message, const char* file, int line);
#define LWIP_PLATFORM_ASSERT(message) kelpa_lwip_assert_failed((message), __FILE__, __LINE__)

/* lwIP's diagnostic output (debug and statistics dumps) is never turned on in our builds. */
#define LWIP_PLATFORM_DIAG(message) \
    do {                            \
    } while (0)

/* Random numbers are only used for the first local port, which this stack never picks. */
#define LWIP_RAND() ((u32_t)rand())

#ifdef __cplusplus
}
#endif

#endif
