/* lwIP configuration of the core's user-space stack: IPv4 with TCP, raw IP for UDP and ICMP echo,
   no operating system layer (NO_SYS), no sockets or netconn API. Everything runs on the one thread
   of the stack's io_context, which also drives the timers (LWIP_TIMERS is off: netstack.cpp calls
   tcp_tmr and ip_reass_tmr itself). */
#ifndef KELPA_LWIPOPTS_H
#define KELPA_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 0
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Winsock declares htons and friends; lwIP must not redefine them as macros. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* Memory comes from the C heap, so AddressSanitizer sees every pcb, segment and buffer, and a pool
   can never run dry under load. The stack bounds what a flow may hold (windows, queues) and how
   many pcbs exist; lwIP's statistics count the pcbs in use. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
/* Unused as a size with the C heap; above 64000 it makes lwIP's allocation sizes 32-bit, without
   which no buffer for a packet near 64 KiB could be had. */
#define MEM_SIZE (1024 * 1024)
#define LWIP_STATS 1
#define MEMP_STATS 1
#define MEM_STATS 0
#define SYS_STATS 0
#define LINK_STATS 0
#define ETHARP_STATS 0
#define IP_STATS 0
#define IPFRAG_STATS 0
#define ICMP_STATS 0
#define TCP_STATS 0
#define UDP_STATS 0
#define LWIP_STATS_DISPLAY 0

/* Layer 3 only: the adapter carries bare IPv4 packets. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_ICMP 1
#define LWIP_BROADCAST_PING 0
#define LWIP_MULTICAST_PING 0
#define LWIP_RAW 1
#define LWIP_UDP 0
#define LWIP_TCP 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_SINGLE_NETIF 1
#define IP_FORWARD 0

/* Fragments are put back together (large UDP answers are fragmented by the sender) within fixed
   bounds, so a stream of never-completed fragments cannot take memory without end. */
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAXAGE 5
#define IP_REASS_MAX_PBUFS 256
#define IP_DEFAULT_TTL 64

/* Checksums are checked on every packet (whatever any local program sends arrives here) and made
   for every packet sent; TCP sums its payload while copying it in. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define LWIP_CHECKSUM_ON_COPY 1

/* Each packet sent is one buffer, handed to the adapter without a gathering copy. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define TCP_OVERSIZE TCP_MSS

/* TCP. The largest segment follows the adapter's MTU at run time (netif mtu - 40); TCP_MSS is only
   the ceiling, sized for the 9000-byte MTU. The link to the local programs has next to no delay, so
   a window of 256 KiB each way keeps a flow at full speed while bounding what one flow may hold. */
#define TCP_MSS 8960
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN 4096
#define TCP_SNDLOWAT 16384
#define TCP_SNDQUEUELOWAT 512
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (256 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 256
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
/* TIME-WAIT protects against stray old segments; on a virtual link whose delay is microseconds,
   a few seconds serve, where the usual two minutes would pile up pcbs of short flows. */
#define TCP_MSL 2000UL
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6

#define LWIP_HOOK_FILENAME "kelpa_lwip_hooks.h"

#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NUM_NETIF_CLIENT_DATA 0

#endif
