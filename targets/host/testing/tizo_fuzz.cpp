#include "tizo_fuzz.h"

#include <cstdio>

#include "tizo_test.h"

void tizo_fuzz_run(std::function<void()> body) {
    TizoTestOptions options;
    options.log_level = TizoLogLevelWarn;
    options.timeout_ms = 10000;
    TizoTestResult result = tizo_test_run(std::move(body), options);
    if(!result.finished) {
        fprintf(stderr, "---- the input %s ----\n%s\n---- end of runtime log ----\n",
            result.crashed ? ("crashed the runtime: " + result.crash_message).c_str() : "did not finish",
            result.log.c_str());
        /* A signal, not abort() or exit(): the runtime takes over abort(), and the fuzzer saves the
         * input only for a signal or a sanitizer's report. */
        __builtin_trap();
    }
}
