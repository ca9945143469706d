/* Fuzz targets that need the core runtime (heap, log, kernel objects): runs the body of one
 * input in a fresh runtime, as the tests do, on a thread of its own. A crash of the runtime or a
 * body that does not end within the time limit aborts the process with the runtime's log, so
 * that the fuzzer saves the input. A check of the target's own ends with TIZO_FUZZ_FAULT().
 *
 *     extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
 *         tizo_fuzz_run([&] { parse(data, size); });
 *         return 0;
 *     }
 */
#pragma once

#include <functional>

void tizo_fuzz_run(std::function<void()> body);

/* The same for targets that need only the heap, the log and the kernel's objects, not a board of
 * their own: every input runs in one runtime kept for the whole program, so the fuzzer's time goes
 * to the target rather than to booting. An input that leaves any of the heap allocated is a
 * fault too, as is one that crashes the runtime. */
void tizo_fuzz_run_shared(std::function<void()> body);

/* A fault the target found: a signal the fuzzer catches (abort() is the runtime's). */
#define TIZO_FUZZ_FAULT() __builtin_trap()
