/* The control word "coproc-flash": holds the co-processor in its boot loader the way a flash of
 * its firmware does (no flasher runs on the host), so that what the firmware does meanwhile can be
 * watched, for instance that a link error does not reboot the device. */
#include "coproc_flash_control.h"

#include <cstring>

#include <FreeRTOS.h>
#include <host_control.h>
#include <host_kernel.h>
#include <timers.h>
#include <tizo_hal_power.h>

namespace {

/* On the timer task: the reset's pulse and strap waits block, which a control handler may not. */
void reset_917(void* parameter, uint32_t to_boot_loader) {
    (void)parameter;
    tizo_hal_power_reset_917(to_boot_loader != 0);
}

bool coproc_flash_command(int argc, const char* const* argv, HostControlReply* reply, void*) {
    bool begin = argc == 2 && strcmp(argv[1], "begin") == 0;
    bool end = argc == 2 && strcmp(argv[1], "end") == 0;
    if(!begin && !end) {
        host_control_reply(reply, "usage: coproc-flash begin|end");
        return false;
    }
    host_isr_enter(2);
    BaseType_t woken = pdFALSE;
    BaseType_t queued = xTimerPendFunctionCallFromISR(reset_917, nullptr, begin ? 1u : 0u, &woken);
    portYIELD_FROM_ISR(woken);
    host_isr_exit();
    if(queued != pdPASS) {
        host_control_reply(reply, "the timer task's queue is full; try again");
        return false;
    }
    host_control_reply(reply, begin ? "co-processor reset into its boot loader, as while it is flashed" :
                                      "co-processor reset to its firmware");
    return true;
}

} // namespace

void coproc_flash_control_register(void) {
    host_control_register("coproc-flash",
        "begin|end: hold the co-processor in its boot loader as a flash of its firmware does, or let it run again",
        coproc_flash_command, nullptr);
}
