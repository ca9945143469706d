/*
 * Resets the 917 chip and talks with its boot loader over USART2, either to read the version line
 * or to upload a firmware file with Kermit and wait for the install. Received bytes go from the
 * interrupt into a stream buffer, the event loop collects them into one string, and a state
 * machine matches the expected texts and sends the answers. A public run blocks in the event loop
 * until a step or the watchdog stops it, and the state it stopped in decides the result.
 */
#include "sl_updater.h"

#include <storage.h>
#include <tizo_hal_power.h>
#include <tizo_hal_serial.h>
#include <tizo_hal_serial_control.h>

#include "kermit.h"

#define TAG "SlUpdater"

// Indexed by the throttle, fastest first: 0 asks for 921600 with key '4', 5 for 9600 with key '0'.
// Keep that order, since a throttle past the end is cut to the last row.
const SlUpdaterBaudRate sl_updater_baudrate[SL_UPDATER_BAUD_RATE_COUNT] = {
    {'4', 921600}, {'3', 460800}, {'2', 230400}, {'5', 115200}, {'1', 38400}, {'0', 9600}};

namespace {

constexpr size_t kRxBufferSize = 512;
/* The dialogue's texts are short; a boot loader that talks on without matching is cut to this. */
constexpr size_t kRxStringMax = 2048;
constexpr uint32_t kTickMs = 100;
constexpr uint32_t kKermitTimeoutSeconds = 2;

} // namespace

// The loop, buffers, timer, semaphore and Kermit sender live as long as the object; serial_handle,
// firmware_file and bootloader_version are set only for the length of a run, the last one borrowed
// from the caller.
struct SlUpdater {
    TizoEventLoop* event_loop;
    TizoStreamBuffer* rx_buffer;
    TizoString* rx_string;
    TizoString* bootloader_version;
    TizoHalSerialHandle* serial_handle;
    TizoEventLoopTimer* idle_timer;
    TizoSemaphore* tx_done;
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    uint64_t firmware_size;
    kermit_t* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_context;
    bool running;
    /* The watchdog: silence since this tick, and whether the install time-out is the limit. */
    uint32_t quiet_since;
    bool install_timeout_armed;
};

namespace {

// The cut to 100 comes before the narrowing to eight bits, which would otherwise wrap a late value
// such as 300 to 44.
void progress(SlUpdater* u, SlUpdaterProgressPhase phase, uint32_t percent) {
    if(u->progress_callback) u->progress_callback(phase, (uint8_t)(percent > 100 ? 100 : percent), u->progress_context);
}

// Only asks the loop to end. The run's result comes from bootloader_state, so stopping in any
// state but InstallSuccess counts as a failure.
void stop(SlUpdater* u) {
    TIZO_LOG_I(TAG, "Stopping event loop, state: %d", (int)u->bootloader_state);
    tizo_event_loop_stop(u->event_loop);
}

void on_tx(TizoHalSerialHandle* handle, TizoHalSerialTxEvent event, void* context) {
    UNUSED(handle);
    if(event & TizoHalSerialTxEventComplete) tizo_semaphore_release(static_cast<SlUpdater*>(context)->tx_done);
}

/* In interrupt context: only moves the bytes on. */
void on_rx(TizoHalSerialHandle* handle, TizoHalSerialRxEvent event, void* context) {
    SlUpdater* u = static_cast<SlUpdater*>(context);
    if(!(event & TizoHalSerialRxEventData)) return;
    while(tizo_hal_serial_rx_available(handle)) {
        uint8_t byte = tizo_hal_serial_rx(handle);
        tizo_stream_buffer_send(u->rx_buffer, &byte, 1, 0);
    }
}

/* The bytes through the port's DMA, waiting until they have left: the time on the line at the
 * rate, and a second more. Returns the bytes sent (0 when they did not leave in time). */
size_t send_bytes(SlUpdater* u, const uint8_t* bytes, size_t size) {
    if(size == 0) return 0;
    uint32_t baud = tizo_hal_serial_get_baud_rate(u->serial_handle);
    // Ten bits a byte on the line: 9024 bytes at 9600 baud give 9400 ms. The 64-bit product keeps
    // large sizes from overflowing, and a rate of 0 is kept out of the division.
    uint32_t line_ms = baud ? (uint32_t)((uint64_t)size * 10u * 1000u / baud) : 0;
    tizo_hal_serial_dma_tx(u->serial_handle, bytes, size);
    // The wait also keeps the caller's bytes in place while the DMA reads them, which matters for
    // send_char's local byte.
    if(tizo_semaphore_acquire(u->tx_done, line_ms + 1000) != TizoStatusOk) {
        TIZO_LOG_E(TAG, "Serial transmit timed out");
        return 0;
    }
    /* The answer is awaited from the end of what was sent: at a low rate a long packet alone
     * takes longer on the line than the watchdog's period. */
    u->quiet_since = tizo_get_tick();
    return size;
}

bool send_char(SlUpdater* u, char c) {
    uint8_t byte = (uint8_t)c;
    return send_bytes(u, &byte, 1) == 1;
}

// Kermit pulls the file through this. The added 1 keeps an empty file from dividing by zero and
// holds the report under 100: after the last byte of 1000, 100000 / 1001 gives 99.
size_t kermit_read(void* context, uint8_t* buffer, size_t length) {
    SlUpdater* u = static_cast<SlUpdater*>(context);
    size_t got = storage_file_read(u->firmware_file, buffer, length);
    uint64_t position = storage_file_tell(u->firmware_file);
    progress(u, SL_UPDATER_PROGRESS_PHASE_UPLOADING, (uint32_t)(position * 100u / (u->firmware_size + 1)));
    return got;
}

size_t kermit_send(void* context, const uint8_t* bytes, size_t length) {
    return send_bytes(static_cast<SlUpdater*>(context), bytes, length);
}

const kermit_io_t kKermitIo = {kermit_read, kermit_send};

/* The text occurred: the received text is emptied and the step proceeds. */
bool take(SlUpdater* u, const char* text) {
    // The text may arrive in pieces, so a miss leaves the string as it is for the next read to
    // complete. A match drops everything received, also what came behind the text.
    if(tizo_string_search_str(u->rx_string, text, 0) == TIZO_STRING_FAILURE) return false;
    tizo_string_reset(u->rx_string);
    return true;
}

const SlUpdaterBaudRate& baud_row(const SlUpdater* u) {
    return sl_updater_baudrate[u->baud_throttle];
}

// The key has to leave at the old rate before the port changes, and send_char waits for that. 'U'
// is 0x55, whose alternating bits give the measurement its edges. A failed measurement is only
// logged.
void change_baud_rate(SlUpdater* u) {
    const SlUpdaterBaudRate& row = baud_row(u);
    char key[2] = {row.key, 0};
    send_char(u, row.key);
    TIZO_LOG_I(TAG, "UART Baud Rate speed request sent: %s", key);
    tizo_hal_serial_set_baud_rate(u->serial_handle, row.baud);
    TIZO_LOG_I(TAG, "Reference baud set %ld", (long)row.baud);
    /* Armed before the 'U' goes out: the boot loader answers it with the 'U' to measure as soon
     * as it has arrived, which may be before this thread runs again once it has been sent. */
    tizo_hal_serial_auto_baud_rate_start(u->serial_handle, TizoHalSerialAutoBaudRateMode0x55Frame);
    send_char(u, 'U');
    if(tizo_hal_serial_auto_baud_rate_wait(u->serial_handle, SL_UPDATER_AUTO_BAUD_TIMEOUT_MS)) {
        TIZO_LOG_I(TAG, "Baud rate auto set %ld", (long)tizo_hal_serial_get_baud_rate(u->serial_handle));
    } else {
        TIZO_LOG_E(TAG, "Baud rate auto set failed");
    }
    u->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
}

/* One step of the dialogue for the text received so far. */
void dialogue(SlUpdater* u) {
    // A step whose text has not come returns with the state unchanged, and on_rx_buffer calls
    // again when more arrives.
    switch(u->bootloader_state) {
    case Si917BootloaderStateInit:
        if(!take(u, "Enter 'U'")) return;
        send_char(u, 'U');
        TIZO_LOG_I(TAG, "Leader sent: %c", 'U');
        u->bootloader_state = Si917BootloaderStateBoot;
        return;
    case Si917BootloaderStateBoot:
        if(u->bootloader_mode == Si917BootloaderModeProbe) {
            size_t at = tizo_string_search_str(u->rx_string, "BootLoader Version", 0);
            if(at == TIZO_STRING_FAILURE) return;
            /* The version line ends at its own CR: the menu may have come in the same read. */
            size_t cr = tizo_string_search_char(u->rx_string, '\r', at);
            if(cr == TIZO_STRING_FAILURE) return;
            // The CR was searched from the match on, so an earlier one does not count: in
            // "\r\nBootLoader Version X\r" the match is at 2, the CR at 22, and 20 characters are
            // copied.
            tizo_string_set_n(u->bootloader_version, u->rx_string, at, cr - at);
            tizo_string_reset(u->rx_string);
            TIZO_LOG_I(TAG, "Probe success");
            // Nothing is installed in a probe, but this is the state that sl_update_inner_run
            // takes as success.
            u->bootloader_state = Si917BootloaderStateInstallSuccess;
            stop(u);
            return;
        }
        if(!take(u, "Change UART Baud Rate\r\n")) return;
        send_char(u, 'b');
        TIZO_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
        u->bootloader_state = Si917BootloaderStateChangeBaudRate;
        return;
    case Si917BootloaderStateChangeBaudRate:
        if(!take(u, "5 115200\r\n")) return;
        change_baud_rate(u);
        return;
    case Si917BootloaderStateChangeBaudRateNewLeader:
        // Unlike the steps around it, this one sends before it looks: each read in this state
        // brings another 'U', including the read that holds the confirmation.
        send_char(u, 'U');
        TIZO_LOG_I(TAG, "New Leader sent: %c", 'U');
        if(!take(u, "Baud Rate was updated successfully!")) return;
        TIZO_LOG_I(TAG, "BL baud rate set to %ld", (long)baud_row(u).baud);
        u->bootloader_state = Si917BootloaderStateSetImageType;
        return;
    case Si917BootloaderStateSetImageType: {
        if(!take(u, "Enter Next Command")) return;
        tizo_delay_ms(10);
        // Type, slot and prompts go together: a stack image takes 'B' and slot 0, any other takes
        // '4' and slot 1, each the lowest slot its prompt offers.
        char type = u->is_stack_image ? 'B' : '4';
        send_char(u, type);
        TIZO_LOG_I(TAG, "Image type set to: %c", type);
        u->bootloader_state = Si917BootloaderStateSetImageSlot;
        return;
    }
    case Si917BootloaderStateSetImageSlot: {
        if(!take(u, u->is_stack_image ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)")) return;
        char slot = u->is_stack_image ? '0' : '1';
        send_char(u, slot);
        TIZO_LOG_I(TAG, "Image slot set to: %c", slot);
        u->bootloader_state = Si917BootloaderStateKermitInit;
        return;
    }
    case Si917BootloaderStateKermitInit:
        if(!take(u, u->is_stack_image ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)")) return;
        TIZO_LOG_W(TAG, "Kermit init");
        u->bootloader_state = Si917BootloaderStateKermitSend;
        if(!kermit_start(u->kermit, kKermitTimeoutSeconds)) {
            TIZO_LOG_E(TAG, "Kermit error");
            stop(u);
        }
        return;
    case Si917BootloaderStateKermitSend: {
        // The string carries binary packets in this state, so its size is passed along. It is
        // emptied after every feed: the sender itself has to keep a half received packet.
        bool ok = kermit_feed_serial_data(u->kermit, reinterpret_cast<const uint8_t*>(tizo_string_get_cstr(u->rx_string)),
            tizo_string_size(u->rx_string));
        tizo_string_reset(u->rx_string);
        if(!ok) {
            TIZO_LOG_E(TAG, "Kermit error");
            stop(u);
            return;
        }
        if(kermit_is_active(u->kermit)) return;
        TIZO_LOG_I(TAG, "Kermit upload complete");
        u->bootloader_state = Si917BootloaderStateWaitInstall;
        progress(u, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
        return;
    }
    case Si917BootloaderStateWaitInstall:
        if(take(u, "Upgradation Successful")) {
            TIZO_LOG_W(TAG, "Install success");
            u->bootloader_state = Si917BootloaderStateInstallSuccess;
            stop(u);
        } else if(take(u, "Upgradation Failed")) {
            TIZO_LOG_E(TAG, "Install failed");
            u->bootloader_state = Si917BootloaderStateInstallFail;
            stop(u);
        }
        return;
    default: TIZO_LOG_E(TAG, "Invalid state: %d", (int)u->bootloader_state); stop(u); return;
    }
}

void on_rx_buffer(void* object, void* context) {
    UNUSED(object);
    SlUpdater* u = static_cast<SlUpdater*>(context);
    char chunk[64];
    bool any = false;
    for(;;) {
        size_t n = tizo_stream_buffer_receive(u->rx_buffer, chunk, sizeof(chunk), 0);
        if(n == 0) break;
        any = true;
        for(size_t i = 0; i < n; i++) tizo_string_push_back(u->rx_string, chunk[i]);
    }
    if(!any) return;
    u->quiet_since = tizo_get_tick();
    if(tizo_string_size(u->rx_string) > kRxStringMax) {
        // Keeps the end of the text, where a half received match may still be growing: of 2100
        // characters the first 52 go and 2048 stay.
        tizo_string_right(u->rx_string, tizo_string_size(u->rx_string) - kRxStringMax);
    }
    dialogue(u);
}

uint32_t install_timeout_ms(const SlUpdater* u) {
    return (uint32_t)u->install_timeout_seconds * 1000u;
}

/* Fires when the silence may have reached the limit: 3 s, or the install time-out once armed
 * (after 3 s of silence while the boot loader installs). */
void on_watchdog(void* context) {
    SlUpdater* u = static_cast<SlUpdater*>(context);
    uint32_t limit = u->install_timeout_armed ? install_timeout_ms(u) : SL_UPDATER_WATCHDOG_MS;
    // Unsigned subtraction, so the difference stays right when the tick counter wraps.
    uint32_t quiet = tizo_get_tick() - u->quiet_since;
    if(quiet < limit) {
        // New data does not touch the timer; it only moves quiet_since. With a limit of 3000 and
        // the last byte 1000 ticks ago, the timer is set for the remaining 2000.
        tizo_event_loop_timer_start(u->idle_timer, limit - quiet);
        return;
    }
    // The first long silence after the upload is taken as the install at work, and quiet_since
    // starts over to give it the full time. A time-out of 0 becomes a 1 ms timer whose firing ends
    // the run.
    if(u->bootloader_state == Si917BootloaderStateWaitInstall && !u->install_timeout_armed) {
        TIZO_LOG_I(TAG, "Setting install timeout to %d seconds", (int)u->install_timeout_seconds);
        u->install_timeout_armed = true;
        u->quiet_since = tizo_get_tick();
        tizo_event_loop_timer_start(u->idle_timer, install_timeout_ms(u) ? install_timeout_ms(u) : 1);
        return;
    }
    TIZO_LOG_W(TAG, "Watchdog expired");
    stop(u);
}

void on_tick(void* context) {
    SlUpdater* u = static_cast<SlUpdater*>(context);
    // A time-out of 0 must not reach the division below. With 30 s, 7500 ms of silence report 25;
    // text received meanwhile moves quiet_since and sets the percentage back.
    if(!u->install_timeout_armed || install_timeout_ms(u) == 0) return;
    uint32_t total = install_timeout_ms(u);
    uint32_t elapsed = tizo_get_tick() - u->quiet_since;
    progress(u, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, elapsed * 100u / total);
}

bool sl_update_inner_run(SlUpdater* u, Si917BootloaderMode mode, uint8_t baud_throttle) {
    tizo_check(!u->running);
    u->running = true;
    u->baud_throttle = baud_throttle < SL_UPDATER_BAUD_RATE_COUNT ? baud_throttle : SL_UPDATER_BAUD_RATE_COUNT - 1;
    kermit_reset_state(u->kermit);
    tizo_string_reset(u->rx_string);
    tizo_stream_buffer_reset(u->rx_buffer);
    u->install_timeout_armed = false;
    u->quiet_since = tizo_get_tick();
    tizo_event_loop_timer_start(u->idle_timer, SL_UPDATER_WATCHDOG_MS);
    u->bootloader_mode = mode;
    u->bootloader_state = Si917BootloaderStateInit;

    u->serial_handle = tizo_hal_serial_control_acquire(TizoHalSerialIdUsart2);
    if(!u->serial_handle) {
        TIZO_LOG_E(TAG, "The boot loader's serial port is in use");
        tizo_event_loop_timer_stop(u->idle_timer);
        u->running = false;
        return false;
    }
    tizo_hal_serial_init(u->serial_handle, SL_UPDATER_RESET_BAUD);
    tizo_hal_serial_dma_init(u->serial_handle);
    // The callbacks are in place before reception starts, and reception before the chip is reset,
    // so the boot loader's first text is not lost.
    tizo_hal_serial_set_tx_callback(u->serial_handle, on_tx, u);
    tizo_hal_serial_set_rx_callback(u->serial_handle, on_rx, u);
    tizo_hal_serial_async_rx_start(u->serial_handle, false);

    tizo_hal_power_reset_917(true);
    send_char(u, 0x00);

    tizo_event_loop_run(u->event_loop);

    // Runs after success and failure alike. Reception stops before its callback is withdrawn, and
    // the port is given back last.
    tizo_event_loop_timer_stop(u->idle_timer);
    tizo_hal_power_reset_917(false);
    tizo_hal_serial_async_rx_stop(u->serial_handle);
    tizo_hal_serial_set_rx_callback(u->serial_handle, nullptr, nullptr);
    tizo_hal_serial_set_tx_callback(u->serial_handle, nullptr, nullptr);
    tizo_hal_serial_control_release(u->serial_handle);
    u->serial_handle = nullptr;
    u->running = false;
    return u->bootloader_state == Si917BootloaderStateInstallSuccess;
}

} // namespace

extern "C" {

SlUpdater* sl_updater_alloc(void) {
    TIZO_LOG_I(TAG, "Starting");
    SlUpdater* u = static_cast<SlUpdater*>(tizo_malloc(sizeof(SlUpdater)));
    u->event_loop = tizo_event_loop_alloc();
    tizo_event_loop_tick_set(u->event_loop, kTickMs, on_tick, u);
    u->rx_buffer = tizo_stream_buffer_alloc(kRxBufferSize, 1);
    tizo_event_loop_subscribe_stream_buffer(u->event_loop, u->rx_buffer, TizoEventLoopEventIn, on_rx_buffer, u);
    u->rx_string = tizo_string_alloc();
    u->idle_timer = tizo_event_loop_timer_alloc(u->event_loop, on_watchdog, TizoEventLoopTimerTypePeriodic, u);
    u->tx_done = tizo_semaphore_alloc(1, 0);
    u->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    u->kermit = kermit_alloc(&kKermitIo, u);
    return u;
}

// A null or running updater is a crash. The timer and the subscription go before the event loop
// they hang on, and the subscription before the buffer it watches.
void sl_updater_free(SlUpdater* u) {
    tizo_check(u && !u->running);
    kermit_free(u->kermit);
    tizo_record_close(RECORD_STORAGE);
    tizo_semaphore_free(u->tx_done);
    tizo_event_loop_timer_free(u->idle_timer);
    tizo_event_loop_unsubscribe(u->event_loop, u->rx_buffer);
    tizo_stream_buffer_free(u->rx_buffer);
    tizo_string_free(u->rx_string);
    tizo_event_loop_free(u->event_loop);
    tizo_free(u);
    TIZO_LOG_I(TAG, "Stopped");
}

// The callback runs inside the event loop, so time spent in it holds up the dialogue and the
// upload. Null turns the reports off.
void sl_updater_set_progress_callback(SlUpdater* u, SlUpdaterProgressCallback callback, void* context) {
    tizo_check(u);
    u->progress_callback = callback;
    u->progress_context = context;
}

bool sl_updater_run(SlUpdater* u, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
    uint8_t baud_throttle) {
    tizo_check(u && firmware_path);
    // Checked here as well as in sl_update_inner_run, because firmware_file is overwritten before
    // that call.
    tizo_check(!u->running);
    u->firmware_file = storage_file_alloc(u->storage);
    if(!storage_file_open(u->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_E(TAG, "Failed to open firmware file");
        storage_file_free(u->firmware_file);
        u->firmware_file = nullptr;
        return false;
    }
    u->firmware_size = storage_file_size(u->firmware_file);
    u->is_stack_image = is_stack_image;
    u->install_timeout_seconds = install_timeout_seconds;
    bool ok = sl_update_inner_run(u, Si917BootloaderModeDefault, baud_throttle);
    storage_file_close(u->firmware_file);
    storage_file_free(u->firmware_file);
    u->firmware_file = nullptr;
    return ok;
}

// The version is written only once its whole line has come, so a failed probe leaves the caller's
// string unchanged. The borrowed pointer is dropped afterwards.
bool sl_update_probe(SlUpdater* u, uint8_t baud_throttle, TizoString* version) {
    tizo_check(u && version);
    u->bootloader_version = version;
    bool ok = sl_update_inner_run(u, Si917BootloaderModeProbe, baud_throttle);
    u->bootloader_version = nullptr;
    return ok;
}

// After a failed run this tells the step at which it stopped.
Si917BootloaderState sl_updater_get_state(const SlUpdater* u) {
    return u->bootloader_state;
}

} // extern "C"
