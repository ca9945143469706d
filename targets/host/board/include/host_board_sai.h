/* Block A of the serial audio interface SAI1 on the simulated board, and what it plays into.
 *
 * Registers as on the chip (ACR1 mode, protocol, data size, clock strobe, mono, DMA enable,
 * block enable, master-clock divider; ACR2; AFRCR; ASLOTR; ASR; the global configuration
 * register). While the block is enabled it consumes 16-bit samples through its DMA request
 * (36) at the rate its divider gives from the 160 MHz kernel clock, f / (MCKDIV x 256), that
 * is 44642.86 samples per second for MCKDIV 14, and writes them to "audio.wav" in the data
 * folder (mono, 16 bit, the rate rounded to a whole hertz in the header); with no DMA serving
 * it, it plays silence. The file holds everything played since power-on. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HostSaiRegACR1,
    HostSaiRegACR2,
    HostSaiRegAFRCR,
    HostSaiRegASLOTR,
    HostSaiRegASR,
    HostSaiRegGCR,
    HostSaiRegPDMCR,
} HostSaiReg;

#define HOST_SAI_ACR1_CKSTR (1u << 9)
#define HOST_SAI_ACR1_MONO (1u << 12)
#define HOST_SAI_ACR1_SAIEN (1u << 16)
#define HOST_SAI_ACR1_DMAEN (1u << 17)
#define HOST_SAI_ACR1_NODIV (1u << 19)
#define HOST_SAI_ACR1_MCKDIV_SHIFT 20
#define HOST_SAI_ACR1_MCKDIV_MASK (0x3Fu << 20)
#define HOST_SAI_DMA_REQUEST 36

uint32_t host_sai_read(HostSaiReg reg);
void host_sai_write(HostSaiReg reg, uint32_t value);

/* For tests: samples played since power-on, and the current sample rate (0 while off). */
uint64_t host_sai_samples_played(void);
double host_sai_sample_rate(void);

#ifdef __cplusplus
}
#endif
