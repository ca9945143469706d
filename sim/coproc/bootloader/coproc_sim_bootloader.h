/* The co-processor's boot loader on its second serial port (the firmware's USART2): entered when
 * the boot strap is low as the reset is released. It speaks the dialogue the firmware's flasher
 * expects: the prompt, the menu with its version line, the baud table and the switch to a new
 * rate confirmed by 'U' bytes both ways, the image type and slot, a Kermit receiver with long
 * packets, and the verdict on the image. An installed image changes the version the co-processor
 * reports (its radio stack: "sl_nwp_firmware"; its application: "sl_m4_firmware").
 *
 * Like the simulator, it knows nothing of the firmware's kernel: time, timers and the wire come
 * from a host table, and every call happens in the host's one simulator context. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CoprocBootLoader CoprocBootLoader;

typedef void (*CoprocBootLoaderTimerCallback)(void* context);

typedef struct {
    uint64_t (*now_ns)(void* host);
    uint32_t (*schedule)(void* host, uint64_t at_ns, CoprocBootLoaderTimerCallback callback, void* argument);
    void (*cancel)(void* host, uint32_t id);
    /* Bytes that have left the boot loader's transmitter at this rate, towards the firmware. */
    void (*transmit)(void* host, const uint8_t* data, size_t size, uint32_t baud);
    /* An image was installed: the property it changes. */
    void (*set_property)(void* host, const char* key, const char* value);
    void (*log)(void* host, const char* line);
} CoprocBootLoaderHost;

#define COPROC_BOOTLOADER_VERSION "1.0.7"
/* Its rate after a reset, and the largest long packet it takes (the most its Send-Init allows). */
#define COPROC_BOOTLOADER_RESET_BAUD 115200u
#define COPROC_BOOTLOADER_MAX_EXT_LENGTH 9024u
/* The largest image it takes; a longer transfer is refused with a NAK. */
#define COPROC_BOOTLOADER_IMAGE_MAX (8u * 1024u * 1024u)
/* How long an installation takes before the verdict. */
#define COPROC_BOOTLOADER_INSTALL_MS 2000u

CoprocBootLoader* coproc_bootloader_alloc(const CoprocBootLoaderHost* host, void* host_context);
void coproc_bootloader_free(CoprocBootLoader* loader);

/* The reset line was released: with the strap low the boot loader starts (from its prompt, at
 * its reset rate); otherwise it stays silent, whatever arrives. */
void coproc_bootloader_reset(CoprocBootLoader* loader, bool boot_loader);
/* Bytes from the firmware's transmitter, sent at that rate. */
void coproc_bootloader_receive(CoprocBootLoader* loader, const uint8_t* data, size_t size, uint32_t baud);

/* Its console, the words after "bootloader": "" or "status"; "nak [N]" (refuse the Nth data
 * packet from now, default the next); "silent [N]" (answer N more packets, default none, then say
 * nothing at all, the verdict included, until the next reset); "fail" (the next installation
 * fails); "eager" (the answer to the first 'U' at a new rate reaches the firmware in the instant
 * that 'U' has arrived, before the firmware's thread runs again; until "clear"); "clear". A fault stays armed across resets until it has taken effect. The reply text
 * goes into reply (always terminated); false for a bad line. */
bool coproc_bootloader_control(CoprocBootLoader* loader, int argc, const char* const* argv, char* reply, size_t reply_size);

typedef struct {
    bool active;
    uint32_t baud;
    uint32_t packets_received;
    uint32_t naks_sent;
    uint32_t installs_ok;
    uint32_t installs_failed;
    size_t last_image_size;
    uint32_t last_image_crc32; /* of the bytes received, for tests */
    bool last_image_stack; /* radio stack (true) or application (false) */
    uint8_t last_image_slot;
} CoprocBootLoaderStats;

CoprocBootLoaderStats coproc_bootloader_get_stats(const CoprocBootLoader* loader);

/* The fields of an image header the boot loader reports as its version, in the firmware's
 * format ("%x%x.%u.%u.%u.%u.%u.%u"); false for fewer than 48 bytes. */
bool coproc_bootloader_image_version(const uint8_t* image, size_t size, char* text, size_t text_size);

#ifdef __cplusplus
}
#endif
