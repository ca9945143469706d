/*
 * Checks the print library in two ways. Most cases format the same arguments through
 * print_vsnprintf and through the C library's vsnprintf and expect equal strings, so the
 * platform's libc serves as the reference and no expected text is written out. The remaining cases
 * pin down what that comparison leaves out: truncation, the returned length and the callback
 * route.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "print.h"

namespace {

// The length check holds only while the output fits in 512 bytes and contains no zero byte, so
// keep new formats short.
std::string ours(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = print_vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_EQ(n, (int)strlen(buffer));
    return buffer;
}

std::string libc(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Expands its arguments twice, once per formatter, so they must have no side effects.
#define SAME(...) EXPECT_EQ(ours(__VA_ARGS__), libc(__VA_ARGS__)) << "format: " << #__VA_ARGS__

} // namespace

TEST(Print, IntegersMatchTheCLibrary) {
    SAME("%d %i %u", -42, 17, 4294967295u);
    SAME("[%5d] [%-5d] [%05d] [%+d] [% d]", 42, 42, -42, 42, 42);
    SAME("[%.3d] [%8.3d] [%-8.3d] [%.0d]", 7, -7, 7, 0);
    SAME("%x %X %#x %#X %o %#o %#o", 255u, 255u, 255u, 255u, 8u, 8u, 0u);
    // The length modifiers must narrow the value: 300 as %hhd prints 44 (300 - 256), and 70000 as
    // %hd prints 4464 (70000 - 65536).
    SAME("%hhd %hd %ld %lld %zu %jd", 300, 70000, -5L, -9000000000LL, (size_t)123, (intmax_t)-1);
    SAME("%lu %llx %p", 4294967296UL, 0xDEADBEEFCAFEULL, (void*)0x1234);
    SAME("[%*d] [%-*d] [%.*d]", 6, 1, 6, 1, 4, 3);
    SAME("%lld", (long long)INT64_MIN);
}

TEST(Print, TextAndCharacters) {
    SAME("[%s] [%10s] [%-10s] [%.2s] [%c] [%3c] [%%]", "abc", "abc", "abc", "abc", 'x', 'y');
    SAME("%s", "");
}

TEST(Print, FloatsMatchTheCLibrary) {
    SAME("%f %f %f", 0.0, 1.5, -2.25);
    SAME("%.1f %.0f %.3f %10.2f %-10.2f| %+.2f", 3.14159, 2.5, 1.0005, 3.14159, 3.14159, 1.0);
    SAME("%.2f %.2f %.1f", 0.125, 99.995, 0.05);
    SAME("%e %E %.2e %.0e", 12345.678, 0.000123, 1.0, 5e10);
    SAME("%g %g %g %g %g %g", 100000.0, 1000000.0, 0.0001, 0.00001, 3.14159, 0.0);
    SAME("%.3g %#g %G %g", 1234.5, 1.0, 1e-10, 123456789.0);
    SAME("%f %f %F", 1.0 / 0.0, -1.0 / 0.0, 1.0 / 0.0);
    SAME("%5.1f%%", 42.0);
}

TEST(Print, TruncatesToTheBufferAndReportsTheFullLength) {
    char buffer[6];
    // The result counts the untruncated text, 6 + 5 = 11, while the buffer keeps five characters
    // and the terminator.
    EXPECT_EQ(print_snprintf(buffer, sizeof(buffer), "hello %s", "world"), 11);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(print_snprintf(nullptr, 0, "%d", 12345), 5);
}

int format_to(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The lambda captures nothing, so it converts to a plain function pointer; the string has to
    // travel through ctx.
    int n = print_vformat([](char c, void* ctx) { static_cast<std::string*>(ctx)->push_back(c); }, out, format, args);
    va_end(args);
    return n;
}

TEST(Print, CallbackSeesEveryByte) {
    std::string out;
    int n = format_to(&out, "a%db", 7);
    EXPECT_EQ(out, "a7b");
    EXPECT_EQ(n, 3);
}
