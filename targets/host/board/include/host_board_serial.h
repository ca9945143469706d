/* The six serial ports (USART1, USART2, USART3, UART4, UART5, USART6) of the simulated board,
 * each a byte link with two ends.
 *
 * The firmware end is the chip's register interface (enables, frame format, baud rate
 * registers, FIFO mode, status flags, transmit and receive data, interrupt and DMA enables),
 * used by the hardware layer.
 *
 * The far end is what is wired to the port: the log console (USART6, standard output unless
 * something else attaches), the co-processor's link (USART1) and its boot loader (USART2), or
 * a test. It attaches a receiver for the bytes the firmware transmits and sends bytes towards
 * the firmware; the flow-control and other pins are board pins (host_board_gpio.h).
 *
 * Timing: a byte the firmware writes to the transmit register reaches the receiver at once, on
 * the firmware thread that wrote it. A transmit DMA block takes its time on the line at the
 * programmed rate and frame format: it goes out in pieces of up to 1024 bytes, each leaving
 * the DMA channel (its transfer-complete flag included) and reaching the receiver, in
 * interrupt context, when its last bit would have. Sent bytes queue at the port and enter the
 * receive register one at a time, as the firmware reads them (by interrupt, DMA or polling), in
 * kernel-time order; none are lost to overrun unless a test injects one. Bytes sent while the
 * port's receiver is off are lost, as on a wire.
 *
 * Flow control (USART1: RTS PB3, CTS PB4): with CTS enabled, a high CTS line holds the
 * transmitter between bytes and between DMA pieces (the transmit-empty flags read low meanwhile).
 * With RTS enabled, the enabled port drives its RTS pin low while it can take bytes (a receive
 * DMA transfer is running, or fewer than 8 wait) and high otherwise. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HostSerialUsart1 = 0,
    HostSerialUsart2 = 1,
    HostSerialUsart3 = 2,
    HostSerialUart4 = 3,
    HostSerialUart5 = 4,
    HostSerialUsart6 = 5,
    HostSerialCount = 6,
} HostSerialId;

typedef struct HostSerialPort HostSerialPort;

HostSerialPort* host_serial_port(HostSerialId id);

/* The far end (simulators, tests, the console). Any thread. */

/* Receives every byte the firmware transmits. Runs on the transmitting firmware thread or in
 * interrupt context: it must not block or call the kernel; copy the bytes and return. NULL
 * detaches (the bytes are then dropped). USART6 starts attached to standard output. */
typedef void (*HostSerialReceiver)(const uint8_t* data, size_t size, void* context);
void host_serial_attach(HostSerialPort* port, HostSerialReceiver receiver, void* context);

/* Queues bytes towards the firmware. */
void host_serial_send(HostSerialPort* port, const uint8_t* data, size_t size);
/* The same from a sender at its own rate: at a rate more than 3 % from the port's the bytes arrive
 * as noise, and an armed automatic rate detection takes the sender's rate from the first frame
 * (in the 0x55 mode only from a 0x55; another frame is a detection error). */
void host_serial_send_at(HostSerialPort* port, const uint8_t* data, size_t size, uint32_t baud);
/* The baud rate the firmware has programmed, from its registers and the system clock (0 while
 * the port is disabled). */
uint32_t host_serial_baud_rate(HostSerialPort* port);

typedef enum {
    HostSerialErrorFrame = 1,
    HostSerialErrorNoise = 2,
    HostSerialErrorParity = 4,
    HostSerialErrorOverrun = 8,
} HostSerialError;
/* The next byte delivered carries these error flags. */
void host_serial_inject_error(HostSerialPort* port, uint32_t errors);
/* A stalled transmitter accepts no more bytes (and sends no DMA block) until released. */
void host_serial_set_stalled(HostSerialPort* port, bool stalled);

/* The firmware end (the hardware layer). */

typedef enum {
    HostSerialRegCR1,
    HostSerialRegCR2,
    HostSerialRegCR3,
    HostSerialRegBRR,
    HostSerialRegPRESC,
    HostSerialRegRQR, /* write: flush requests */
    HostSerialRegISR,
    HostSerialRegICR, /* write 1 to clear */
    HostSerialRegRDR,
    HostSerialRegTDR,
} HostSerialReg;

#define HOST_USART_CR1_UE (1u << 0)
#define HOST_USART_CR1_RE (1u << 2)
#define HOST_USART_CR1_TE (1u << 3)
#define HOST_USART_CR1_RXNEIE (1u << 5)
#define HOST_USART_CR1_TCIE (1u << 6)
#define HOST_USART_CR1_PCE (1u << 10)
#define HOST_USART_CR1_PS (1u << 9)
#define HOST_USART_CR1_M0 (1u << 12)
#define HOST_USART_CR1_OVER8 (1u << 15)
#define HOST_USART_CR1_M1 (1u << 28)
#define HOST_USART_CR1_FIFOEN (1u << 29)
#define HOST_USART_CR2_STOP_SHIFT 12
#define HOST_USART_CR2_ABREN (1u << 20)
#define HOST_USART_CR2_ABRMODE_SHIFT 21
#define HOST_USART_CR3_EIE (1u << 0)
#define HOST_USART_CR3_DMAR (1u << 6)
#define HOST_USART_CR3_DMAT (1u << 7)
#define HOST_USART_CR3_RTSE (1u << 8)
#define HOST_USART_CR3_CTSE (1u << 9)
#define HOST_USART_CR3_TXFTCFG_SHIFT 29
#define HOST_USART_CR3_RXFTCFG_SHIFT 25
#define HOST_USART_RQR_ABRRQ (1u << 0)
#define HOST_USART_RQR_RXFRQ (1u << 3)
#define HOST_USART_RQR_TXFRQ (1u << 4)
#define HOST_USART_ISR_PE (1u << 0)
#define HOST_USART_ISR_FE (1u << 1)
#define HOST_USART_ISR_NE (1u << 2)
#define HOST_USART_ISR_ORE (1u << 3)
#define HOST_USART_ISR_RXNE (1u << 5) /* RXFNE in FIFO mode */
#define HOST_USART_ISR_TC (1u << 6)
#define HOST_USART_ISR_TXE (1u << 7) /* TXFNF in FIFO mode */
#define HOST_USART_ISR_ABRE (1u << 14)
#define HOST_USART_ISR_ABRF (1u << 15)
#define HOST_USART_ISR_TEACK (1u << 21)
#define HOST_USART_ISR_REACK (1u << 22)
#define HOST_USART_ISR_TXFE (1u << 23)
#define HOST_USART_ICR_PECF (1u << 0)
#define HOST_USART_ICR_FECF (1u << 1)
#define HOST_USART_ICR_NECF (1u << 2)
#define HOST_USART_ICR_ORECF (1u << 3)

uint32_t host_serial_read(HostSerialPort* port, HostSerialReg reg);
void host_serial_write(HostSerialPort* port, HostSerialReg reg, uint32_t value);
#ifdef __cplusplus
}
#endif
