/* Checks and crashes. Misuse, impossible states and exhausted resources are fatal: the crash
 * report goes to the log console and the system halts (on the host the process ends with
 * TIZO_CRASH_EXIT_STATUS). Any thread or interrupt. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of a host process that halted after a crash report. */
#define TIZO_CRASH_EXIT_STATUS 86

/* Message markers: 0 no message ("Fatal Error"), 1 assertion, 2 check. */
#define TIZO_CRASH_MESSAGE_NONE ((const char*)0)
#define TIZO_CRASH_MESSAGE_ASSERT ((const char*)1)
#define TIZO_CRASH_MESSAGE_CHECK ((const char*)2)

/* The crash report: lets go of the kernel, masks interrupts for good, writes the report to the
 * log console, calls tizo_crash_handler and halts. Never returns. */
void __tizo_crash_implementation(const char* message) __attribute__((noreturn));

/* Hook called by the crash report before it halts, in the failing context with interrupts masked.
 * The default writes one line; a target may give its own. */
void tizo_crash_handler(void);

/* tizo_crash() or tizo_crash("message"). tizo_check and tizo_assert stay in every build. */
#define tizo_crash(...) __tizo_crash_implementation(__tizo_crash_message(__VA_ARGS__))

#define tizo_check(condition) \
    do { \
        if(!(condition)) __tizo_crash_implementation(TIZO_CRASH_MESSAGE_CHECK); \
    } while(0)

#define tizo_assert(condition) \
    do { \
        if(!(condition)) __tizo_crash_implementation(TIZO_CRASH_MESSAGE_ASSERT); \
    } while(0)

/* Saved state of the last crash (the message value, then its text; r0..r11 and lr). */
extern const char* __tizo_check_message;
extern uint32_t __tizo_check_registers[13];

/* Critical sections: short work only, never a blocking call inside. They nest. Any context: on a
 * thread the kernel's critical section, in an interrupt (or with interrupts masked) a raised
 * interrupt mask, before the scheduler starts interrupts masked. */
typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __TizoCriticalInfo;

__TizoCriticalInfo __tizo_critical_enter(void);
void __tizo_critical_exit(__TizoCriticalInfo info);

#define TIZO_CRITICAL_ENTER() __TizoCriticalInfo __tizo_critical_info = __tizo_critical_enter()
#define TIZO_CRITICAL_EXIT() __tizo_critical_exit(__tizo_critical_info)

#ifdef __cplusplus
}

inline const char* __tizo_crash_message() {
    return TIZO_CRASH_MESSAGE_NONE;
}
inline const char* __tizo_crash_message(const char* message) {
    return message;
}

/* RAII form for C++ modules. */
struct TizoCriticalSection {
    TizoCriticalSection() : info(__tizo_critical_enter()) {}
    ~TizoCriticalSection() { __tizo_critical_exit(info); }
    TizoCriticalSection(const TizoCriticalSection&) = delete;
    TizoCriticalSection& operator=(const TizoCriticalSection&) = delete;
    __TizoCriticalInfo info;
};
#endif
