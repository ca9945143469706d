/* The log console. The board's serial console is the process's standard output. */
#include <unistd.h>

#include <core/log.h>

#include "tizo_hal.h"

namespace {

void console_write(const uint8_t* data, size_t size, void* context) {
    (void)context;
    while(size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if(n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

} // namespace

void tizo_hal_console_init(void) {
    tizo_log_add_handler(console_write, nullptr);
}
