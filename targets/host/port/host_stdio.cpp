/* The runtime's standard streams bound to glibc: its printf family, puts, putchar, getchar,
 * fflush and assert are replaced here, and a call on a running task goes to the calls the core
 * gave (tizo_port_stdio_install). Anywhere else (the test framework, tools, interrupt context,
 * before the core starts) the C library's own function runs, found past this one. */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include <core/port.h>

namespace {

std::atomic<const TizoPortStdio*> g_stdio{nullptr};

/* Interrupt context (a board event on the idle task, say) has no thread to route to. */
const TizoPortStdio* routed() {
    if(!tizo_port_on_task() || !tizo_port_kernel_started() || tizo_port_in_isr()) return nullptr;
    return g_stdio.load(std::memory_order_acquire);
}

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int put_one(const TizoPortStdio* stdio, int c) {
    const char byte = (char)c;
    stdio->write(&byte, 1);
    return (unsigned char)byte;
}

} // namespace

extern "C" {

void tizo_port_stdio_install(const TizoPortStdio* stdio) {
    g_stdio.store(stdio, std::memory_order_release);
}

/* glibc's inline vprintf calls this with stdout as the stream. */
int vfprintf(FILE* stream, const char* format, va_list args) {
    const TizoPortStdio* stdio = routed();
    if(stdio == nullptr || stream != stdout) {
        static auto real = next_symbol<int (*)(FILE*, const char*, va_list)>("vfprintf");
        return real(stream, format, args);
    }
    return stdio->vprint(format, args);
}

/* glibc's header also defines vprintf, putchar and getchar as inline functions (when optimising)
 * in terms of vfprintf, putc and getc. Code that does not inline them still calls the symbols, so
 * they are defined here too, under other names bound to the symbols by asm labels: a second
 * definition of the header's inline functions is rejected by clang. */
int host_vprintf(const char* format, va_list args) __asm__("vprintf");
int host_putchar(int c) __asm__("putchar");
int host_getchar(void) __asm__("getchar");

int host_vprintf(const char* format, va_list args) {
    return vfprintf(stdout, format, args);
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(stdout, format, args);
    va_end(args);
    return n;
}

int puts(const char* text) {
    const TizoPortStdio* stdio = routed();
    if(stdio == nullptr) {
        int a = fputs(text, stdout);
        return a < 0 ? a : fputc('\n', stdout) < 0 ? EOF : a + 1;
    }
    size_t written = stdio->write(text, strlen(text));
    written += stdio->write("\n", 1);
    return (int)written;
}

int host_putchar(int c) {
    const TizoPortStdio* stdio = routed();
    return stdio == nullptr ? fputc(c, stdout) : put_one(stdio, c);
}

int putc(int c, FILE* stream) {
    const TizoPortStdio* stdio = routed();
    return stdio == nullptr || stream != stdout ? fputc(c, stream) : put_one(stdio, c);
}

int fflush(FILE* stream) {
    const TizoPortStdio* stdio = routed();
    if(stdio == nullptr) {
        static auto real = next_symbol<int (*)(FILE*)>("fflush");
        return real(stream);
    }
    if(stream == stdout) stdio->flush();
    return 0;
}

int fgetc(FILE* stream) {
    const TizoPortStdio* stdio = routed();
    if(stdio == nullptr) {
        static auto real = next_symbol<int (*)(FILE*)>("fgetc");
        return real(stream);
    }
    if(stream != stdin) return -1;
    char c;
    return stdio->read(&c, 1, 0xFFFFFFFF) == 1 ? (unsigned char)c : -1;
}

int getc(FILE* stream) {
    return fgetc(stream);
}

int host_getchar(void) {
    return fgetc(stdin);
}

void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
    (void)file;
    (void)line;
    (void)function;
    const TizoPortStdio* stdio = g_stdio.load(std::memory_order_acquire);
    if(stdio != nullptr) stdio->crash(assertion);
    fprintf(stderr, "assertion failed: %s\n", assertion);
    _exit(134);
}

} // extern "C"
