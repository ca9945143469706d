/* The C library's standard streams, routed per thread: a runtime thread's printf goes to its
 * own standard output and getchar reads its own input. On the host, threads that are not kernel
 * tasks (the test framework, tools) keep the C library's own streams. */
#include <dlfcn.h>
#include <stdio.h>

#include <cstdarg>
#include <cstring>

#include <print.h>

#include "check.h"
#include "port.h"
#include "thread.h"

namespace {

/* Interrupt context (a board event on the idle task, say) has no thread to route to. */
bool routed() {
    return tizo_port_on_task() && tizo_port_kernel_started() && !tizo_port_in_isr();
}

void put_byte(char c, void*) {
    tizo_thread_stdout_write(&c, 1);
}

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void _putchar(char character) {
    tizo_thread_stdout_write(&character, 1);
}

/* The C library's inline vprintf calls this with stdout as the stream. */
int vfprintf(FILE* stream, const char* format, va_list args) {
    if(!routed() || stream != stdout) {
        static auto real = next_symbol<int (*)(FILE*, const char*, va_list)>("vfprintf");
        return real(stream, format, args);
    }
    return print_vformat(put_byte, nullptr, format, args);
}

/* glibc's header also defines vprintf, putchar and getchar as inline functions (when optimising)
 * in terms of vfprintf, putc and getc. Code that does not inline them still calls the symbols, so
 * they are defined here too, under other names bound to the symbols by asm labels: a second
 * definition of the header's inline functions is rejected by clang. */
int tizo_vprintf(const char* format, va_list args) __asm__("vprintf");
int tizo_putchar(int c) __asm__("putchar");
int tizo_getchar(void) __asm__("getchar");

int tizo_vprintf(const char* format, va_list args) {
    return vfprintf(stdout, format, args);
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}

int puts(const char* text) {
    if(!routed()) {
        int a = fputs(text, stdout);
        return a < 0 ? a : fputc('\n', stdout) < 0 ? EOF : a + 1;
    }
    size_t length = strlen(text);
    size_t written = tizo_thread_stdout_write(text, length);
    written += tizo_thread_stdout_write("\n", 1);
    return (int)written;
}

int tizo_putchar(int c) {
    if(!routed()) return fputc(c, stdout);
    char byte = (char)c;
    tizo_thread_stdout_write(&byte, 1);
    return 1;
}

int putc(int c, FILE* stream) {
    if(!routed() || stream != stdout) return fputc(c, stream);
    char byte = (char)c;
    tizo_thread_stdout_write(&byte, 1);
    return 1;
}

int fflush(FILE* stream) {
    if(!routed()) {
        static auto real = next_symbol<int (*)(FILE*)>("fflush");
        return real(stream);
    }
    if(stream == stdout) tizo_thread_stdout_flush();
    return 0;
}

int fgetc(FILE* stream) {
    if(!routed()) {
        static auto real = next_symbol<int (*)(FILE*)>("fgetc");
        return real(stream);
    }
    if(stream != stdin) return -1;
    char c;
    return tizo_thread_stdin_read(&c, 1, 0xFFFFFFFF) == 1 ? (unsigned char)c : -1;
}

int getc(FILE* stream) {
    return fgetc(stream);
}

int tizo_getchar(void) {
    return fgetc(stdin);
}

void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
    (void)file;
    (void)line;
    (void)function;
    __tizo_crash_implementation(assertion);
}

void abort(void) noexcept {
    __tizo_crash_implementation(TIZO_CRASH_MESSAGE_NONE);
}

} // extern "C"
