#include "tizo_hal_power.h"

#include <core/check.h>

#include "host_board.h"

namespace {
uint8_t g_insomnia = 0;
} // namespace

void tizo_hal_power_reset(void) {
    host_board_reset();
}

void tizo_hal_power_insomnia_enter(void) {
    TizoCriticalSection guard;
    tizo_check(g_insomnia < 255);
    g_insomnia++;
}

void tizo_hal_power_insomnia_exit(void) {
    TizoCriticalSection guard;
    tizo_check(g_insomnia > 0);
    g_insomnia--;
}

bool tizo_hal_power_sleep_available(void) {
    return g_insomnia == 0;
}
