/* The serial audio interface (block A of SAI1): a 16-bit mono stream in I2S-like framing, fed
 * by a circular DMA transfer from a buffer that the audio service refills half by half, and
 * the NS4168 amplifier behind it. The callback runs in interrupt context. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalSaiEventHalfTransfer = 0, /* the first half of the buffer has been sent */
    TizoHalSaiEventTransferComplete = 1, /* the second half; the transfer starts over */
} TizoHalSaiEvent;

typedef void (*TizoHalSaiCallback)(TizoHalSaiEvent event, void* context);

/* From tizo_hal_init: clocks, pins, the amplifier (off), the block's framing and divider (for
 * 44100 Hz at 256 clocks per frame), its DMA channel. False (with the error log
 * "tizo_hal_sai_disable failed") when the block cannot be disabled. */
bool tizo_hal_sai_init(void);
/* The circular buffer: depth 16-bit samples. NULL or 0 is a crash. */
void tizo_hal_sai_set_buffer(int16_t* buffer, uint32_t depth);
void tizo_hal_sai_set_callback(TizoHalSaiCallback callback, void* context);
/* Starts / stops the DMA and the block; a block that does not follow is a crash. */
void tizo_hal_sai_start(void);
void tizo_hal_sai_stop(void);
/* Amplifier on (high-pass 65 Hz) and eight frames of silence clocked by hand, with interrupts
 * masked for about 16 ms. */
void tizo_hal_sai_enable_amplifier(void);
void tizo_hal_sai_disable_amplifier(void);

#ifdef __cplusplus
}
#endif
