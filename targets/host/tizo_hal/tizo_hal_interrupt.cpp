/*
 * Routes the board's interrupts to registered handlers and turns host fault signals into fault
 * reports in the style of the chip. A single vector function receives the interrupt numbers: it
 * treats the clock-failure, external-line and FPU ones itself and looks the others up in
 * g_entries, which tizo_hal_interrupt_set_isr_ex fills. Fault signals take a separate path, where
 * a status record is built and passed to a handler that prints it and crashes. The initialisation
 * call installs both paths.
 */
#include "tizo_hal_interrupt.h"

#include <signal.h>

#include <atomic>
#include <cstddef>

#include <FreeRTOS.h>
#include <task.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/port.h>
#include <host_board.h>
#include <host_board_backup.h>
#include <host_board_regs.h>
#include <host_kernel.h>
#include <print.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_gpio.h"
#include "tizo_hal_i.h"

#define TAG "TizoHalInterrupt"

namespace {

struct Entry {
    TizoHalInterruptISR isr;
    void* context;
};

// Indexed by interrupt id and parallel to kIrq; a null isr marks a free slot. It is written under
// a critical section and read by vector().
Entry g_entries[TizoHalInterruptIdMax];

/* The chip's interrupt number of every id; 0: no line. */
const int kIrq[TizoHalInterruptIdMax] = {
    78, 29, 30, 31, 32, 33, 34, 35, 36, 80, 81, 82, 83, 84, 85, 86, 87, 114, 115, 116, 117, 118, 0, 0,
    61, 62, 63, 126, 64, 65, 9, 66, 67, 68, 98, 110, 106, 73,
};

constexpr int kTampIrq = 2;
constexpr int kFpuIrq = 95;
constexpr int kExtiFirst = 11;
constexpr int kExtiLast = 26;
/* The fault exceptions' numbers, as interrupt context names them. */
constexpr int kMemManageException = 4;
constexpr int kBusFaultException = 5;
constexpr int kUsageFaultException = 6;

// Keeps the vector from being installed twice, as registration and initialisation both ask for it.
bool g_vector_installed = false;

// KamiSama is tested apart from the range because it is a special level and need not lie between
// lowest and highest.
bool valid_priority(int priority) {
    return (priority >= TizoHalInterruptPriorityLowest && priority <= TizoHalInterruptPriorityHighest) ||
           priority == TizoHalInterruptPriorityKamiSama;
}

/* The clock-security handlers run where the log mutex cannot be taken: their line is put
 * together here and written in one piece through the interrupt-safe output. */
void isr_log(TizoLogLevel level, const char* text) {
    // The normal logger's level filter is bypassed on this route, so it is applied here.
    if(level > tizo_log_get_level()) return;
    const char* colour = level == TizoLogLevelError ? "\033[0;31m" : "\033[0;33m";
    const char* letter = level == TizoLogLevelError ? "E" : "W";
    char line[192];
    print_snprintf(line, sizeof(line), "%lu %s[%s][%s] \033[0m%s\r\n", (unsigned long)tizo_get_tick(), colour, letter,
        TAG, text);
    tizo_log_puts(line);
}

// Acts only on a failure of the main external clock, and acknowledges the flag before the reset.
// Other causes are ignored.
void nmi_handler() {
    if(host_reg_read(HostRegRccCIFR) & HOST_RCC_CIFR_CSSF) {
        host_reg_write(HostRegRccCICR, HOST_RCC_CIFR_CSSF);
        isr_log(TizoLogLevelError, "HSE CSS fired: resetting system");
        host_board_reset();
    }
}

// Handles a failure reported for the low-speed clock. Detection is switched off first, then LSERDY
// decides: a stopped clock resets the system, while a running one is a false alarm and detection
// is armed again.
void tamp_handler() {
    uint32_t bdcr = host_backup_read(HostBackupRegBDCR);
    if(!(bdcr & HOST_BDCR_LSECSSD)) return;
    host_backup_write(HostBackupRegBDCR, bdcr & ~HOST_BDCR_LSECSSON);
    if(!(host_backup_read(HostBackupRegBDCR) & HOST_BDCR_LSERDY)) {
        isr_log(TizoLogLevelError, "LSE CSS fired: resetting system");
        host_board_reset();
    }
    isr_log(TizoLogLevelWarn, "LSE CSS fired: but LSE is alive");
    host_backup_write(HostBackupRegBDCR, host_backup_read(HostBackupRegBDCR) | HOST_BDCR_LSECSSON);
}

void vector(int irq) {
    // The non-maskable interrupt has the number -14 in the Cortex-M numbering, where exceptions
    // are negative.
    if(irq == -14) {
        nmi_handler();
        return;
    }
    if(irq == kTampIrq) {
        tamp_handler();
        return;
    }
    if(irq >= kExtiFirst && irq <= kExtiLast) {
        tizo_hal_gpio_exti_irq((uint8_t)(irq - kExtiFirst));
        return;
    }
    // tizo_hal_interrupt_init masks the FPU's interrupt sources, so arriving here is unexpected
    // and fatal.
    if(irq == kFpuIrq) tizo_crash("FPU");
    for(int id = 0; id < TizoHalInterruptIdMax; id++) {
        if(kIrq[id] != irq) continue;
        // Works on a copy, so the handler may unregister itself while it runs.
        Entry entry = g_entries[id];
        // A known line that fires without a handler is a crash; a number missing from kIrq is
        // ignored.
        if(!entry.isr) tizo_crash("Unregistered interrupt");
        entry.isr(entry.context);
        return;
    }
}

void fault_signal(int signal, siginfo_t* info, void*) {
    /* A fault is an exception. On a host thread outside the kernel's tasks (a simulated part's or
     * the host's own) the report runs in interrupt context, as the chip's fault handler does: so
     * its log never takes a task's mutex, which such a thread may not, and the report is the
     * fault's own rather than the kernel's objection to the log. */
    if(!host_kernel_current_is_task() && !host_kernel_in_isr()) {
        host_isr_enter(signal == SIGSEGV ? kMemManageException : signal == SIGBUS ? kBusFaultException : kUsageFaultException);
    }
    TizoHalFaultStatus status{};
    // The status record has 32-bit addresses like the chip, so a 64-bit host address keeps only
    // its low half.
    uint32_t address = (uint32_t)(uintptr_t)info->si_addr;
    switch(signal) {
    case SIGSEGV:
        // Bit 1 marks a data access violation and bit 7 says that the address field is valid,
        // which makes the handler print it. The cases have no break because the handlers end in
        // tizo_crash.
        status.mmfsr = (1u << 1) | (1u << 7);
        status.mmfar = address;
        tizo_hal_interrupt_mem_manage_handler(&status);
    case SIGBUS:
        status.bfsr = (1u << 1) | (1u << 7);
        status.bfar = address;
        tizo_hal_interrupt_bus_fault_handler(&status);
    case SIGFPE:
        status.ufsr = 1u << 9;
        tizo_hal_interrupt_usage_fault_handler(&status);
    default:
        // SIGILL lands here and is reported as an undefined instruction.
        status.ufsr = 1u << 0;
        tizo_hal_interrupt_usage_fault_handler(&status);
    }
}

void install_fault_signals() {
    struct sigaction action {};
    action.sa_sigaction = fault_signal;
    // SA_SIGINFO supplies the fault address. SA_NODEFER leaves the signal unblocked in its own
    // handler, so a second fault during the report is also delivered here.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for(int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(s, &action, nullptr);
}

void put_flag(bool set, const char* text) {
    if(set) tizo_log_puts(text);
}

} // namespace

// Also called when a handler is registered, so modules may register before tizo_hal_interrupt_init
// has run.
void tizo_hal_interrupt_install_vector() {
    if(g_vector_installed) return;
    g_vector_installed = true;
    host_nvic_set_vector(vector);
}

extern "C" {

// Installs the vector before enabling the interrupts that it handles itself; registered ones are
// enabled later, one by one, as handlers are set.
void tizo_hal_interrupt_init(void) {
    tizo_hal_interrupt_install_vector();
    host_nvic_set_priority(kTampIrq, 0);
    host_nvic_enable(kTampIrq);
    // Clock detection is armed last, when its interrupt is already enabled and a failure can be
    // handled.
    host_backup_write(HostBackupRegBDCR, host_backup_read(HostBackupRegBDCR) | HOST_BDCR_LSECSSON);
    // Gives PendSV the lowest priority, 15 in the upper four bits of its byte, so that a task
    // switch waits for other interrupts.
    host_reg_modify(HostRegScbSHPR3, 0xFFu << 16, 15u << 20);
    // The SYSCFG clock must run before its FPU mask register can be written.
    if(!tizo_hal_bus_is_enabled(TizoHalBusSYSCFG)) tizo_hal_bus_enable(TizoHalBusSYSCFG);
    host_reg_modify(HostRegSyscfgFPUIMR, 0x3Fu, 0);
    host_nvic_set_priority(kFpuIrq, 15);
    host_nvic_enable(kFpuIrq);
    // Enables the memory, bus and usage faults as exceptions of their own; otherwise they would
    // escalate to a hard fault.
    host_reg_modify(HostRegScbSHCSR, 0, (1u << 16) | (1u << 17) | (1u << 18));
    install_fault_signals();
    TIZO_LOG_I(TAG, "Init OK");
}

// A null isr unregisters. Replacing a handler takes two calls, since setting one over another
// crashes. An id with no interrupt number is refused in both cases.
void tizo_hal_interrupt_set_isr_ex(
    TizoHalInterruptId id, TizoHalInterruptPriority priority, TizoHalInterruptISR isr, void* context) {
    if((unsigned)id >= TizoHalInterruptIdMax) tizo_crash("TizoHalInterrupt: invalid id");
    if(!valid_priority(priority)) tizo_crash("TizoHalInterrupt: invalid priority");
    int irq = kIrq[id];
    if(irq == 0) tizo_crash("TizoHalInterrupt: id without a line");
    tizo_hal_interrupt_install_vector();
    if(isr) {
        TizoCriticalSection guard;
        if(g_entries[id].isr) tizo_crash("TizoHalInterrupt: isr already set");
        // The context is written before the isr, with a fence between them, so an interrupt that
        // sees the new isr also sees its context.
        g_entries[id].context = context;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        g_entries[id].isr = isr;
        // Drops a request left from before the registration, so the new handler is not called for
        // it on enabling.
        host_nvic_clear_pending(irq);
        // The controller treats lower numbers as more urgent, so the scale is turned round:
        // priority 0 becomes 10 and priority 2 becomes 8.
        host_nvic_set_priority(irq, (uint8_t)(10 - priority));
        host_nvic_enable(irq);
    } else {
        // The line is disabled and its request dropped before the entry is emptied; an interrupt
        // in between would otherwise crash as unregistered.
        host_nvic_disable(irq);
        host_nvic_clear_pending(irq);
        TizoCriticalSection guard;
        g_entries[id] = Entry{nullptr, nullptr};
    }
}

// The priority depends on when it is called: handlers set before the scheduler starts get the
// special KamiSama level, later ones the normal level. Use the _ex form to choose it.
void tizo_hal_interrupt_set_isr(TizoHalInterruptId id, TizoHalInterruptISR isr, void* context) {
    bool started = xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
    tizo_hal_interrupt_set_isr_ex(
        id, started ? TizoHalInterruptPriorityNormal : TizoHalInterruptPriorityKamiSama, isr, context);
}

const char* tizo_hal_interrupt_get_name(uint32_t exception_number) {
    return tizo_port_irq_name(exception_number);
}

uint32_t tizo_hal_interrupt_get_time_in_isr_total(void) {
    return tizo_port_time_in_isr_total();
}

// Prints one line for each status bit set, then crashes, so it does not return to the fault. It
// writes through tizo_log_puts, which does without the log mutex.
void tizo_hal_interrupt_mem_manage_handler(const TizoHalFaultStatus* status) {
    uint8_t f = status->mmfsr;
    tizo_log_puts("\r\n\033[0;31mMem fault:\r\n");
    put_flag(f & (1u << 5), " - lazy stacking for exception entry\r\n");
    put_flag(f & (1u << 4), " - stacking for exception entry\r\n");
    put_flag(f & (1u << 3), " - unstacking for exception return\r\n");
    put_flag(f & (1u << 1), " - data access violation\r\n");
    put_flag(f & (1u << 0), " - instruction access violation\r\n");
    if(f & (1u << 7)) {
        tizo_log_puts(" -- at 0x");
        tizo_log_puthex32(status->mmfar);
        tizo_log_puts("\r\n");
        // An address within the first megabyte counts as an access through a null pointer plus an
        // offset: 0x10 is reported as NULL, 0x20000000 as an MPU fault.
        tizo_log_puts(status->mmfar > 0xFFFFFu ? " -- MPU fault, possibly stack overflow" : " -- NULL pointer dereference");
    }
    tizo_log_puts("\033[0m\r\n");
    tizo_crash("MemManage");
}

void tizo_hal_interrupt_bus_fault_handler(const TizoHalFaultStatus* status) {
    uint8_t f = status->bfsr;
    tizo_log_puts("\r\n\033[0;31mBus fault:\r\n");
    put_flag(f & (1u << 5), " - lazy stacking for exception entry\r\n");
    put_flag(f & (1u << 4), " - stacking for exception entry\r\n");
    put_flag(f & (1u << 3), " - unstacking for exception return\r\n");
    put_flag(f & (1u << 2), " - imprecise data access\r\n");
    put_flag(f & (1u << 1), " - precise data access\r\n");
    put_flag(f & (1u << 0), " - instruction\r\n");
    if(f & (1u << 7)) {
        tizo_log_puts(" -- at 0x");
        tizo_log_puthex32(status->bfar);
        tizo_log_puts("\r\n");
        // Unlike the memory fault report, only address zero itself is called a NULL dereference
        // here.
        if(status->bfar == 0) tizo_log_puts(" -- NULL pointer dereference");
    }
    tizo_log_puts("\033[0m\r\n");
    tizo_crash("BusFault");
}

// Usage faults carry no address, so the flags are the whole report. fault_signal sets bit 9 for
// SIGFPE and bit 0 for SIGILL.
void tizo_hal_interrupt_usage_fault_handler(const TizoHalFaultStatus* status) {
    uint16_t f = status->ufsr;
    tizo_log_puts("\r\n\033[0;31mUsage fault\r\n");
    put_flag(f & (1u << 9), " - division by zero\r\n");
    put_flag(f & (1u << 8), " - unaligned access\r\n");
    put_flag(f & (1u << 4), " - stack overflow\r\n");
    put_flag(f & (1u << 3), " - no coprocessor\r\n");
    put_flag(f & (1u << 2), " - invalid PC\r\n");
    put_flag(f & (1u << 1), " - invalid state\r\n");
    put_flag(f & (1u << 0), " - undefined instruction\r\n");
    tizo_log_puts("\033[0m");
    tizo_crash("UsageFault");
}

void tizo_hal_interrupt_host_reset_state(void) {
    for(Entry& e : g_entries) e = Entry{nullptr, nullptr};
    // Cleared along with the table, so the next registration or initialisation installs the vector
    // again.
    g_vector_installed = false;
}

} // extern "C"
