/* The core port on the host: interrupt context and masks are the host kernel's, the cycle counter
 * is its simulated one, the heap is a static region of the device's size, there is no pool, and
 * the halt ends the process (or, under the test harness, the kernel). */
#include "tizo_port_host.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <core/check.h>
#include <core/port.h>
#include <host_board_regs.h>
#include <host_kernel.h>
#include <host_leaks.h>
#include <tizo_hal_memory.h>

namespace {

// Masks for the debug control register HostRegDbgmcuCR. The halt passes both in one call, 0x2 |
// 0x4 = 0x6.
constexpr uint32_t kDbgStop = 1u << 1;
constexpr uint32_t kDbgStandby = 1u << 2;

// Its length is the one tizo_port_heap_size reports, and the alignment gives the heap a start on
// an 8-byte boundary. Being static, the region exists before main and is zero at process start.
alignas(8) uint8_t g_heap[TIZO_HAL_MEMORY_HEAP_SIZE];

// Null selects the default ending in tizo_port_halt. There is one hook for the whole process, and
// installing another replaces it.
HostPortCrashHalt g_halt = nullptr;

struct Name {
    uint32_t number;
    const char* name;
};

// Keyed by exception number and searched linearly, as the numbers have gaps: 7 to 10 and 13 are
// absent and get no name.
const Name kSystemNames[] = {
    {2, "NMI"}, {3, "HardFault"}, {4, "MemMgmt"}, {5, "BusFault"}, {6, "UsageFault"},
    {11, "SVC"}, {12, "DebugMon"}, {14, "PendSV"}, {15, "SysTick"},
};

/* Device interrupts by IRQ number; unnamed lines are NULL. */
const char* const kDeviceNames[] = {
    "WWDG", "PVD_PVM", "RTC", "RTC_S", "TAMP", "RAMCFG", "FLASH", "FLASH_S", "GTZC", "RCC",
    "RCC_S", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4", "EXTI5", "EXTI6", "EXTI7", "EXTI8",
    "EXTI9", "EXTI10", "EXTI11", "EXTI12", "EXTI13", "EXTI14", "EXTI15", "IWDG", "SAES", "GPDMA1_Channel0",
    "GPDMA1_Channel1", "GPDMA1_Channel2", "GPDMA1_Channel3", "GPDMA1_Channel4", "GPDMA1_Channel5",
    "GPDMA1_Channel6", "GPDMA1_Channel7", "ADC1", "DAC1", "FDCAN1_IT0",
    "FDCAN1_IT1", "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4", "TIM5", "TIM6",
    "TIM7", "TIM8_BRK", "TIM8_UP", "TIM8_TRG_COM", "TIM8_CC", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1",
    "SPI2", "USART1", "USART2", "USART3", "UART4", "UART5", "LPUART1", "LPTIM1", "LPTIM2", "TIM15",
    "TIM16", "TIM17", "COMP", "OTG_HS", "CRS", "FMC", "OCTOSPI1", "PWR_S3WU", "SDMMC1", "SDMMC2",
    "GPDMA1_Channel8", "GPDMA1_Channel9", "GPDMA1_Channel10", "GPDMA1_Channel11", "GPDMA1_Channel12",
    "GPDMA1_Channel13", "GPDMA1_Channel14", "GPDMA1_Channel15", "I2C3_EV", "I2C3_ER",
    "SAI1", "SAI2", "TSC", "AES", "RNG", "FPU", "HASH", "PKA", "LPTIM3", "SPI3",
    "I2C4_ER", "I2C4_EV", "MDF1_FLT0", "MDF1_FLT1", "MDF1_FLT2", "MDF1_FLT3", "UCPD1", "ADF1_FLT0", "OTFDEC1", "OTFDEC2",
    "LPTIM4", "DCACHE1", nullptr, nullptr, "LPDMA1_Channel0", "LPDMA1_Channel1", "LPDMA1_Channel2", "LPDMA1_Channel3",
    "DMA2D", "DCMI_PSSI",
    "OCTOSPI2", "MDF1_FLT4", "MDF1_FLT5", "CORDIC", "FMAC", "LSECSSD", "USART6", "I2C5_ER", "I2C5_EV", "I2C6_ER",
    "I2C6_EV", "HSPI1", "GPU2D", "GPU2D_ER", "GFXMMU", "LTDC", "LTDC_ER", "DSI", "DCACHE2", "GFXTIM",
    "JPEG",
};

} // namespace

extern "C" {

bool tizo_port_in_isr(void) {
    return host_kernel_in_isr();
}

uint32_t tizo_port_active_irq(void) {
    return (uint32_t)host_kernel_active_irq();
}

// The number is the processor's exception number, in which device interrupts begin at 16. So 15 is
// found in the system table as SysTick, while 22 gives index 22 - 16 = 6, FLASH. The result is a
// static string or null, and a caller must be ready for null.
const char* tizo_port_irq_name(uint32_t exception_number) {
    for(const Name& n : kSystemNames) {
        if(n.number == exception_number) return n.name;
    }
    // The test for 16 comes first because the subtraction is unsigned: 13 - 16 would wrap to a
    // huge index. The second test stops at the table's end, and an entry inside it can still be
    // null.
    if(exception_number >= 16 && exception_number - 16 < sizeof(kDeviceNames) / sizeof(kDeviceNames[0])) {
        return kDeviceNames[exception_number - 16];
    }
    return nullptr;
}

bool tizo_port_irq_masked(void) {
    return host_kernel_irq_masked();
}

void tizo_port_irq_disable(void) {
    host_irq_disable();
}

void tizo_port_irq_enable(void) {
    host_irq_enable();
}

bool tizo_port_on_task(void) {
    return host_kernel_current_is_task();
}

bool tizo_port_kernel_started(void) {
    return host_kernel_is_started();
}

// Constant zero, so figures worked out from it show no time spent in interrupts.
uint32_t tizo_port_time_in_isr_total(void) {
    return 0;
}

// A busy wait: the calling thread keeps running and does not give way to the scheduler, so it also
// serves before the kernel has started.
void tizo_port_delay_us(uint32_t microseconds) {
    // Keeps the product below within 32 bits; a longer delay would wrap and end far too early.
    tizo_check(microseconds < 0xFFFFFFFFu / HOST_KERNEL_CYCLES_PER_US);
    const uint32_t start = host_kernel_cycle_counter();
    const uint32_t cycles = microseconds * HOST_KERNEL_CYCLES_PER_US;
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 it is
    // 0x20 cycles. Comparing against an end value computed beforehand would fail there.
    while((uint32_t)(host_kernel_cycle_counter() - start) < cycles) {
    }
}

void* tizo_port_heap_start(void) {
    return g_heap;
}

size_t tizo_port_heap_size(void) {
    return sizeof(g_heap);
}

// The three pool calls agree with each other: an allocation gives null, and both the free size and
// the largest block are zero.
void* tizo_port_pool_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t tizo_port_pool_free(void) {
    return 0;
}

size_t tizo_port_pool_max_block(void) {
    return 0;
}

TizoPortHeapTrack tizo_port_heap_track(void) {
    return TizoPortHeapTrackNone;
}

void tizo_port_heap_abandoned(const void* start, size_t size) {
    host_kernel_keep_referents(start, size);
}

// Interrupts stay disabled after this; nothing on the way through tizo_port_halt enables them
// again.
void tizo_port_crash_enter(void) {
    host_kernel_crash_enter();
    host_irq_disable();
}

void host_port_set_crash_halt(HostPortCrashHalt halt) {
    g_halt = halt;
}

void tizo_port_halt(const char* message) {
    // Comes before the hook, so it is done whichever way the halt ends.
    host_reg_modify(HostRegDbgmcuCR, 0, kDbgStop | kDbgStandby);
    // A hook that returns falls through to the default ending, so one that wants to keep the
    // process alive must not return.
    if(g_halt) g_halt(message);
    host_kernel_run_halt_hooks();
    // Leaves without running exit handlers or static destructors, which could touch state the
    // crash left half changed.
    _exit(TIZO_CRASH_EXIT_STATUS);
}

/* The kernel's own checks: the crash report's text stays the kernel's, and its place and the
 * calling stack go to standard error first, as a kernel misuse is found far from the code that
 * made it. */
void host_kernel_assert_failed(const char* file, int line) {
    // Cuts the path to its last component; a path without a slash is printed whole.
    const char* name = strrchr(file, '/');
    fprintf(stderr, "kernel assertion failed at %s:%d, called from:\n", name ? name + 1 : file, line);
    fflush(stderr);
    void* frames[32];
    // Writes the frames straight to the descriptor and, unlike backtrace_symbols, takes no memory
    // from malloc for the text. At most 32 frames are shown.
    backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
    __tizo_crash_implementation("FreeRTOS Assert");
}

} // extern "C"
