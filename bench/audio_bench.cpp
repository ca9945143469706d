/* Audio mixing: seconds of sound the service's sample path (volume and fade applied to every
 * sample, half a buffer at a time, as the refills do it) produces per second of host CPU, against
 * the goal of 50: at 50 the device's sound would take at most 2 % of one core. File reads are not
 * included: they are the storage bench's. */
#include <time.h>

#include <cstdio>
#include <vector>

#include <audio_samples.h>
#include <tizo_test.h>

#include "bench_checks.h"
#include "bench_rounds.h"

namespace {

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

double g_produced, g_cpu;
long g_checksum;

void measure() {
    constexpr double kRate = 44100.0;
    const int kSeconds = bench_size(600, 60);
    std::vector<int16_t> half(AUDIO_HALF_SAMPLES);
    const size_t halves = (size_t)(kSeconds * kRate) / AUDIO_HALF_SAMPLES;
    int32_t fade = 0;
    long checksum = 0;
    double start = cpu_seconds();
    for(size_t h = 0; h < halves; h++) {
        for(size_t i = 0; i < half.size(); i++) half[i] = (int16_t)((i * 97 + h) & 0x7FFF);
        /* A fresh sound every 2 s: its fade-in, then full level; a fade-out before the next. */
        AudioFadeDirection direction = (h % 43) == 42 ? AudioFadeDirectionOut : AudioFadeDirectionIn;
        if(h % 43 == 0) fade = 0;
        audio_scale_samples(half.data(), half.size(), 0.7f, &fade, direction);
        checksum += half[h % half.size()];
    }
    double cpu = cpu_seconds() - start;
    double produced = (double)(halves * AUDIO_HALF_SAMPLES) / kRate;
    g_produced = produced;
    g_cpu = cpu;
    g_checksum = checksum;
}

} // namespace

/* On a runtime thread, as the service runs it. */
int main() {
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 120000;
    TizoTestResult r = tizo_test_run([] { measure(); }, options);
    if(!r.finished) return 1;
    /* The runtime's own output goes to its log, so the figures are printed after it ends. */
    double per_cpu_s = g_produced / g_cpu;
    double share = 100.0 / per_cpu_s;
    printf("audio mixing: %.0f s of 44100 Hz sound (volume and fade on every sample, %u-sample halves) in %.3f s of "
           "host CPU: %.0f s of sound per CPU second, so playing takes %.2f %% of one core (goal >= 50 s per CPU s, "
           "i.e. <= 2 %%: %s) [checksum %ld, keeps the work from being optimised away]\n",
        g_produced, (unsigned)AUDIO_HALF_SAMPLES, g_cpu, per_cpu_s, share,
        per_cpu_s >= 50 ? "met" : "MISSED; bound: the per-sample scaling loop", g_checksum % 10);
    return bench_checks_status();
}
