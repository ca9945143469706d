/* The C library's standard streams, routed per thread: a runtime thread's printf goes to its
 * own standard output and getchar reads its own input. The core gives the port the calls that
 * do it; the port binds them to the target's C library (core/port.h). */
#include <stdio.h>
#include <stdlib.h>

#include <cstdarg>

#include <print.h>

#include "check.h"
#include "port.h"
#include "thread.h"

namespace {

void put_byte(char c, void*) {
    tizo_thread_stdout_write(&c, 1);
}

int vprint(const char* format, va_list args) {
    return print_vformat(put_byte, nullptr, format, args);
}

void flush() {
    tizo_thread_stdout_flush();
}

const TizoPortStdio kStdio = {
    vprint,
    tizo_thread_stdout_write,
    flush,
    tizo_thread_stdin_read,
    __tizo_crash_implementation,
};

} // namespace

extern "C" {

void tizo_stdio_init(void) {
    tizo_port_stdio_install(&kStdio);
}

/* The print library's own output. */
void _putchar(char character) {
    tizo_thread_stdout_write(&character, 1);
}

void abort(void) noexcept {
    __tizo_crash_implementation(TIZO_CRASH_MESSAGE_NONE);
}

} // extern "C"
