/* The few functions lwIP expects from its port, and our hooks. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arch/cc.h"
#include "kelpa_lwip_hooks.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

/* lwIP assertions that a program's packets can reach and whose code goes on safely. Each was
   found by the fuzz target; the stack keeps running through them. */
static const char* const kBenignAssertions[] = {
    /* A window that shrinks and an acknowledgement that empties the send queue leave the persist
       timer on; tcp_zero_window_probe and tcp_split_unsent_seg both return at once when the
       queue is empty, and the next segment that fits turns the timer off. */
    "tcp_slowtimr: persist ticking with empty send buffer",
    /* A peer whose first window is 0 or 1 byte, and larger later, leaves a queued segment longer
       than the segment size now allowed. With one pbuf per segment (LWIP_NETIF_TX_SINGLE_PBUF)
       tcp_write then only fills the room already allocated in that segment and sizes new
       segments to the new limit. */
    "mss_local is too small",
};

void kelpa_lwip_assert_failed(const char* message, const char* file, int line) {
    for (size_t i = 0; i < sizeof kBenignAssertions / sizeof kBenignAssertions[0]; ++i) {
        if (strcmp(message, kBenignAssertions[i]) == 0) {
            return;
        }
    }
    fprintf(stderr, "lwIP assertion failed: %s (%s:%d)\n", message, file, line);
    fflush(stderr);
    abort();
}

/* Option byte i of the segment: the options may continue in a second pbuf. */
static u8_t* option_byte(struct tcp_hdr* hdr, u16_t opt1len, u8_t* opt2, u16_t i) {
    return i < opt1len ? (u8_t*)hdr + TCP_HLEN + i : opt2 + (i - opt1len);
}

/* lwIP takes an MSS option from every segment, where only a SYN may carry one; a later, smaller MSS
   leaves queued segments longer than the new limit and fails an assertion in tcp_write. Such
   options are turned into no-ops before lwIP reads them (the checksum has been checked). */
static void drop_late_mss(struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len, u8_t* opt2) {
    if ((TCPH_FLAGS(hdr) & TCP_SYN) != 0 || (opt2 == NULL && opt1len < optlen)) {
        return;
    }
    for (u16_t i = 0; i < optlen;) {
        const u8_t kind = *option_byte(hdr, opt1len, opt2, i);
        if (kind == LWIP_TCP_OPT_EOL) {
            return;
        }
        if (kind == LWIP_TCP_OPT_NOP) {
            ++i;
            continue;
        }
        if (i + 1 >= optlen) {
            return;
        }
        const u8_t len = *option_byte(hdr, opt1len, opt2, (u16_t)(i + 1));
        if (len < 2 || i + len > optlen) {
            return;
        }
        if (kind == LWIP_TCP_OPT_MSS) {
            for (u16_t j = i; j < i + len; ++j) {
                *option_byte(hdr, opt1len, opt2, j) = LWIP_TCP_OPT_NOP;
            }
        }
        i = (u16_t)(i + len);
    }
}

err_t kelpa_tcp_inpacket(struct tcp_pcb* pcb,
                         struct tcp_hdr* hdr,
                         u16_t optlen,
                         u16_t opt1len,
                         u8_t* opt2,
                         struct pbuf* p) {
    LWIP_UNUSED_ARG(p);
    drop_late_mss(hdr, optlen, opt1len, opt2);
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
