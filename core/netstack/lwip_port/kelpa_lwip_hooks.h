/* The hooks our lwIP build runs (LWIP_HOOK_FILENAME). */
#ifndef KELPA_LWIP_HOOKS_H
#define KELPA_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct tcp_hdr;
struct pbuf;

/* Runs on every TCP segment lwIP has matched to a pcb, before lwIP reads it. It turns MSS options
   outside a SYN into no-ops (lwIP would take them and shrink the segment size under segments
   already queued), and drops a segment whose sequence number lies half the sequence space away
   from what the connection expects: lwIP's window test takes such a number for an in-window one
   (the signed difference wraps) and then fails the "insane offset" assertion in tcp_receive. No
   sender whose segments could be valid is ever that far off. */
err_t kelpa_tcp_inpacket(struct tcp_pcb* pcb,
                         struct tcp_hdr* hdr,
                         u16_t optlen,
                         u16_t opt1len,
                         u8_t* opt2,
                         struct pbuf* p);
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
    kelpa_tcp_inpacket((pcb), (hdr), (optlen), (opt1len), (opt2), (p))

#ifdef __cplusplus
}
#endif

#endif
