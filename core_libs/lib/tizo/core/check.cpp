/* The crash report and critical sections. */
#include "check.h"

#include <FreeRTOS.h>
#include <task.h>

#include "log.h"
#include "memmgr.h"
#include "port.h"

const char* __tizo_check_message = nullptr;
// Slots 0 to 11 hold r0 to r11 and slot 12 holds lr, the order in which the report prints them.
uint32_t __tizo_check_registers[13];

namespace {

// The pointer doubles as a code: the values 0, 1 and 2 select fixed texts and are not
// dereferenced, and any other value is taken as the address of the message itself.
const char* marker_text(const char* message) {
    switch(reinterpret_cast<uintptr_t>(message)) {
    case 0: return "Fatal Error";
    case 1: return "tizo_assert failed";
    case 2: return "tizo_check failed";
    default: return message;
    }
}

} // namespace

// Weak, so a strong definition elsewhere in the program replaces it at link time.
extern "C" __attribute__((weak)) void tizo_crash_handler(void) {
    tizo_log_puts("No additional crash handler defined.\r\n");
}

// Stores the message and registers in globals before printing, so a debugger can read them even if
// the report does not finish. The handler runs after the report and before the halt.
extern "C" void __tizo_crash_implementation(const char* message) {
    /* A check that failed inside the kernel holds its lock; the report below reads the kernel. */
    tizo_port_crash_enter();
    __tizo_check_message = message;
    /* The host has no r0..r11; the return address stands for lr. */
    for(int i = 0; i < 12; i++) __tizo_check_registers[i] = 0;
    __tizo_check_registers[12] = (uint32_t)(uintptr_t)__builtin_return_address(0);

    bool isr = tizo_port_in_isr();
    const char* text = marker_text(message);
    __tizo_check_message = text;

    tizo_log_puts("\r\n\033[0;31m[CRASH]");
    if(isr) {
        uint32_t number = tizo_port_active_irq();
        tizo_log_puts("[ISR ");
        const char* name = tizo_port_irq_name(number);
        if(name) {
            tizo_log_puts(name);
        } else {
            tizo_log_putu32(number);
        }
        tizo_log_puts("] ");
    } else if(tizo_port_on_task() && xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        tizo_log_puts("[");
        tizo_log_puts(pcTaskGetName(nullptr));
        tizo_log_puts("] ");
    } else {
        tizo_log_puts("[main] ");
    }
    tizo_log_puts(text);
    for(int i = 0; i < 12; i++) {
        tizo_log_puts("\r\n\tr");
        tizo_log_putu32((uint32_t)i);
        tizo_log_puts(" : ");
        tizo_log_puthex32(__tizo_check_registers[i]);
    }
    tizo_log_puts("\r\n\tlr : ");
    tizo_log_puthex32(__tizo_check_registers[12]);
    if(!isr) {
        tizo_log_puts("\r\n\tstack watermark: ");
        // FreeRTOS counts the unused stack in words, hence the factor of 4 below: 50 words print
        // as 200. Outside a task there is nothing to measure and 0 is printed.
        uint32_t words = tizo_port_on_task() ? (uint32_t)uxTaskGetStackHighWaterMark(nullptr) : 0;
        tizo_log_putu32(words * 4);
    }
    tizo_log_puts("\r\n\t     heap total: ");
    tizo_log_putu32((uint32_t)memmgr_get_total_heap());
    tizo_log_puts("\r\n\t      heap free: ");
    tizo_log_putu32((uint32_t)memmgr_get_free_heap());
    tizo_log_puts("\r\n\t heap watermark: ");
    tizo_log_putu32((uint32_t)memmgr_get_minimum_free_heap());
    tizo_log_puts("\r\n\n");
    tizo_crash_handler();
    tizo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    tizo_log_puts("\033[0m\r\n");
    tizo_port_halt(text);
}

// Chooses one of three ways to keep interrupts out and records the choice. The caller must hand
// the same record to __tizo_critical_exit.
extern "C" __TizoCriticalInfo __tizo_critical_enter(void) {
    __TizoCriticalInfo info{};
    info.from_isr = tizo_port_in_isr() || tizo_port_irq_masked();
    info.kernel_running = xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
    if(info.from_isr) {
        // The previous mask is kept so that exit restores it instead of simply unmasking, which
        // lets this branch nest.
        info.isrm = (uint32_t)ulPortRaiseBASEPRI();
    } else if(info.kernel_running) {
        vPortEnterCritical();
    } else {
        tizo_port_irq_disable();
    }
    return info;
}

// Follows the recorded choice rather than asking again, because the mask and scheduler state may
// look different once the section has been entered.
extern "C" void __tizo_critical_exit(__TizoCriticalInfo info) {
    if(info.from_isr) {
        vPortSetBASEPRI(info.isrm);
    } else if(info.kernel_running) {
        vPortExitCritical();
    } else {
        tizo_port_irq_enable();
    }
}
