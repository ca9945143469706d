#include "led_matrix_port.h"

#include <cstring>
#include <mutex>
#include <new>

#include <host_board.h>
#include <host_board_dma.h>
#include <host_kernel.h>

#include "host_displays.h"
#include "led_chain.h"

namespace {

/* Exception numbers the events run under, as interrupt context reports them. */
constexpr int kOctospiException = 16 + 76;
constexpr int kSpi2Exception = 16 + 60;
constexpr int kTim5Exception = 16 + HOST_TIM5_IRQ;
constexpr uint8_t kRowOff = 0x20;

struct Peripherals {
    std::mutex mutex;
    bool stop_hook = false;

    bool octospi_enabled = false;
    uint32_t block_event = 0;
    uint64_t octospi_generation = 0;

    bool scan_configured = false;
    bool scan_running = false;
    uint64_t scan_start_ns = 0;
    uint32_t pass_event = 0;
    /* While no interrupt waits on the passes and each takes the same block, they are not run
     * one by one: the rows are taken from the block when someone looks at them. */
    bool passes_quiet = false;
    uint32_t compare_event = 0;
    bool compare_interrupt = false;
    uint64_t scan_generation = 0;
    void (*vector)(void*) = nullptr;
    void* vector_context = nullptr;
};

Peripherals& peripherals() {
    static Peripherals* p = new Peripherals();
    return *p;
}

/* Every kernel run (every test case) starts with the peripherals off. */
void reset_all(void*) {
    Peripherals& p = peripherals();
    std::lock_guard<std::mutex> lock(p.mutex);
    uint64_t octospi_generation = p.octospi_generation + 1;
    uint64_t scan_generation = p.scan_generation + 1;
    p.~Peripherals();
    new(&p) Peripherals();
    p.octospi_generation = octospi_generation;
    p.scan_generation = scan_generation;
}

void refresh_quiet_rows();
void on_scan_channel_control(void*);

void ensure_stop_hook(Peripherals& p) {
    if(p.stop_hook) return;
    p.stop_hook = true;
    host_kernel_on_stop(reset_all, nullptr);
    host_led_chain_set_rows_refresh(refresh_quiet_rows);
}

void block_done(void* context) {
    Peripherals& p = peripherals();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if(!p.octospi_enabled || (uint64_t)(uintptr_t)context != p.octospi_generation) return;
        p.block_event = 0;
    }
    static uint8_t block[HOST_DMA_CBR1_BNDT_MASK + 1];
    size_t moved = host_dma_transfer(HOST_OCTOSPI_DMA_REQUEST, block, sizeof(block), true);
    if(moved) host_led_chain_clock_bytes(block, moved);
}

/* A channel serving the port was enabled: the port takes its block at its own rate. */
void on_port_request(void* context) {
    (void)context;
    Peripherals& p = peripherals();
    uint32_t bytes = host_dma_block_remaining(HOST_OCTOSPI_DMA_REQUEST, true);
    std::lock_guard<std::mutex> lock(p.mutex);
    if(!p.octospi_enabled || bytes == 0 || host_board_fault("led_port_stalled")) return;
    host_kernel_event_cancel(p.block_event);
    uint64_t late = host_board_fault("led_port_late") ? HOST_OCTOSPI_LATE_NS : 0;
    p.block_event = host_kernel_event_at(host_kernel_time_ns() + (uint64_t)bytes * HOST_OCTOSPI_BYTE_NS + late,
        kOctospiException, block_done, (void*)(uintptr_t)++p.octospi_generation);
}

void schedule_pass(Peripherals& p, uint64_t after_ns);

void pass_done(void* context) {
    Peripherals& p = peripherals();
    uint64_t generation = (uint64_t)(uintptr_t)context;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if(!p.scan_running || generation != p.scan_generation) return;
        p.pass_event = 0;
        if(host_board_fault("led_scan_stalled")) {
            schedule_pass(p, host_kernel_time_ns());
            return;
        }
    }
    uint8_t rows[HOST_LED_SCAN_LINES];
    size_t moved = host_dma_transfer(HOST_SPI2_TX_DMA_REQUEST, rows, sizeof(rows), true);
    if(moved) host_led_chain_set_rows(rows, moved);
    std::lock_guard<std::mutex> lock(p.mutex);
    /* The pass's interrupt may have stopped or restarted the scan meanwhile. */
    if(!p.scan_running || generation != p.scan_generation || p.pass_event) return;
    if(host_dma_transfer_repeats_quietly(HOST_SPI2_TX_DMA_REQUEST, HOST_LED_SCAN_LINES)) {
        p.passes_quiet = true;
    } else {
        schedule_pass(p, host_kernel_time_ns());
    }
}

/* The rows of the last pass while the passes are quiet: the block as it stands when they are
 * looked at (so a change of it may show before the pass under way has ended). */
void refresh_quiet_rows() {
    Peripherals& p = peripherals();
    std::lock_guard<std::mutex> lock(p.mutex);
    if(!p.scan_running || !p.passes_quiet || host_board_fault("led_scan_stalled")) return;
    uint8_t rows[HOST_LED_SCAN_LINES];
    size_t moved = host_dma_peek(HOST_SPI2_TX_DMA_REQUEST, rows, sizeof(rows));
    if(moved) host_led_chain_set_rows(rows, moved);
}

/* The scan channel's control register was written: an interrupt that now waits on the passes,
 * or a channel that changed, brings back a pass at the end of every 24 lines. */
void on_scan_channel_control(void*) {
    refresh_quiet_rows();
    Peripherals& p = peripherals();
    std::lock_guard<std::mutex> lock(p.mutex);
    if(!p.scan_running || !p.passes_quiet) return;
    if(host_dma_transfer_repeats_quietly(HOST_SPI2_TX_DMA_REQUEST, HOST_LED_SCAN_LINES)) return;
    p.passes_quiet = false;
    schedule_pass(p, host_kernel_time_ns());
}

/* Passes end on whole multiples of 24 lines since the timer started. Locked. */
void schedule_pass(Peripherals& p, uint64_t after_ns) {
    constexpr uint64_t kPassNs = (uint64_t)HOST_LED_SCAN_LINE_NS * HOST_LED_SCAN_LINES;
    uint64_t passes = (after_ns - p.scan_start_ns) / kPassNs + 1;
    p.pass_event = host_kernel_event_at(p.scan_start_ns + passes * kPassNs, kSpi2Exception, pass_done,
        (void*)(uintptr_t)p.scan_generation);
}

void schedule_compare(Peripherals& p);

void compare_done(void* context) {
    Peripherals& p = peripherals();
    void (*vector)(void*);
    void* vector_context;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if(!p.scan_running || (uint64_t)(uintptr_t)context != p.scan_generation) return;
        p.compare_event = 0;
        if(!p.compare_interrupt || !p.vector) return;
        vector = p.vector;
        vector_context = p.vector_context;
    }
    vector(vector_context);
    std::lock_guard<std::mutex> lock(p.mutex);
    if(p.scan_running && p.compare_interrupt && !p.compare_event) schedule_compare(p);
}

/* Count 170 of the line under way, or of the next one. Locked. */
void schedule_compare(Peripherals& p) {
    uint64_t now = host_kernel_time_ns();
    uint64_t lines = (now - p.scan_start_ns) / HOST_LED_SCAN_LINE_NS;
    uint64_t at = p.scan_start_ns + lines * HOST_LED_SCAN_LINE_NS + HOST_LED_SCAN_COMPARE_NS;
    if(at <= now) at += HOST_LED_SCAN_LINE_NS;
    p.compare_event = host_kernel_event_at(at, kTim5Exception, compare_done, (void*)(uintptr_t)p.scan_generation);
}

void stop_scan(Peripherals& p) {
    p.passes_quiet = false;
    host_kernel_event_cancel(p.pass_event);
    host_kernel_event_cancel(p.compare_event);
    p.pass_event = 0;
    p.compare_event = 0;
    p.scan_running = false;
    p.scan_generation++;
}

} // namespace

extern "C" {

void host_octospi_set_enabled(bool enabled) {
    Peripherals& p = peripherals();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        ensure_stop_hook(p);
        p.octospi_enabled = enabled;
        host_kernel_event_cancel(p.block_event);
        p.block_event = 0;
        p.octospi_generation++;
    }
    host_dma_set_request_listener(HOST_OCTOSPI_DMA_REQUEST, enabled ? on_port_request : nullptr, nullptr);
    /* The board's power-on does not bring the displays up yet; the port does, when it does. */
    if(enabled) host_displays_power_on();
}

void host_octospi_write_data(uint8_t value) {
    Peripherals& p = peripherals();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if(!p.octospi_enabled || host_board_fault("led_port_stalled")) return;
    }
    host_led_chain_clock_bytes(&value, 1);
}

void host_led_scan_set_configured(bool configured) {
    Peripherals& p = peripherals();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        ensure_stop_hook(p);
        p.scan_configured = configured;
        host_dma_set_control_listener(HOST_SPI2_TX_DMA_REQUEST, configured ? on_scan_channel_control : nullptr, nullptr);
        if(!configured) {
            stop_scan(p);
            p.compare_interrupt = false;
        }
    }
    if(configured) {
        /* SPI2's first byte: every row off. */
        uint8_t off[HOST_LED_SCAN_LINES];
        memset(off, kRowOff, sizeof(off));
        host_led_chain_set_rows(off, sizeof(off));
    } else {
        host_led_chain_set_grey_clock(false);
    }
}

void host_led_scan_set_running(bool running) {
    Peripherals& p = peripherals();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if(!p.scan_configured || running == p.scan_running) return;
        if(running) {
            p.scan_running = true;
            p.scan_generation++;
            p.scan_start_ns = host_kernel_time_ns();
            schedule_pass(p, p.scan_start_ns);
        } else {
            stop_scan(p);
        }
    }
    host_led_chain_set_grey_clock(running);
}

void host_led_scan_set_vector(void (*vector)(void*), void* context) {
    Peripherals& p = peripherals();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.vector = vector;
    p.vector_context = context;
}

void host_led_scan_set_compare_interrupt(bool enabled) {
    Peripherals& p = peripherals();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.compare_interrupt = enabled;
    if(enabled && p.scan_running && !p.compare_event) schedule_compare(p);
}

} // extern "C"
