/* Fuzz targets that need the core runtime (heap, log, kernel objects): the runtime boots once for
 * the whole program, on a thread of its own, and every input's body runs on one of its threads,
 * so the fuzzer's time goes to the target rather than to booting (hundreds to thousands of inputs
 * a second instead of tens). Between inputs the runtime is brought back to where it was: an input
 * must give back everything it took (heap, kernel objects, threads), and one that leaves any of
 * the heap allocated is a fault, as is one that crashes the runtime or does not end within the
 * fuzzer's time-out. The log is kept for the input that runs, for the report of a fault. A check
 * of the target's own ends with TIZO_FUZZ_FAULT().
 *
 *     extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
 *         tizo_fuzz_run([&] { parse(data, size); });
 *         return 0;
 *     }
 */
#pragma once

#include <functional>

void tizo_fuzz_run(std::function<void()> body);

/* As tizo_fuzz_run, for a body that drives a service whose instance is never given back (a state
 * cell and a publish/subscribe channel have no free): what the input leaves on the heap is
 * released after it instead of being a fault. The body frees what it can and leaves no thread,
 * kernel timer or event loop behind (an event loop's lists live outside the heap). */
void tizo_fuzz_run_releasing(std::function<void()> body);

/* Runs setup once in the runtime, before the first input and outside the inputs' checks: what
 * every input shares and the code sets up once (the board under a service). Call it first in
 * LLVMFuzzerTestOneInput; later calls do nothing. */
void tizo_fuzz_setup(std::function<void()> setup);

/* A fault the target found: a signal the fuzzer catches (abort() is the runtime's). */
#define TIZO_FUZZ_FAULT() __builtin_trap()
