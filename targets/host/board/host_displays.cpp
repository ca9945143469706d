/*
 * Produces a periodic refresh pulse on a GPIO line from kernel events, and turns what the two
 * displays show into PNG files and text replies. host_displays_power_on connects the LED chain's
 * supply, starts the pulse and registers the control commands. The start, the edge events, the
 * line's seen hook and the kernel's stop hook share one locked FrameSignal, whose event_pending
 * flag keeps a single chain of edges going. A screenshot passes from a display's state through an
 * Image and the PNG encoder to a renamed file.
 */
#include "host_displays.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <host_board_chips.h>
#include <host_board_gpio.h>
#include <host_control.h>
#include <host_kernel.h>

#include "led_chain.h"

namespace {

const HostGpioPort* const kFrPort = &host_gpio_ports[2];
constexpr uint16_t kFrPin = 1u << 5;
constexpr uint64_t kFrPulseNs = 20000;
constexpr int kExti5Exception = 16 + 16;

/* The refreshes follow one another every period from the moment the signal started; edges are
 * made only while the line is seen (see host_board_gpio.h): otherwise it rests low and the
 * signal runs no events, and it takes up the next refresh once the line is seen again. */
struct FrameSignal {
    std::mutex mutex;
    bool running = false;
    // Registered for the present kernel run; frame_signal_stopped clears it, so the next start
    // registers again.
    bool stop_hook = false;
    // Set once and kept across kernel runs, so the GPIO hook is registered a single time.
    bool seen_hook = false;
    // The answer of the last query in frame_signal_seen. It outlives a stop, which lets a restart
    // schedule without waiting for the hook.
    bool seen = false;
    bool event_pending = false; /* an edge's event is scheduled */
    uint64_t origin_ns = 0; /* a refresh began here */
};

FrameSignal& frame_signal() {
    static FrameSignal* f = new FrameSignal();
    return *f;
}

/* A new kernel run (a test case) starts without pending events. */
void frame_signal_stopped(void*) {
    std::lock_guard<std::mutex> lock(frame_signal().mutex);
    // seen and seen_hook stay as they are. Clearing event_pending matters: left set, it would keep
    // the next run from scheduling its first edge.
    frame_signal().running = false;
    frame_signal().stop_hook = false;
    frame_signal().event_pending = false;
}

void frame_signal_edge(void* context);

/* Under the signal's lock: the event of the next refresh after now. */
void schedule_next_refresh(FrameSignal& f) {
    uint64_t now = host_kernel_time_ns();
    // Counted from the origin, so late events do not add up to a drift. With period P, a time 2.5
    // P after the origin gives 3 P; exactly 2 P also gives 3 P, so the result lies strictly after
    // now.
    uint64_t next = f.origin_ns + ((now - f.origin_ns) / HOST_OLED_FR_PERIOD_NS + 1) * HOST_OLED_FR_PERIOD_NS;
    f.event_pending = true;
    // The context is only a flag: non-null asks for the rising edge, null for the falling one.
    host_kernel_event_at(next, kExti5Exception, frame_signal_edge, (void*)1);
}

/* In interrupt context: the rising edge at a refresh, the falling one 20 us later. */
void frame_signal_edge(void* context) {
    bool rising = context != nullptr;
    FrameSignal& f = frame_signal();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        // This event is used up. Cleared before the early returns, so that a later start or seen
        // call can schedule a new one.
        f.event_pending = false;
        if(!f.running) return;
        // Only a rising edge is dropped when nobody sees the line; a falling one still runs, so a
        // pulse that has begun ends low.
        if(rising && !f.seen) return;
        f.event_pending = true;
        if(rising) {
            host_kernel_event_at(host_kernel_time_ns() + kFrPulseNs, kExti5Exception, frame_signal_edge, nullptr);
        } else if(f.seen) {
            schedule_next_refresh(f);
        } else {
            f.event_pending = false;
        }
    }
    // A dark panel gives no rising edge, but the falling event is already scheduled above, so the
    // chain goes on and pulses return once the panel is lit.
    if(rising) {
        HostSsd1320State panel = host_ssd1320_state();
        if(!panel.panel_supply || !panel.display_on) return;
    }
    host_gpio_drive(kFrPort, kFrPin, rising ? 1 : 0);
}

/* The line's state is asked again rather than taken from the call: calls from two threads that
 * change it at once may arrive in either order, and the last one must see how it ends. */
void frame_signal_seen(bool, void*) {
    FrameSignal& f = frame_signal();
    std::lock_guard<std::mutex> lock(f.mutex);
    // Asked under the lock, so the stored value and the scheduling decision belong to the same
    // answer.
    bool seen = host_gpio_seen(kFrPort, kFrPin);
    f.seen = seen;
    // A pending edge carries the chain on by itself; a second event would start another chain
    // beside it.
    if(seen && f.running && !f.event_pending) schedule_next_refresh(f);
}

void frame_signal_start() {
    FrameSignal& f = frame_signal();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        if(!f.stop_hook) {
            f.stop_hook = true;
            host_kernel_on_stop(frame_signal_stopped, nullptr);
        }
        if(f.running) return;
        f.running = true;
        // The origin is set before anything is scheduled, since the next refresh is worked out
        // from it.
        f.origin_ns = host_kernel_time_ns();
        if(f.seen_hook) {
            // On a restart the hook is already in place and may have no change to report, so the
            // first refresh is scheduled here from the remembered state.
            if(f.seen && !f.event_pending) schedule_next_refresh(f);
            return;
        }
        f.seen_hook = true;
    }
    host_gpio_on_seen(kFrPort, kFrPin, frame_signal_seen, nullptr);
    // Takes up the state the line has now, as the hook reports changes. It locks the mutex itself,
    // so it has to run after the block above; its first argument is ignored.
    frame_signal_seen(true, nullptr);
}

// Rows run without padding, 3 bytes a pixel for RGB and 1 for grey; encode_png derives the row
// length from that.
struct Image {
    uint32_t width;
    uint32_t height;
    int colour_type; /* PNG_COLOR_TYPE_RGB or PNG_COLOR_TYPE_GRAY */
    std::vector<uint8_t> pixels;
};

Image front_picture() {
    constexpr uint32_t kScale = HOST_SCREENSHOT_FRONT_SCALE;
    std::vector<uint8_t> leds(HOST_LED_CHAIN_WIDTH * HOST_LED_CHAIN_HEIGHT * 3);
    host_led_chain_picture_srgb(leds.data());
    Image image{HOST_LED_CHAIN_WIDTH * kScale, HOST_LED_CHAIN_HEIGHT * kScale, PNG_COLOR_TYPE_RGB, {}};
    image.pixels.resize((size_t)image.width * image.height * 3);
    for(uint32_t y = 0; y < image.height; y++) {
        for(uint32_t x = 0; x < image.width; x++) {
            // Each LED becomes a square of kScale by kScale pixels. If kScale were 4, pixel column
            // 9 would take LED 9 / 4 = 2.
            const uint8_t* led = &leds[((y / kScale) * HOST_LED_CHAIN_WIDTH + x / kScale) * 3];
            memcpy(&image.pixels[((size_t)y * image.width + x) * 3], led, 3);
        }
    }
    return image;
}

Image back_picture() {
    constexpr uint32_t kScale = HOST_SCREENSHOT_BACK_SCALE;
    std::vector<uint8_t> levels((size_t)HOST_SSD1320_WIDTH * HOST_SSD1320_HEIGHT);
    HostSsd1320State state = host_ssd1320_state();
    host_ssd1320_frame(levels.data());
    // The controller can still hold a picture while the panel is dark; the screenshot shows what
    // an onlooker would see.
    if(!state.panel_supply || !state.display_on) std::fill(levels.begin(), levels.end(), 0);
    Image image{HOST_SSD1320_WIDTH * kScale, HOST_SSD1320_HEIGHT * kScale, PNG_COLOR_TYPE_GRAY, {}};
    image.pixels.resize((size_t)image.width * image.height);
    for(uint32_t y = 0; y < image.height; y++) {
        for(uint32_t x = 0; x < image.width; x++) {
            uint8_t level = levels[(size_t)(y / kScale) * HOST_SSD1320_WIDTH + x / kScale];
            // Spreads levels 0 to 15 over the whole 8-bit range: 8 becomes 136 and 15 becomes 255.
            image.pixels[(size_t)y * image.width + x] = (uint8_t)(level * 17);
        }
    }
    return image;
}

/* libpng reports errors by a long jump back here; nothing with a destructor lives in this frame. */
bool encode_png(FILE* file, const Image* image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if(!png) return false;
    png_infop info = png_create_info_struct(png);
    // A failed allocation of info and a later libpng error share this exit. The jump target is set
    // before the first call that can fail by jumping.
    if(!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, image->width, image->height, 8, image->colour_type, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Width times 3 for RGB, width for grey. The height must not be zero.
    size_t row_bytes = image->pixels.size() / image->height;
    for(uint32_t y = 0; y < image->height; y++) {
        png_write_row(png, const_cast<png_bytep>(&image->pixels[y * row_bytes]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

/* Written beside and renamed into place, so a reader never sees half a picture. */
bool write_png(const std::string& path, const Image& image, std::string* error) {
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the old picture in one step.
    std::string temporary = path + ".new";
    FILE* file = fopen(temporary.c_str(), "wb");
    if(!file) {
        *error = temporary + ": " + strerror(errno);
        return false;
    }
    bool encoded = encode_png(file, &image);
    // Closing writes out the last buffered bytes, so a full disk may show only here. The file is
    // closed even when encoding failed.
    bool closed = fclose(file) == 0;
    if(!encoded || !closed) {
        unlink(temporary.c_str());
        *error = path + ": cannot write the picture";
        return false;
    }
    if(rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool screenshot_command(int argc, const char* const* argv, HostControlReply* reply, void* context) {
    (void)context;
    if(argc != 2) {
        host_control_reply(reply, "usage: screenshot DIR");
        return false;
    }
    char error[512];
    if(!host_screenshot_write(argv[1], error, sizeof(error))) {
        host_control_reply(reply, "%s", error);
        return false;
    }
    host_control_reply(reply, "%s/front.png\n%s/back.png", argv[1], argv[1]);
    return true;
}

/* The chain's own account of what reached it, so that a check can tell a matrix that shows
 * black from one whose pipeline never ran. */
bool leds_command(int argc, const char* const* argv, HostControlReply* reply, void* context) {
    (void)argv;
    (void)context;
    if(argc != 1) {
        host_control_reply(reply, "usage: leds");
        return false;
    }
    HostLedChainStatus s = host_led_chain_status();
    std::vector<uint16_t> picture(HOST_LED_CHAIN_WIDTH * HOST_LED_CHAIN_HEIGHT * 3);
    host_led_chain_picture(picture.data());
    int lit = 0;
    // An LED counts once however many of its three channels are on: (0, 0, 5) adds 1.
    for(size_t i = 0; i < picture.size(); i += 3) lit += picture[i] || picture[i + 1] || picture[i + 2];
    int rows_on = 0;
    for(uint8_t row : s.rows) rows_on += row != 0x20;
    host_control_reply(reply,
        "powered %s\noperating %s\ngrey_clock %s\nrows_on %d\nvsyncs %u\nframes %u\nconfig_writes %u\n"
        "rejected_commands %u\nlit %d\nconfig",
        s.powered ? "yes" : "no", s.operating ? "yes" : "no", s.grey_clock ? "yes" : "no", rows_on, (unsigned)s.vsyncs,
        (unsigned)s.frames, (unsigned)s.config_writes, (unsigned)s.rejected_commands, lit);
    // Adds to the reply begun above, which ends in "config" without a line break, so the registers
    // of all chips follow on one line.
    for(int chip = 0; chip < HOST_LED_CHAIN_CHIPS; chip++) {
        host_control_reply(reply, " %04X:%04X:%04X:%04X", s.config[chip][0], s.config[chip][1], s.config[chip][2],
            s.config[chip][3]);
    }
    return true;
}

/* The OLED controller's own account, for the same reason. */
bool oled_command(int argc, const char* const* argv, HostControlReply* reply, void* context) {
    (void)argv;
    (void)context;
    if(argc != 1) {
        host_control_reply(reply, "usage: oled");
        return false;
    }
    HostSsd1320State s = host_ssd1320_state();
    std::vector<uint8_t> frame(HOST_SSD1320_WIDTH * HOST_SSD1320_HEIGHT);
    // Unlike back_picture, this counts the controller's frame as it is: lit can be above zero
    // while display_on says no.
    host_ssd1320_frame(frame.data());
    int lit = 0;
    for(uint8_t level : frame) lit += level != 0;
    host_control_reply(reply, "panel_supply %s\ndisplay_on %s\ncontrast %u\ncommands %u\ndata_bytes %u\nlit %d",
        s.panel_supply ? "yes" : "no", s.display_on ? "yes" : "no", (unsigned)s.contrast, (unsigned)s.commands,
        (unsigned)s.data_bytes, lit);
    return true;
}

} // namespace

extern "C" {

bool host_screenshot_write(const char* directory, char* error, size_t error_size) {
    std::string message;
    std::string dir = directory ? directory : "";
    bool ok = !dir.empty();
    if(!ok) message = "no folder given";
    // Makes only the last folder of the path; a missing parent is an error. An existing name
    // passes here, and the stat below tells a folder from a plain file.
    if(ok && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        message = dir + ": " + strerror(errno);
        ok = false;
    }
    struct stat st;
    if(ok && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        message = dir + ": not a folder";
        ok = false;
    }
    // The first failure stops the chain: without the front picture the back one is not drawn. If
    // only the back fails, the new front.png stays.
    ok = ok && write_png(dir + "/front.png", front_picture(), &message);
    ok = ok && write_png(dir + "/back.png", back_picture(), &message);
    // The caller may pass no buffer; a message too long for it is cut.
    if(!ok && error && error_size) snprintf(error, error_size, "%s", message.c_str());
    return ok;
}

void host_displays_power_on(void) {
    host_led_chain_connect_supply();
    frame_signal_start();
    host_control_register("screenshot", "DIR: write DIR/front.png and DIR/back.png of both displays",
        screenshot_command, nullptr);
    host_control_register("leds",
        ": the front LED chain's state (supply, operation, rows on, Vsyncs, frames received, lit LEDs, "
        "configuration of each chip)",
        leds_command, nullptr);
    host_control_register("oled",
        ": the back OLED controller's state (panel supply, display on, contrast, commands and data bytes received, "
        "lit pixels)",
        oled_command, nullptr);
}

} // extern "C"
