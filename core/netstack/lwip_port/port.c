/* The few functions lwIP expects from its port, and our hooks. */
#include <stdio.h>
#include <stdlib.h>

#include "arch/cc.h"
#include "kelpa_lwip_hooks.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

void kelpa_lwip_assert_failed(const char* message, const char* file, int line) {
    fprintf(stderr, "lwIP assertion failed: %s (%s:%d)\n", message, file, line);
    fflush(stderr);
    abort();
}

err_t kelpa_tcp_inpacket(struct tcp_pcb* pcb, struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len, u8_t* opt2,
                         struct pbuf* p) {
    LWIP_UNUSED_ARG(optlen);
    LWIP_UNUSED_ARG(opt1len);
    LWIP_UNUSED_ARG(opt2);
    LWIP_UNUSED_ARG(p);
    /* A listening pcb is a smaller struct without rcv_nxt; its state field is shared. */
    if (pcb->state == LISTEN || pcb->state == CLOSED) {
        return ERR_OK;
    }
    /* tcp_input has already turned the header's numbers into host order. */
    const u32_t distance = hdr->seqno - pcb->rcv_nxt;
    if (distance > 0x40000000UL && distance < 0xC0000000UL) {
        return ERR_VAL;
    }
    return ERR_OK;
}
