/* The USB Type-C / Power Delivery port (UCPD1) of the simulated board and the power source at
 * the other end of the cable.
 *
 * Firmware end: the chip's registers (CFG1 clock dividers, ordered-set enables, DMA enables,
 * UCPDEN; CR transmit mode and send, hard reset, receive enable, CC line selection, analog
 * mode, CC enables, Type-C detector disables; IMR; SR with the CC voltage states; ICR; the
 * transmit ordered set and size; the received ordered set and size). Message bytes move by
 * DMA (transmit request 90, receive request 91); the interrupt is line 106.
 *
 * Far end: while the world has USB connected, a source presents Rp on one CC line (CC1,
 * level 3 = 3 A; level 1 without Power Delivery) and, when it speaks Power Delivery, offers
 * its capabilities (5 V / 3 A and 9 V / 3 A unless a test sets others) once the sink listens,
 * answers every message with GoodCRC, a Request with Accept and PS_RDY (or what the test
 * chooses), Get_Sink_Cap-style queries are the test's to send, and a hard reset with a fresh
 * start. A PPS contract that hears no request for 15 s ends in the source's hard reset (a
 * sink must keep it alive). The contract's voltage is what the charger sees on VBUS. Messages take 1 ms on the
 * wire; everything runs on kernel time.
 *
 * Faults: "pd_tx_lost" makes the sink's next transmission vanish mid-message (no
 * message-sent, no discard), as an unplug does. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HostUcpdRegCFG1,
    HostUcpdRegCFG2,
    HostUcpdRegCR,
    HostUcpdRegIMR,
    HostUcpdRegSR,
    HostUcpdRegICR,
    HostUcpdRegTX_ORDSETR,
    HostUcpdRegTX_PAYSZR,
    HostUcpdRegRX_ORDSETR,
    HostUcpdRegRX_PAYSZR,
} HostUcpdReg;

#define HOST_UCPD_CFG1_HBITCLKDIV_SHIFT 0
#define HOST_UCPD_CFG1_IFRGAP_SHIFT 6
#define HOST_UCPD_CFG1_TRANSWIN_SHIFT 11
#define HOST_UCPD_CFG1_PSC_SHIFT 17
#define HOST_UCPD_CFG1_RXORDSETEN_SHIFT 20
#define HOST_UCPD_CFG1_TXDMAEN (1u << 29)
#define HOST_UCPD_CFG1_RXDMAEN (1u << 30)
#define HOST_UCPD_CFG1_UCPDEN (1u << 31)
#define HOST_UCPD_CR_TXMODE_MASK 0x3u
#define HOST_UCPD_CR_TXSEND (1u << 2)
#define HOST_UCPD_CR_TXHRST (1u << 3)
#define HOST_UCPD_CR_PHYRXEN (1u << 5)
#define HOST_UCPD_CR_PHYCCSEL (1u << 6) /* 0: CC1, 1: CC2 */
#define HOST_UCPD_CR_ANASUBMODE_SHIFT 7
#define HOST_UCPD_CR_ANAMODE (1u << 9) /* 1: sink */
#define HOST_UCPD_CR_CCENABLE_SHIFT 10 /* 2 bits: CC1, CC2 */
#define HOST_UCPD_CR_FRSRXEN (1u << 16)
#define HOST_UCPD_CR_CC1TCDIS (1u << 20)
#define HOST_UCPD_CR_CC2TCDIS (1u << 21)
#define HOST_UCPD_SR_TXMSGDISC (1u << 1)
#define HOST_UCPD_SR_TXMSGSENT (1u << 2)
#define HOST_UCPD_SR_TXMSGABT (1u << 3)
#define HOST_UCPD_SR_HRSTDISC (1u << 4)
#define HOST_UCPD_SR_HRSTSENT (1u << 5)
#define HOST_UCPD_SR_RXORDDET (1u << 9)
#define HOST_UCPD_SR_RXHRSTDET (1u << 10)
#define HOST_UCPD_SR_RXOVR (1u << 11)
#define HOST_UCPD_SR_RXMSGEND (1u << 12)
#define HOST_UCPD_SR_RXERR (1u << 13)
#define HOST_UCPD_SR_TYPECEVT1 (1u << 14)
#define HOST_UCPD_SR_TYPECEVT2 (1u << 15)
#define HOST_UCPD_SR_VSTATE_CC1_SHIFT 16
#define HOST_UCPD_SR_VSTATE_CC2_SHIFT 18
#define HOST_UCPD_IRQ 106
#define HOST_UCPD_TX_REQUEST 90
#define HOST_UCPD_RX_REQUEST 91
#define HOST_UCPD_ORDSET_SOP 0x8E318u

uint32_t host_ucpd_read(HostUcpdReg reg);
void host_ucpd_write(HostUcpdReg reg, uint32_t value);

/* The source. Any thread. */
/* Its power data objects (at most 7), in the order it offers them. */
void host_pd_source_set_capabilities(const uint32_t* objects, size_t count);
/* Its objects as set; returns how many it has (at most max copied). */
size_t host_pd_source_capabilities(uint32_t* out, size_t max);
/* Where its Rp sits: line 1 or 2, level 1..3. */
void host_pd_source_set_cc(uint8_t line, uint8_t level);

typedef enum {
    HostPdAnswerAccept = 0, /* Accept, then PS_RDY */
    HostPdAnswerReject = 1,
    HostPdAnswerWait = 2,
    HostPdAnswerSilent = 3, /* GoodCRC only */
} HostPdAnswer;
/* How it answers the next Requests. */
void host_pd_source_set_request_answer(HostPdAnswer answer);
HostPdAnswer host_pd_source_request_answer(void);
/* PPS contracts it ended for want of a keep-alive since power-on. */
uint32_t host_pd_source_pps_timeouts(void);
/* Sends a control message (type 1..31) or its capabilities now. */
void host_pd_source_send_control(uint8_t type);
void host_pd_source_send_capabilities(void);
void host_pd_source_send_hard_reset(void);

/* What the cable carries: the contract's voltage, 5000 mV without one, 0 unplugged. */
uint32_t host_pd_source_vbus_mv(void);

/* Messages the sink sent (header and up to 7 objects), oldest first. */
typedef struct {
    uint16_t header;
    uint8_t object_count;
    uint32_t objects[7];
    bool hard_reset; /* a hard reset signal rather than a message */
} HostPdMessage;
size_t host_pd_source_received(HostPdMessage* out, size_t max);
void host_pd_source_clear_received(void);

#ifdef __cplusplus
}
#endif
