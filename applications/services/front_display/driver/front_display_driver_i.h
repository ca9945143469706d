/* The LED driver chain's wire format and the driver's state records. The encoder functions are
 * pure (no hardware, any thread) so that the format can be checked on its own. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "front_display_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_DRIVER_PIXELS (FRONT_DISPLAY_DRIVER_WIDTH * FRONT_DISPLAY_DRIVER_HEIGHT)
/* Nine chips in the chain, so nine 16-bit words (three pixels) per latched transfer. */
#define FRONT_DISPLAY_DRIVER_TRANSFERS 384
#define FRONT_DISPLAY_DRIVER_TRANSFER_BYTES 36
#define FRONT_DISPLAY_DRIVER_FRAME_BYTES (FRONT_DISPLAY_DRIVER_TRANSFERS * FRONT_DISPLAY_DRIVER_TRANSFER_BYTES)
#define FRONT_DISPLAY_DRIVER_COMMAND_BYTES 40
#define FRONT_DISPLAY_DRIVER_WORD_BYTES 4
#define FRONT_DISPLAY_DRIVER_VSYNC_BYTE 0xA8
/* The chips take ten Vsync commands and ten black frames before their outputs are switched on. */
#define FRONT_DISPLAY_DRIVER_WARMUP_FRAMES 10
#define FRONT_DISPLAY_SCAN_LINES 24
#define FRONT_DISPLAY_SCAN_ROW_OFF 0x20

/* A command is the number of data clocks during which the latch line is high at the end of a
 * word; every chip of the chain sees it at once. */
typedef enum : uint8_t {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

/* Configuration registers in the chips' own format, fields from bit 0 upward. */
typedef union {
    struct {
        uint16_t test_0_2 : 3;
        uint16_t pwm_c : 1;
        uint16_t data_mapping_en : 2;
        uint16_t opt_lvl : 2;
        uint16_t scan_line : 5;
        uint16_t test_13 : 1;
        uint16_t open_det_en : 1;
        uint16_t reserved : 1;
    };
    uint16_t raw;
} LedDriverCfg1;

typedef union {
    struct {
        uint16_t text_ghost_opt_dis : 1;
        uint16_t igain : 8;
        uint16_t i_div4n : 1;
        uint16_t blanking : 5;
        uint16_t reserved : 1;
    };
    uint16_t raw;
} LedDriverCfg2;

typedef union {
    struct {
        uint16_t test_cfg : 2;
        uint16_t up_sel : 1;
        uint16_t test_3 : 1;
        uint16_t pwm_add : 4;
        uint16_t reg_en : 1;
        uint16_t reg_map_sel : 1;
        uint16_t test_10_11 : 2;
        uint16_t test_12_14 : 3;
        uint16_t reserved_15 : 1;
    };
    uint16_t raw;
} LedDriverCfg3;

typedef union {
    struct {
        uint16_t mapping_en : 1;
        uint16_t trim_adj : 2;
        uint16_t trim_add_en : 1;
        uint16_t dn_sel : 2;
        uint16_t dn_en : 1;
        uint16_t open_scan : 1;
        uint16_t test_8_9 : 2;
        uint16_t test_10_11 : 2;
        uint16_t test_12 : 1;
        uint16_t test_13 : 1;
        uint16_t pwm_add_en : 1;
        uint16_t reserved : 1;
    };
    uint16_t raw;
} LedDriverCfg4;

static_assert(sizeof(LedDriverCfg1) == 2 && sizeof(LedDriverCfg2) == 2, "hardware register format");
static_assert(sizeof(LedDriverCfg3) == 2 && sizeof(LedDriverCfg4) == 2, "hardware register format");

/* One start-up configuration command: value 0 goes to the red chips, 1 to green, 2 to blue. */
typedef struct {
    LedDriverCommand command;
    uint16_t values[3];
} LedDriverConfigStep;

#define FRONT_DISPLAY_DRIVER_CONFIG_STEPS 5
extern const LedDriverConfigStep front_display_driver_config[FRONT_DISPLAY_DRIVER_CONFIG_STEPS];

/* The row values shifted into the 74HC595, one per scan line, while the outputs are on. */
extern const uint8_t front_display_scan_order[FRONT_DISPLAY_SCAN_LINES];

typedef struct {
    uint8_t spi_buf[FRONT_DISPLAY_DRIVER_FRAME_BYTES];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_DRIVER_PIXELS];
    uint32_t dma_channel;
    uint32_t refresh_count;
    uint32_t vsync_count;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
    /* A frame transfer is armed or running; cleared by its completion and by de-initialisation. */
    bool frame_in_flight;
    bool initialised;
} FrontDisplayDriver;

typedef struct {
    uint32_t dma_link_node[8];
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
    bool initialised;
} FrontDisplayScan;

/* Position in the transfer (0..1151) to pixel index (y * 72 + x). */
void front_display_driver_build_index_lut(uint16_t* index_lut);
/* Channel byte to 16-bit PWM value at a brightness in percent (above 100 acts as 100). */
void front_display_driver_build_gamma_lut(uint16_t* gamma_lut, uint8_t brightness);
/* One 16-bit word as four bytes of the two-line stream, the latch high for its last
 * latch_clocks clocks (0..16). */
void front_display_driver_encode_word(uint8_t* out, uint16_t data, uint8_t latch_clocks);
/* A 72 x 16 frame (three bytes per pixel) into FRONT_DISPLAY_DRIVER_FRAME_BYTES bytes. */
void front_display_driver_encode_frame(
    uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut);
/* A configuration command with its three values into FRONT_DISPLAY_DRIVER_COMMAND_BYTES bytes. */
void front_display_driver_encode_command(uint8_t* out, LedDriverCommand command, const uint16_t* values);

/* The scan timer's frame-start compare, in interrupt context (called by the row scan). */
void front_display_driver_scan_compare(void);

#ifdef __cplusplus
}
#endif
