#include "led_chain.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include <host_board_gpio.h>

namespace {

constexpr int kChips = HOST_LED_CHAIN_CHIPS;
constexpr int kLines = HOST_LED_CHAIN_SCAN_LINES;
constexpr int kChannels = HOST_LED_CHAIN_CHANNELS;
constexpr uint32_t kPositions = kLines * kChannels;

enum Command : uint32_t {
    CmdDataLatch = 1,
    CmdWriteCfg5Dbg = 2,
    CmdVsync = 3,
    CmdWriteCfg1 = 4,
    CmdReadCfg1 = 5,
    CmdWriteCfg2 = 6,
    CmdReadCfg2 = 7,
    CmdWriteCfg3 = 8,
    CmdReadCfg3 = 9,
    CmdWriteCfg4 = 10,
    CmdReadCfg4 = 11,
    CmdEnOp = 12,
    CmdDisOp = 13,
    CmdPreactive = 14,
    CmdMbist = 15,
};

/* The board's wiring of the row register to the column multiplexer: the value that selects
 * scan line i's columns. */
const uint8_t kRowSelect[kLines] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

struct Chip {
    uint16_t config[4] = {};
    bool operating = false;
    uint16_t pwm[kLines][kChannels] = {};
};

struct Chain {
    std::mutex mutex;
    bool powered = true;
    bool grey_clock = false;
    Chip chips[kChips]; /* 0 is nearest the port */
    /* The chips' shift registers end to end, as one register of 16 x kChips bits: chip k holds
     * bits 16k..16k+15 (chip 0 the latest), so a clock is a shift of the whole and not one per
     * chip. */
    unsigned __int128 shift_low = 0; /* chips 0..7 */
    uint16_t shift_high = 0; /* chip 8 */
    uint32_t latch_run = 0; /* clocks the latch line has been high */
    uint32_t last_command = 0;
    uint32_t write_position = 0;
    uint8_t rows[kLines];
    HostLedChainStatus counters{};

    Chain() { memset(rows, 0x20, sizeof(rows)); }
};

Chain& chain() {
    static Chain* c = new Chain();
    return *c;
}

std::atomic<void (*)(void)> g_rows_refresh{nullptr};

void refresh_rows() {
    if(void (*refresh)(void) = g_rows_refresh.load()) refresh();
}

static_assert(kChips == 9, "the shift register holds nine chips");

uint16_t shift_of(const Chain& c, int chip) {
    return chip < 8 ? (uint16_t)(c.shift_low >> (16 * chip)) : c.shift_high;
}

void clear_chips(Chain& c) {
    for(Chip& chip : c.chips) chip = Chip();
    c.shift_low = 0;
    c.shift_high = 0;
    c.latch_run = 0;
    c.last_command = 0;
    c.write_position = 0;
}

void execute(Chain& c, uint32_t command) {
    bool after_preactive = c.last_command == CmdPreactive;
    c.last_command = command;
    switch(command) {
    case CmdDataLatch: {
        uint32_t line = c.write_position / kChannels;
        uint32_t channel = c.write_position % kChannels;
        for(int k = 0; k < kChips; k++) c.chips[k].pwm[line][channel] = shift_of(c, k);
        c.counters.data_latches++;
        if(++c.write_position == kPositions) {
            c.write_position = 0;
            c.counters.frames++;
        }
        break;
    }
    case CmdVsync:
        c.write_position = 0;
        c.counters.vsyncs++;
        break;
    case CmdWriteCfg1:
    case CmdWriteCfg2:
    case CmdWriteCfg3:
    case CmdWriteCfg4:
        if(!after_preactive) {
            c.counters.rejected_commands++;
            break;
        }
        for(int k = 0; k < kChips; k++) c.chips[k].config[(command - CmdWriteCfg1) / 2] = shift_of(c, k);
        c.counters.config_writes++;
        break;
    case CmdEnOp:
        if(!after_preactive) {
            c.counters.rejected_commands++;
            break;
        }
        for(Chip& chip : c.chips) chip.operating = true;
        break;
    case CmdDisOp:
        for(Chip& chip : c.chips) chip.operating = false;
        break;
    case CmdPreactive:
    case CmdReadCfg1:
    case CmdReadCfg2:
    case CmdReadCfg3:
    case CmdReadCfg4:
    case CmdWriteCfg5Dbg:
    case CmdMbist: break;
    default: c.counters.rejected_commands++; break;
    }
}

void end_latch_run(Chain& c) {
    if(c.latch_run == 0) return;
    uint32_t command = c.latch_run;
    c.latch_run = 0;
    execute(c, command);
}

/* One data clock: the bit enters the nearest chip and every chip passes its top bit on. */
void clock_one(Chain& c, bool latch, bool data) {
    if(!latch) end_latch_run(c);
    c.shift_high = (uint16_t)((c.shift_high << 1) | (uint16_t)(c.shift_low >> 127));
    c.shift_low = (c.shift_low << 1) | (data ? 1u : 0u);
    if(latch) c.latch_run++;
    c.counters.clocks++;
}

/* count (1..60) data clocks with the latch low all along, as most of a frame is: bits holds
 * their data, the first clocked in its highest bit. */
void clock_data(Chain& c, uint64_t bits, int count) {
    end_latch_run(c);
    c.shift_high = (uint16_t)(((uint64_t)c.shift_high << count) | (uint64_t)(c.shift_low >> (128 - count)));
    c.shift_low = (c.shift_low << count) | bits;
    c.counters.clocks += (uint32_t)count;
}

uint8_t data_nibble(uint8_t byte) {
    return (uint8_t)(((byte >> 3) & 0x8) | ((byte >> 2) & 0x4) | ((byte >> 1) & 0x2) | (byte & 0x1));
}

/* Eight bytes as loaded from memory, none with a latch bit: their 32 data bits, the first
 * byte's in the highest nibble. */
constexpr uint64_t kLatchBits = 0xAAAAAAAAAAAAAAAAull;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes are loaded eight at a time, the first lowest");

uint32_t data_nibbles(uint64_t word) {
    uint64_t x = __builtin_bswap64(word); /* the first byte on top */
    x = (x | (x >> 1)) & 0x3333333333333333ull;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
    return (uint32_t)x;
}

int row_selected_line(uint8_t value) {
    for(int j = 0; j < kLines; j++) {
        if(kRowSelect[j] == value) return j;
    }
    return -1;
}

bool all_operating(const Chain& c) {
    for(const Chip& chip : c.chips) {
        if(!chip.operating) return false;
    }
    return true;
}

/* The chips the driver encodes for one pixel: nearest chip red of the leftmost group. */
int chip_of(int group, int colour_rgb) {
    int byte = 2 - colour_rgb; /* the stream carries blue, green, red */
    int word = 3 * (2 - group) + byte;
    return kChips - 1 - word;
}

int row_of_channel(int channel) {
    return channel >= 8 ? channel - 8 : 15 - channel;
}

const HostGpioPort* const kSupplyPort = &host_gpio_ports[1];
constexpr uint16_t kSupplyPin = 1u << 12;

void on_supply(bool level, uint64_t time_ns, void* context) {
    (void)time_ns;
    (void)context;
    host_led_chain_set_powered(level);
}

} // namespace

extern "C" {

void host_led_chain_connect_supply(void) {
    host_gpio_unwatch(kSupplyPort, kSupplyPin, on_supply, nullptr);
    host_gpio_watch(kSupplyPort, kSupplyPin, on_supply, nullptr);
    host_led_chain_set_powered(host_gpio_level(kSupplyPort, kSupplyPin));
}

void host_led_chain_reset(void) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    clear_chips(c);
    c.powered = true;
    c.grey_clock = false;
    memset(c.rows, 0x20, sizeof(c.rows));
    c.counters = HostLedChainStatus{};
}

void host_led_chain_set_powered(bool powered) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(c.powered && !powered) clear_chips(c);
    c.powered = powered;
}

void host_led_chain_clock_bytes(const uint8_t* bytes, size_t count) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    if(!c.powered) return;
    for(size_t i = 0; i < count;) {
        /* Bytes with the latch low in all four clocks go in together: eight at once when they
         * can, then one by one, up to 60 clocks. */
        uint64_t bits = 0;
        int clocks = 0;
        uint64_t word;
        if(i + 8 <= count && (memcpy(&word, bytes + i, 8), (word & kLatchBits) == 0)) {
            bits = data_nibbles(word);
            clocks = 32;
            i += 8;
        }
        while(i < count && clocks < 60 && (bytes[i] & 0xAA) == 0) {
            bits = (bits << 4) | data_nibble(bytes[i++]);
            clocks += 4;
        }
        if(clocks) clock_data(c, bits, clocks);
        if(i == count || (bytes[i] & 0xAA) == 0) continue;
        const uint8_t byte = bytes[i++];
        for(int bit = 6; bit >= 0; bit -= 2) {
            clock_one(c, (byte >> (bit + 1)) & 1, (byte >> bit) & 1);
        }
    }
    /* The clock stops and the latch line returns low: a pending command takes effect. */
    end_latch_run(c);
}

void host_led_chain_set_rows(const uint8_t* rows, size_t count) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    memcpy(c.rows, rows, count < (size_t)kLines ? count : (size_t)kLines);
}

void host_led_chain_set_grey_clock(bool running) {
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.grey_clock = running;
}

void host_led_chain_set_rows_refresh(void (*refresh)(void)) {
    g_rows_refresh = refresh;
}

void host_led_chain_picture(uint16_t* rgb) {
    refresh_rows();
    Chain& c = chain();
    memset(rgb, 0, sizeof(uint16_t) * HOST_LED_CHAIN_WIDTH * HOST_LED_CHAIN_HEIGHT * 3);
    std::lock_guard<std::mutex> lock(c.mutex);
    if(!c.powered || !c.grey_clock || !all_operating(c)) return;
    for(int period = 0; period < kLines; period++) {
        int line = row_selected_line(c.rows[period]);
        if(line < 0) continue;
        for(int group = 0; group < 3; group++) {
            int x = 24 * group + line;
            for(int channel = 0; channel < kChannels; channel++) {
                int y = row_of_channel(channel);
                uint16_t* pixel = rgb + ((size_t)y * HOST_LED_CHAIN_WIDTH + x) * 3;
                for(int colour = 0; colour < 3; colour++) {
                    pixel[colour] = c.chips[chip_of(group, colour)].pwm[period][channel];
                }
            }
        }
    }
}

void host_led_chain_picture_srgb(uint8_t* rgb) {
    constexpr size_t kValues = HOST_LED_CHAIN_WIDTH * HOST_LED_CHAIN_HEIGHT * 3;
    static uint16_t pwm[kValues];
    static std::mutex picture_mutex;
    std::lock_guard<std::mutex> lock(picture_mutex);
    host_led_chain_picture(pwm);
    for(size_t i = 0; i < kValues; i++) {
        double linear = pwm[i] / 65535.0;
        double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
        rgb[i] = (uint8_t)std::lround(encoded * 255.0);
    }
}

HostLedChainStatus host_led_chain_status(void) {
    refresh_rows();
    Chain& c = chain();
    std::lock_guard<std::mutex> lock(c.mutex);
    HostLedChainStatus status = c.counters;
    status.powered = c.powered;
    status.operating = all_operating(c);
    status.grey_clock = c.grey_clock;
    status.write_position = c.write_position;
    for(int i = 0; i < kChips; i++) memcpy(status.config[i], c.chips[i].config, sizeof(status.config[i]));
    memcpy(status.rows, c.rows, sizeof(status.rows));
    return status;
}

} // extern "C"
