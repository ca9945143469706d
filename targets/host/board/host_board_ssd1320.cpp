/*
 * Emulates a display controller that sits on the SPI bus and keeps its picture in memory. Each
 * incoming byte is sorted by the D/C line: command bytes collect until the command is complete and
 * then run, while data bytes land in RAM at a cursor that moves within a window. The host side
 * reads back the state, the picture and a log of commands. Power-on must run first, because it
 * attaches the device to the bus.
 */
#include "host_board_chips.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "host_board_gpio.h"
#include "host_board_i.h"
#include "host_board_spi.h"

namespace {

constexpr int kRamRows = 160;
constexpr int kRamColumns = 80; /* bytes: two pixels each */

struct Ssd1320 {
    std::mutex mutex;
    uint8_t ram[kRamRows][kRamColumns] = {};
    bool display_on = false;
    uint8_t contrast = 0x7F;
    // Window bounds are inclusive and, like the cursor, count RAM bytes across and rows down.
    uint8_t col_start = 0, col_end = kRamColumns - 1, row_start = 0, row_end = kRamRows - 1;
    uint8_t col = 0, row = 0;
    bool vertical = false;
    std::vector<uint8_t> command; /* the command being collected */
    std::vector<uint8_t> log;
    uint32_t commands = 0;
    uint32_t data_bytes = 0;
    HostSpiDevice device{};
};

Ssd1320& oled() {
    static Ssd1320* o = new Ssd1320();
    return *o;
}

/* Opcode and argument bytes of the commands the controller knows; others are one byte. */
size_t command_length(uint8_t opcode) {
    switch(opcode) {
    case 0x15:
    case 0x21:
    case 0x22:
    case 0x75: return 3;
    case 0x20:
    case 0x81:
    case 0xA0:
    case 0xA2:
    case 0xA8:
    case 0xAB:
    case 0xAD:
    case 0xBC:
    case 0xD3:
    case 0xD5:
    case 0xD9:
    case 0xDA:
    case 0xDB: return 2;
    case 0xD8: return 4;
    case 0xBE: return 16;
    default: return 1;
    }
}

/* The first commands since power-on are kept (the start-up sequence and well beyond), not every
 * frame's window for as long as the device runs. */
constexpr size_t kCommandLogLimit = 64 * 1024;

// A command is logged whole or not at all, back to back with no separators. The counter keeps
// going after the log is full.
void run_command(Ssd1320& o) {
    const std::vector<uint8_t>& c = o.command;
    if(o.log.size() + c.size() <= kCommandLogLimit) o.log.insert(o.log.end(), c.begin(), c.end());
    o.commands++;
    // oled_take calls this only once command_length is reached, so the argument indexes below
    // exist.
    switch(c[0]) {
    case 0xAE: o.display_on = false; break;
    case 0xAF: o.display_on = true; break;
    case 0x81: o.contrast = c[1]; break;
    case 0x20: o.vertical = (c[1] & 3u) == 1; break;
    case 0x21:
        // Bounds are clamped to the RAM: arguments 10 and 200 give columns 10 to 79. Setting the
        // window also moves the cursor to its start.
        o.col_start = c[1] < kRamColumns ? c[1] : kRamColumns - 1;
        o.col_end = c[2] < kRamColumns ? c[2] : kRamColumns - 1;
        o.col = o.col_start;
        break;
    case 0x22:
        o.row_start = c[1] < kRamRows ? c[1] : kRamRows - 1;
        o.row_end = c[2] < kRamRows ? c[2] : kRamRows - 1;
        o.row = o.row_start;
        break;
    default: break;
    }
}

// The comparisons use the cursor before its increment, so the end column or row is still written
// before wrapping. With columns 10 to 79, the byte at 79 is stored, then the column returns to 10
// and the row advances.
void oled_data(Ssd1320& o, uint8_t value) {
    o.data_bytes++;
    o.ram[o.row][o.col] = value;
    if(o.vertical) {
        if(o.row++ >= o.row_end) {
            o.row = o.row_start;
            if(o.col++ >= o.col_end) o.col = o.col_start;
        }
    } else if(o.col++ >= o.col_end) {
        o.col = o.col_start;
        if(o.row++ >= o.row_end) o.row = o.row_start;
    }
}

/* Under the controller's lock: one byte, data or command by the D/C line. */
void oled_take(Ssd1320& o, bool data, uint8_t value) {
    if(data) {
        // A data byte discards a half-collected command.
        o.command.clear();
        oled_data(o, value);
        return;
    }
    // The first byte collected is the opcode, which fixes how many must follow.
    o.command.push_back(value);
    if(o.command.size() >= command_length(o.command[0])) {
        run_command(o);
        o.command.clear();
    }
}

void oled_byte(void*, uint8_t value) {
    // A high D/C line means data, a low one a command.
    bool data = host_gpio_level(&host_gpio_ports[2], 1u << 4);
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    oled_take(o, data, value);
}

/* A block: the D/C line cannot change within it. */
void oled_bytes(void*, const uint8_t* bytes, size_t size) {
    bool data = host_gpio_level(&host_gpio_ports[2], 1u << 4);
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    for(size_t i = 0; i < size; i++) oled_take(o, data, bytes[i]);
}

} // namespace

namespace host_board {

void ssd1320_power_on() {
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    memset(o.ram, 0, sizeof(o.ram));
    o.display_on = false;
    o.contrast = 0x7F;
    o.col_start = 0;
    o.col_end = kRamColumns - 1;
    o.row_start = 0;
    o.row_end = kRamRows - 1;
    o.col = o.row = 0;
    o.vertical = false;
    o.command.clear();
    o.log.clear();
    o.commands = o.data_bytes = 0;
    // The context is null because the handlers reach the controller through oled().
    o.device = HostSpiDevice{&host_gpio_ports[0], 1u << 6, oled_byte, nullptr, oled_bytes};
    host_spi_attach(&o.device);
}

} // namespace host_board

extern "C" {

HostSsd1320State host_ssd1320_state(void) {
    Ssd1320& o = oled();
    bool supply = host_gpio_level(&host_gpio_ports[2], 1u << 0);
    std::lock_guard<std::mutex> lock(o.mutex);
    return HostSsd1320State{supply, o.display_on, o.contrast, o.commands, o.data_bytes};
}

// Writes one byte per pixel, 0 to 15. The low nibble is the even column: 0xA3 gives 3, then 10.
void host_ssd1320_frame(uint8_t out[HOST_SSD1320_WIDTH * HOST_SSD1320_HEIGHT]) {
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    for(int y = 0; y < HOST_SSD1320_HEIGHT; y++) {
        for(int x = 0; x < HOST_SSD1320_WIDTH; x++) {
            uint8_t byte = o.ram[y][x / 2];
            out[y * HOST_SSD1320_WIDTH + x] = (x % 2) ? (byte >> 4) : (byte & 0x0Fu);
        }
    }
}

// Returns the full log length even when less was copied, so a caller can ask with size 0 and then
// allocate.
size_t host_ssd1320_command_log(uint8_t* out, size_t size) {
    Ssd1320& o = oled();
    std::lock_guard<std::mutex> lock(o.mutex);
    size_t n = o.log.size() < size ? o.log.size() : size;
    // An empty log may have a null data pointer, which memcpy must not be given.
    if(n) memcpy(out, o.log.data(), n);
    return o.log.size();
}

} // extern "C"
