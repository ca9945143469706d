#include "tizo_hal_interrupt.h"

#include <cstddef>

namespace {
struct Name {
    uint32_t number;
    const char* name;
};

const Name g_names[] = {
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemMgmt"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVC"},
    {12, "DebugMon"},
    {14, "PendSV"},
    {15, "SysTick"},
    {16, "WWDG"},
    {27, "EXTI0"},
};
} // namespace

const char* tizo_hal_interrupt_get_name(uint32_t exception_number) {
    for(const Name& n : g_names) {
        if(n.number == exception_number) return n.name;
    }
    return nullptr;
}

uint32_t tizo_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}
