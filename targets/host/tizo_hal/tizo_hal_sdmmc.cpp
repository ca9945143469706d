/* The SD/MMC host driver over the simulated board's card (host_emmc): the command sequence, the
 * decoding and the DMA/interrupt handshake of the board's driver, with the host's registers
 * reduced to the state the sequence needs. */
#include "tizo_hal_sdmmc.h"

#include <atomic>
#include <cstring>

#include <core/check.h>
#include <core/kernel_objects.h>
#include <core/log.h>
#include <host_emmc.h>

#include "tizo_hal_cortex.h"

#define TAG "TizoHalSDMMC"

namespace {

/* The SDMMC kernel clock (PLL1 "P" output) of the board's clock tree. */
constexpr uint32_t kKernelClockHz = 160000000u;
constexpr uint32_t kInitClockHz = 400000u;
constexpr uint32_t kBlockSize = 512;
/* The host's data length register has 25 bits: one DMA moves at most this many blocks. */
constexpr uint32_t kMaxBlocksPerTransfer = 65535;

constexpr uint32_t kEventDone = 1u << 0;
constexpr uint32_t kEventError = 1u << 1;

constexpr uint32_t kR1ErrorBits = 0xFDF98008u; /* the card status bits that report an error */
constexpr uint32_t kR1OutOfRange = 1u << 31;
// Not part of kR1ErrorBits, so command_r1 lets it pass and mmc_switch has to test for it in the
// later status.
constexpr uint32_t kR1SwitchError = 1u << 7;
constexpr uint32_t kR1ReadyForData = 1u << 8;

struct CardCSDInfo {
    uint8_t csd_struct;
    uint8_t system_version;
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clk_frec;
    uint16_t card_comd_classes;
    uint8_t rd_block_len;
    uint8_t part_block_read;
    uint8_t wr_block_misalign;
    uint8_t rd_block_misalign;
    uint8_t dsr_impl;
    uint32_t device_size;
    uint8_t max_rd_current_vdd_min;
    uint8_t max_rd_current_vdd_max;
    uint8_t max_wr_current_vdd_min;
    uint8_t max_wr_current_vdd_max;
    uint8_t device_size_mul;
    uint8_t erase_gr_size;
    uint8_t erase_gr_mul;
    uint8_t wr_protect_grsize;
    uint8_t wr_protect_grenable;
    uint8_t man_defl_ecc;
    uint8_t wr_speed_fact;
    uint8_t max_wr_bl_length;
    uint8_t write_bl_partial;
    uint8_t content_protect_appli;
    uint8_t file_format_group;
    uint8_t copy_flag;
    uint8_t perm_wr_protect;
    uint8_t temp_wr_protect;
    uint8_t file_format;
    uint8_t ecc;
};

/* The eMMC's extended CSD, the 512 bytes as read. */
typedef uint8_t CardExtendedCSDRegister[512];

struct SdMmc {
    CardCSDInfo csd;
    TizoHalSdInfo info;
    uint32_t card_rca;
    uint32_t cid_raw[4];
    uint32_t csd_raw[4];
    CardExtendedCSDRegister ext_csd;
    bool card_alive;
    bool have_rtos;
    /* The host's configuration. */
    uint32_t bus_width;
    uint32_t clock_div;
    bool clock_bypass;
    bool ddr;
    bool high_speed;
    bool powered;
};

// State of the one transfer that can be in flight, touched by both the waiting code and sdmmc_irq.
// A second transfer must not be armed before the first has ended, as dma_arm overwrites this
// record.
struct SdMmcDmaContext {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    /* Shared with the interrupt handler. */
    std::atomic<uint32_t> state; /* bit 0: in progress, bit 1: CMD12 ends it */
    std::atomic<uint32_t> error;
    TizoEventFlag* event;
    std::atomic<uint32_t> event_flags;
};

SdMmc g_sd = {};
SdMmcDmaContext g_dma;
// One aligned block through which move_blocks passes data for caller buffers that are not 4-byte
// aligned. It is shared, so block moves must not overlap.
alignas(4) uint8_t g_bounce[kBlockSize];

// Picks a field out of a 128-bit register whose first word holds bits 127 to 96, so a field may
// cross words. For bits 69 to 48, bit 69 is bit 5 of w[1] and bit 48 is bit 16 of w[2]. A field
// can be at most 32 bits wide.
uint32_t bits(const uint32_t w[4], int high, int low) {
    uint32_t value = 0;
    for(int bit = high; bit >= low; bit--) {
        value = (value << 1) | ((w[3 - bit / 32] >> (bit % 32)) & 1u);
    }
    return value;
}

void raise_event(uint32_t flags) {
    if(g_dma.event) {
        tizo_event_flag_set(g_dma.event, flags);
    } else {
        g_dma.event_flags |= flags;
    }
}

/* The SDMMC1 interrupt: the end of a data transfer or its failure. */
void sdmmc_irq(uint32_t status, void*) {
    uint32_t response[4];
    if(status & HOST_EMMC_DATA_END) {
        if(g_dma.state & 1u) {
            // Transfers of several blocks are armed with state 3, and the card keeps going until
            // CMD12 stops it. Single blocks and the extended CSD use 5, which leaves bit 1 clear,
            // so no stop is sent.
            if(g_dma.state & 2u) {
                uint32_t r = host_emmc_command(12, 0, response);
                if(r != HOST_EMMC_CMD_OK) {
                    g_dma.error |= r == HOST_EMMC_CMD_TIMEOUT ? TizoHalSdErrorCmdRspTimeout : TizoHalSdErrorCmdCrcFail;
                    raise_event(kEventError);
                }
            }
            // Cleared before the event goes out, because the woken caller may arm the next
            // transfer and write its own state.
            g_dma.state = 0;
        }
        raise_event(kEventDone);
        return;
    }
    if(status & HOST_EMMC_DATA_CRC_FAIL) g_dma.error |= TizoHalSdErrorDataCrcFail;
    if(status & HOST_EMMC_DATA_TIMEOUT) g_dma.error |= TizoHalSdErrorDataTimeout;
    host_emmc_data_reset();
    host_emmc_command(12, 0, response);
    if((g_dma.state & 1u) && g_dma.error) {
        g_dma.state = 0;
        raise_event(kEventError);
    }
}

// Reports only whether the command got through. A reply in which the card itself reports an error
// still counts as success; command_r1 looks into that.
TizoHalSdError command(uint32_t index, uint32_t argument, uint32_t response[4]) {
    uint32_t r = host_emmc_command(index, argument, response);
    if(r == HOST_EMMC_CMD_TIMEOUT) return TizoHalSdErrorCmdRspTimeout;
    if(r == HOST_EMMC_CMD_CRC) return TizoHalSdErrorCmdCrcFail;
    return TizoHalSdErrorNone;
}

/* An R1 command: transport errors, then the card's own error bits. */
TizoHalSdError command_r1(uint32_t index, uint32_t argument, uint32_t* status = nullptr) {
    uint32_t response[4];
    TizoHalSdError e = command(index, argument, response);
    if(e) return e;
    // Handed over before the error checks, so the caller has the raw status even when the card
    // reports an error. Bit 31 is then tested first on its own, since the wider mask contains it
    // and would turn it into the general error.
    if(status) *status = response[0];
    if(response[0] & kR1OutOfRange) return TizoHalSdErrorAddrOutOfRange;
    if(response[0] & kR1ErrorBits) return TizoHalSdErrorGeneralUnknownErr;
    return TizoHalSdErrorNone;
}

// Unlike command_r1 this ignores the card's error bits, so callers must examine the status
// themselves.
TizoHalSdError send_status(uint32_t* status) {
    uint32_t response[4];
    TizoHalSdError e = command(13, g_sd.card_rca << 16, response);
    if(e) return e;
    *status = response[0];
    return TizoHalSdErrorNone;
}

bool is_high_capacity() {
    return g_sd.info.type == TizoHalSdTypeHCXC || g_sd.info.type == TizoHalSdTypeMMCHighCapacity;
}

void host_init(uint32_t bus_width, uint32_t clock_div, bool bypass) {
    g_sd.bus_width = bus_width;
    g_sd.clock_div = clock_div;
    g_sd.clock_bypass = bypass;
}

uint32_t card_clock_hz() {
    if(g_sd.clock_bypass) return kKernelClockHz;
    return g_sd.clock_div ? kKernelClockHz / (2 * g_sd.clock_div) : kKernelClockHz;
}

void low_speed_start() {
    host_init(1, kKernelClockHz / (2 * kInitClockHz), false);
    g_sd.powered = true;
    // This is 74 clock periods in microseconds. The divider set above is 160000000 / 800000 = 200,
    // so the card clock is 400 kHz and the wait 74000000 / 400000 = 185.
    tizo_hal_cortex_delay_us(74000000u / card_clock_hz());
}

/* Waits for a data transfer's end event, polling the flag word against a deadline. */
bool wait_dma(uint32_t timeout_ms, uint32_t* flags) {
    if(g_dma.event) {
        *flags = tizo_event_flag_wait(g_dma.event, kEventDone | kEventError, TizoFlagWaitAny, timeout_ms);
        return (*flags & TizoFlagError) == 0;
    }
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(timeout_ms * 1000u);
    while(!(g_dma.event_flags & (kEventDone | kEventError))) {
        if(tizo_hal_cortex_timer_is_expired(timer)) return false;
    }
    *flags = g_dma.event_flags;
    return true;
}

// Has to run before the command that starts the data: it wipes the last transfer's error and
// events and installs sdmmc_irq, so an early end is not missed. Bit 0 of state marks the transfer
// as in progress.
void dma_arm(void* buffer, uint32_t bytes, bool to_card, uint32_t state) {
    g_dma.error = 0;
    g_dma.event_flags = 0;
    if(g_dma.event) tizo_event_flag_clear(g_dma.event, kEventDone | kEventError);
    if(to_card) {
        g_dma.tx_buffer = static_cast<const uint8_t*>(buffer);
        g_dma.tx_size = bytes;
    } else {
        g_dma.rx_buffer = static_cast<uint8_t*>(buffer);
        g_dma.rx_size = bytes;
    }
    g_dma.state = state;
    host_emmc_data_setup(buffer, bytes, to_card, sdmmc_irq, nullptr);
}

TizoHalSdError read_ext_csd() {
    dma_arm(g_sd.ext_csd, sizeof(g_sd.ext_csd), false, 5);
    uint32_t status = 0;
    TizoHalSdError e = command_r1(8, 0, &status);
    if(e) {
        host_emmc_data_reset();
        return e;
    }
    uint32_t flags = 0;
    if(!wait_dma(5000, &flags)) {
        host_emmc_data_reset();
        return TizoHalSdErrorDataTimeout;
    }
    if(flags & kEventError) return g_dma.error ? g_dma.error.load() : TizoHalSdErrorGeneralUnknownErr;
    return TizoHalSdErrorNone;
}

void decode_csd() {
    const uint32_t* w = g_sd.csd_raw;
    CardCSDInfo& c = g_sd.csd;
    c.csd_struct = (uint8_t)bits(w, 127, 126);
    c.system_version = (uint8_t)bits(w, 125, 122);
    c.taac = (uint8_t)bits(w, 119, 112);
    c.nsac = (uint8_t)bits(w, 111, 104);
    c.max_bus_clk_frec = (uint8_t)bits(w, 103, 96);
    c.card_comd_classes = (uint16_t)bits(w, 95, 84);
    c.rd_block_len = (uint8_t)bits(w, 83, 80);
    c.part_block_read = (uint8_t)bits(w, 79, 79);
    c.wr_block_misalign = (uint8_t)bits(w, 78, 78);
    c.rd_block_misalign = (uint8_t)bits(w, 77, 77);
    c.dsr_impl = (uint8_t)bits(w, 76, 76);
    // The size field depends on the card type, so info.type must be set before decoding.
    // High-capacity SD cards carry 22 bits at 69 to 48; the others have 12 bits at 73 to 62 plus a
    // multiplier. In the first case the current limits stay zero.
    if(g_sd.info.type == TizoHalSdTypeHCXC) {
        c.device_size = bits(w, 69, 48);
    } else {
        c.device_size = bits(w, 73, 62);
        c.max_rd_current_vdd_min = (uint8_t)bits(w, 61, 59);
        c.max_rd_current_vdd_max = (uint8_t)bits(w, 58, 56);
        c.max_wr_current_vdd_min = (uint8_t)bits(w, 55, 53);
        c.max_wr_current_vdd_max = (uint8_t)bits(w, 52, 50);
        c.device_size_mul = (uint8_t)bits(w, 49, 47);
    }
    c.erase_gr_size = (uint8_t)bits(w, 46, 46);
    c.erase_gr_mul = (uint8_t)bits(w, 45, 39);
    c.wr_protect_grsize = (uint8_t)bits(w, 38, 32);
    c.wr_protect_grenable = (uint8_t)bits(w, 31, 31);
    c.man_defl_ecc = (uint8_t)bits(w, 30, 29);
    c.wr_speed_fact = (uint8_t)bits(w, 28, 26);
    c.max_wr_bl_length = (uint8_t)bits(w, 25, 22);
    c.write_bl_partial = (uint8_t)bits(w, 21, 21);
    c.content_protect_appli = (uint8_t)bits(w, 16, 16);
    c.file_format_group = (uint8_t)bits(w, 15, 15);
    c.copy_flag = (uint8_t)bits(w, 14, 14);
    c.perm_wr_protect = (uint8_t)bits(w, 13, 13);
    c.temp_wr_protect = (uint8_t)bits(w, 12, 12);
    c.file_format = (uint8_t)bits(w, 11, 10);
    c.ecc = (uint8_t)bits(w, 9, 8);
}

void decode_card_info() {
    TizoHalSdInfo& info = g_sd.info;
    const CardCSDInfo& c = g_sd.csd;
    if(info.type == TizoHalSdTypeMMCHighCapacity) {
        const uint8_t* e = g_sd.ext_csd;
        // The sector count is stored lowest byte first: bytes 00 00 D2 01 give 0x01D20000 =
        // 30539776 blocks.
        info.logical_block_count = (uint32_t)e[212] | (uint32_t)e[213] << 8 | (uint32_t)e[214] << 16 | (uint32_t)e[215] << 24;
    } else if(info.type == TizoHalSdTypeHCXC) {
        info.logical_block_count = (c.device_size + 1) * 1024u;
    } else {
        // Counted in the card's own block length first, then scaled to 512 bytes. A size of 4095,
        // multiplier 7 and length code 10 give 4096 * 512 = 2097152 blocks of 1024 bytes, so
        // 4194304 of 512.
        uint32_t blocks = (c.device_size + 1) * (1u << (c.device_size_mul + 2));
        info.logical_block_count = blocks * ((1u << c.rd_block_len) / kBlockSize);
    }
    info.logical_block_size = kBlockSize;
    const uint32_t* w = g_sd.cid_raw;
    info.manufacturer_id = (uint8_t)bits(w, 127, 120);
    info.oem_id[0] = (char)bits(w, 119, 112);
    info.oem_id[1] = (char)bits(w, 111, 104);
    info.oem_id[2] = 0;
    for(int i = 0; i < 5; i++) info.product_name[i] = (char)bits(w, 103 - i * 8, 96 - i * 8);
    info.product_name[5] = 0;
    info.product_revision_major = (uint8_t)bits(w, 63, 60);
    info.product_revision_minor = (uint8_t)bits(w, 59, 56);
    info.product_serial_number = bits(w, 55, 24);
    info.manufacturing_month = (uint8_t)bits(w, 11, 8);
    info.manufacturing_year = (uint16_t)(2000 + bits(w, 19, 12));
}

TizoHalSdError mmc_power_on() {
    uint32_t response[4];
    command(0, 0, response);
    // CMD1 is repeated until the card sets bit 31 to say it has powered up, with 65535 tries at
    // most. A failed CMD1 ends the loop at once, and the caller then goes on to the SD path.
    for(uint32_t count = 0;; count++) {
        if(count >= 0xFFFF) return TizoHalSdErrorInvalidVoltRange;
        if(command(1, 0xC0FF8000u, response)) return TizoHalSdErrorUnsupportedFeature;
        if(response[0] & 0x80000000u) break;
    }
    // Bit 31 is known to be set here, so bit 30 makes the difference: a reply of 0xC0FF8080 means
    // high capacity, 0x80FF8080 low.
    if((response[0] >> 24) == 0xC0) {
        g_sd.info.type = TizoHalSdTypeMMCHighCapacity;
        TIZO_LOG_D(TAG, "Found high capacity MMC");
    } else {
        g_sd.info.type = TizoHalSdTypeMMCLowCapacity;
        TIZO_LOG_D(TAG, "Found low capacity MMC");
    }
    return TizoHalSdErrorNone;
}

TizoHalSdError mmc_init_card() {
    // The order follows the card's states: identify it, give it an address, read the CSD while it
    // is still unselected, select it with CMD7, and only then move data such as the extended CSD.
    TizoHalSdError e = command(2, 0, g_sd.cid_raw);
    if(e) return e;
    g_sd.card_rca = 1;
    if((e = command_r1(3, g_sd.card_rca << 16))) return e;
    if((e = command(9, g_sd.card_rca << 16, g_sd.csd_raw))) return e;
    if((e = command_r1(7, g_sd.card_rca << 16))) return e;
    uint32_t status = 0;
    if((e = send_status(&status))) return e;
    if((e = read_ext_csd())) return e;
    decode_csd();
    decode_card_info();
    return send_status(&status);
}

/* CMD6 SWITCH, then status polls until the card is ready for data again. */
TizoHalSdError mmc_switch(uint32_t argument) {
    TizoHalSdError e = command_r1(6, argument);
    if(e) return e;
    // The card may be busy after SWITCH, so the outcome shows only in a later status. The switch
    // error is tested before readiness, otherwise a refused switch on a ready card would pass as
    // done.
    for(uint32_t count = 0;; count++) {
        if(count >= 0xFFFF) return TizoHalSdErrorTimeout;
        uint32_t status = 0;
        if((e = send_status(&status))) return e;
        if(status & kR1SwitchError) return TizoHalSdErrorGeneralUnknownErr;
        if(status & kR1ReadyForData) return TizoHalSdErrorNone;
    }
}

enum class MmcSpeed { Mhz26, Mhz52, Ddr52 };

// Each of these extended CSD bytes packs two classes, the high nibble for 8 lines and the low
// nibble for 4: 0x53 gives 5 or 3. A one-line bus leaves the class alone.
TizoHalSdError mmc_update_power_class(uint32_t width, MmcSpeed speed) {
    if(width != 4 && width != 8) return TizoHalSdErrorNone;
    uint8_t field = speed == MmcSpeed::Ddr52 ? g_sd.ext_csd[239] : speed == MmcSpeed::Mhz52 ? g_sd.ext_csd[202] : g_sd.ext_csd[203];
    uint8_t wanted = width == 8 ? (uint8_t)(field >> 4) : (uint8_t)(field & 0x0F);
    if(wanted == g_sd.ext_csd[187]) return TizoHalSdErrorNone;
    // 0xBB is 187, the byte compared above, and the value goes into bits 15 to 8: class 5 sends
    // 0x03BB0500. The register is then read again so that the next comparison sees the new class.
    TizoHalSdError e = mmc_switch(0x03BB0000u | (uint32_t)wanted << 8);
    if(e) return e;
    return read_ext_csd();
}

TizoHalSdError mmc_wide_bus(uint32_t width) {
    MmcSpeed speed = g_sd.ddr ? MmcSpeed::Ddr52 : g_sd.high_speed ? MmcSpeed::Mhz52 : MmcSpeed::Mhz26;
    // The power class is set for the new width before the switch, and bus_width follows only after
    // the card has accepted it, so a failure keeps the old value.
    TizoHalSdError e = mmc_update_power_class(width, speed);
    if(e) return e;
    uint32_t argument = width == 8 ? 0x03B70200u : width == 4 ? 0x03B70100u : 0x03B70000u;
    if((e = mmc_switch(argument))) return e;
    g_sd.bus_width = width;
    return TizoHalSdErrorNone;
}

TizoHalSdError mmc_high_speed(bool on) {
    TizoHalSdError e;
    if(on) {
        if((e = mmc_update_power_class(g_sd.bus_width, MmcSpeed::Mhz52))) return e;
        if((e = mmc_switch(0x03B90100u))) return e;
        g_sd.high_speed = true;
        if(kKernelClockHz > 52000000u) {
            // The + 1 keeps the clock at or below 52 MHz: 160 / 104 gives 1, so the divider is 2
            // and the card runs at 40 MHz. A divider of 1 would give 80 MHz.
            host_init(g_sd.bus_width, kKernelClockHz / 104000000u + 1, false);
        } else {
            host_init(g_sd.bus_width, 0, true);
        }
        return TizoHalSdErrorNone;
    }
    if((e = mmc_switch(0x03B90000u))) return e;
    g_sd.high_speed = false;
    host_init(g_sd.bus_width, kKernelClockHz / (2 * kInitClockHz), false);
    return TizoHalSdErrorNone;
}

TizoHalSdError mmc_ddr(bool on) {
    TizoHalSdError e;
    if(on) {
        if((e = mmc_update_power_class(g_sd.bus_width, MmcSpeed::Ddr52))) return e;
        // The DDR values are the single-rate ones plus 4: 2 becomes 6 for 8 lines and 1 becomes 5
        // otherwise. The wide bus must be set first, since any width but 8 is treated as 4.
        if((e = mmc_switch(g_sd.bus_width == 8 ? 0x03B70600u : 0x03B70500u))) return e;
        g_sd.ddr = true;
        return TizoHalSdErrorNone;
    }
    if((e = mmc_switch(g_sd.bus_width == 8 ? 0x03B70200u : 0x03B70100u))) return e;
    g_sd.ddr = false;
    return TizoHalSdErrorNone;
}

bool wait_for_transfer_state(uint32_t timeout_us) {
    TizoHalCortexTimer timer = tizo_hal_cortex_timer_get(timeout_us);
    for(;;) {
        uint32_t status = 0;
        TizoHalSdError e = send_status(&status);
        if(e) {
            TIZO_LOG_E(TAG, "sdmmc_send_status failed with error 0x%08x", (unsigned)e);
            TIZO_LOG_E(TAG, "sdmmc_get_card_state failed");
            return false;
        }
        // Bits 12 to 9 hold the card's state: a status of 0x0900 gives 4. This comes before the
        // deadline check, so one query is made even with a timeout of zero.
        if(((status >> 9) & 0xF) == SdCardStateTransfer) return true;
        if(tizo_hal_cortex_timer_is_expired(timer)) return false;
    }
}

TizoHalSdError mmc_config_speed() {
    TizoHalSdError e;
    uint8_t device_type = g_sd.ext_csd[196];
    // Dual data rate needs a 4- or 8-bit bus and is switched on after high speed, not in place of
    // it. A card with neither bit set in byte 196 stays at the start-up clock.
    if((g_sd.bus_width == 4 || g_sd.bus_width == 8) && (device_type & 0x04)) {
        if((e = mmc_high_speed(true))) return e;
        // DDR is skipped when the clock runs undivided. With the 160 MHz kernel clock
        // mmc_high_speed has set the divider to 2, so it goes ahead.
        if(g_sd.clock_div != 0 && (e = mmc_ddr(true))) return e;
    } else if(device_type & 0x02) {
        if((e = mmc_high_speed(true))) return e;
    }
    return wait_for_transfer_state(5000000) ? TizoHalSdErrorNone : TizoHalSdErrorTimeout;
}

// Each step relies on the one before: the extended CSD read by mmc_init_card supplies the power
// classes, and the width set by mmc_wide_bus decides the speed mode. The first failure ends the
// sequence.
bool init_mmc() {
    low_speed_start();
    TizoHalSdError e = mmc_power_on();
    if(e) {
        TIZO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)e);
        TIZO_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if((e = mmc_init_card())) {
        TIZO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)e);
        TIZO_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if((e = command_r1(16, kBlockSize))) {
        TIZO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)e);
        TIZO_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    if(mmc_wide_bus(4)) {
        TIZO_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if(mmc_config_speed()) {
        TIZO_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

/* The SD fall-back. The board's part is an eMMC, which answers neither CMD8 nor application
 * commands, so this path only ever ends at the power-on step. */
bool init_sd() {
    low_speed_start();
    uint32_t response[4];
    command(0, 0, response);
    if(command(8, 0x1AA, response)) {
        TIZO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        g_sd.info.version = TizoHalSdVersion1;
        command(0, 0, response);
    } else {
        TIZO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        g_sd.info.version = TizoHalSdVersion2;
    }
    TizoHalSdError e = TizoHalSdErrorNone;
    for(uint32_t count = 0;; count++) {
        if(count >= 0xFFFF) {
            e = TizoHalSdErrorInvalidVoltRange;
            break;
        }
        // CMD41 is an application command, so CMD55 must announce it afresh on each try.
        if((e = command_r1(55, 0))) break;
        if((e = command(41, 0xC1100000u, response))) break;
        if(response[0] & 0x80000000u) {
            g_sd.info.type = (response[0] & 0x40000000u) ? TizoHalSdTypeHCXC : TizoHalSdTypeSC;
            break;
        }
    }
    TIZO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08x", (unsigned)(e ? e : TizoHalSdErrorUnsupportedFeature));
    return false;
}

/* One DMA transfer of count blocks; the buffer is 4-byte aligned. */
bool transfer(uint8_t* buffer, uint32_t block, uint32_t count, bool write, uint32_t timeout_ms) {
    dma_arm(buffer, count * kBlockSize, write, count == 1 ? 5u : 3u);
    uint32_t index = write ? (count == 1 ? 24u : 25u) : (count == 1 ? 17u : 18u);
    // High-capacity cards take the block number, others a byte address: block 10 becomes 5120.
    uint32_t address = is_high_capacity() ? block : block * kBlockSize;
    TizoHalSdError e = command_r1(index, address);
    if(e) {
        host_emmc_data_reset();
        g_dma.state = 0;
        if(write) {
            TIZO_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", (unsigned)e);
            TIZO_LOG_E(TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                (unsigned long)block);
        } else {
            TIZO_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08x", (unsigned)e);
            TIZO_LOG_E(TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                (unsigned long)block);
        }
        return false;
    }
    uint32_t flags = 0;
    if(!wait_dma(timeout_ms, &flags)) {
        host_emmc_data_reset();
        g_dma.state = 0;
        TIZO_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)count, (unsigned long)block);
        return false;
    }
    if(flags & kEventError) {
        TIZO_LOG_E(TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", (unsigned)g_dma.error.load(),
            (unsigned long)count, (unsigned long)block);
        return false;
    }
    if(!wait_for_transfer_state(timeout_ms)) {
        TIZO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
            (unsigned long)count, (unsigned long)block);
    }
    return true;
}

bool move_blocks(uint8_t* buffer, uint32_t block_address, uint32_t count, uint32_t timeout_ms, bool write) {
    if(count == 0) return true;
    // Added in 64 bits, because a start of 0xFFFFFFFF with a count of 2 would wrap to 1 in 32 bits
    // and pass. Before the first card init the block count is zero, so any move is refused.
    if((uint64_t)block_address + count > g_sd.info.logical_block_count) {
        TIZO_LOG_E(TAG, "Address out of range");
        return false;
    }
    bool ok = true;
    while(count > 0 && ok) {
        bool aligned = ((uintptr_t)buffer & 3u) == 0;
        // An aligned buffer moves in runs of up to 65535 blocks, so 70000 go as 65535 and 4465. An
        // unaligned one goes block by block through g_bounce. Each step adds a multiple of 512, so
        // the alignment stays the same throughout.
        uint32_t n = aligned ? (count < kMaxBlocksPerTransfer ? count : kMaxBlocksPerTransfer) : 1;
        uint8_t* target = aligned ? buffer : g_bounce;
        if(!aligned && write) memcpy(g_bounce, buffer, kBlockSize);
        ok = transfer(target, block_address, n, write, timeout_ms);
        if(ok && !aligned && !write) memcpy(buffer, g_bounce, kBlockSize);
        block_address += n;
        buffer += (size_t)n * kBlockSize;
        count -= n;
    }
    if(!ok) {
        // A failed transfer marks the card as dead until the next successful card init, and blocks
        // moved before it stay moved. A bad address has returned earlier and does not count
        // against the card.
        host_emmc_data_reset();
        g_sd.card_alive = false;
    }
    return ok;
}

} // namespace

extern "C" {

void tizo_hal_sdmmc_init(bool have_rtos) {
    g_sd.have_rtos = have_rtos;
    // Allocated once and kept for later calls. Its presence, not have_rtos, makes wait_dma wait on
    // the event instead of polling.
    if(have_rtos && !g_dma.event) g_dma.event = tizo_event_flag_alloc();
    g_sd.card_alive = false;
    TIZO_LOG_I(TAG, "Init OK");
}

bool tizo_hal_sdmmc_init_card(void) {
    static bool control_registered = false;
    if(!control_registered) {
        host_emmc_control_register();
        control_registered = true;
    }
    g_sd.card_alive = false;
    // Saved across the reset of g_sd below, which forgets all else about the previous card.
    bool have_rtos = g_sd.have_rtos;
    g_sd = {};
    g_sd.have_rtos = have_rtos;
    tizo_hal_cortex_delay_us(135000);
    if(!init_mmc()) {
        TIZO_LOG_E(TAG, "MMC init failed, trying SD card");
        if(!init_sd()) {
            TIZO_LOG_E(TAG, "SD card init failed");
            return false;
        }
    }
    g_sd.card_alive = true;
    return true;
}

bool tizo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t block_address, uint32_t count, uint32_t timeout_ms) {
    return move_blocks(buffer, block_address, count, timeout_ms, false);
}

bool tizo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t block_address, uint32_t count, uint32_t timeout_ms) {
    /* The DMA only reads from a write's buffer. */
    return move_blocks(const_cast<uint8_t*>(buffer), block_address, count, timeout_ms, true);
}

bool tizo_hal_sdmmc_get_card_info(TizoHalSdInfo* info) {
    tizo_check(info);
    *info = g_sd.info;
    return true;
}

// Reads the flag without asking the card, so a lost card shows up only after a transfer fails.
bool tizo_hal_sd_alive(void) {
    return g_sd.card_alive;
}

bool tizo_hal_sdmmc_sync(void) {
    return host_emmc_sync();
}

} // extern "C"
