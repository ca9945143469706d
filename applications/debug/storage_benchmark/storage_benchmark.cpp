/* "StorageBenchmark": counts what /ext holds, then times ten writes and ten reads of buffers of
 * 1 to 256 blocks of 512 bytes to /ext/benchmark.bin (left on the volume) and logs the speeds.
 * It shows nothing on the displays. It ends early on the loader's stop, and gives up between two
 * steps once STORAGE_BENCHMARK_TIMEOUT_MS have passed. */
#include <atomic>

#include <storage.h>
#include <tizo.h>
#include <tizo_hal_cortex.h>
#include <toolbox.h>

// Works through growing buffer sizes, and at each size the read step uses the file the write step
// has just left. A Run carries the storage handle, the stop flag and the start time through all
// steps. The flag is set by the thread's signal callback and looked at by go_on before each step
// and by the census at each entry. Times come from the processor's cycle counter and are averaged
// over the repeats before logging.
#define TAG "StorageBenchmark"

#define STORAGE_BENCHMARK_PATH "/ext/benchmark.bin"
#define STORAGE_BENCHMARK_BLOCK 512
#define STORAGE_BENCHMARK_REPEATS 10
#define STORAGE_BENCHMARK_TIMEOUT_MS 120000

namespace {

const size_t kBlockCounts[] = {1, 2, 5, 10, 50, 64, 128, 256};

struct Run {
    Storage* storage;
    // Atomic because the signal callback sets it while the benchmark may be reading it.
    std::atomic<bool> stop;
    uint32_t started;
};

// Only signal 0 is taken as the request to stop; for others false tells the caller that they were
// not handled.
bool on_signal(uint32_t signal, void* arg, void* context) {
    if(signal != 0) return false;
    static_cast<Run*>(context)->stop = true;
    return true;
}

/* Whether to go on; says once why not. */
bool go_on(Run* run) {
    if(run->stop) {
        TIZO_LOG_I(TAG, "Stopped");
        return false;
    }
    // Unsigned subtraction gives the elapsed ticks even if the tick counter wrapped once since the
    // start. A step already under way is not cut short, so the run can last longer than the limit
    // by that step.
    if(tizo_get_tick() - run->started >= tizo_ms_to_ticks(STORAGE_BENCHMARK_TIMEOUT_MS)) {
        TIZO_LOG_E(TAG, "Gave up after %u ms", (unsigned)STORAGE_BENCHMARK_TIMEOUT_MS);
        return false;
    }
    return true;
}

void census(Run* run) {
    TIZO_LOG_I(TAG, "Listing /ext directory");
    DirWalk* walk = dir_walk_alloc(run->storage);
    FileInfo info;
    unsigned long files = 0, directories = 0;
    if(dir_walk_open(walk, "/ext")) {
        // The stop flag is tested after each entry is read, so a long listing ends soon, and the
        // totals logged then cover only the part walked.
        while(dir_walk_read(walk, nullptr, &info) == DirWalkOK && !run->stop) {
            if(info.flags & FSF_DIRECTORY) {
                directories++;
            } else {
                files++;
            }
        }
    } else {
        TIZO_LOG_E(TAG, "Storage error: %s\r\n", storage_error_get_desc(dir_walk_get_error(walk)));
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
    TIZO_LOG_I(TAG, "Total files: %lu", files);
    TIZO_LOG_I(TAG, "Total directories: %lu", directories);
}

/* Seconds per buffer of the ten timed between the two counter readings. */
float seconds_per_buffer(uint32_t start, uint32_t end) {
    // One wrap of the counter cancels out: from 0xFFFFFF00 to 0x00000100 is 512 cycles. As an
    // example of the whole sum, 1,600,000 cycles at 160 per microsecond are 10,000 microseconds,
    // or 0.01 s for ten buffers and 0.001 s for one.
    const uint32_t elapsed = end - start;
    return (float)elapsed / (float)tizo_hal_cortex_instructions_per_microsecond() / 1000000.0f / STORAGE_BENCHMARK_REPEATS;
}

// With 512 bytes in 0.001 s it logs 1.000 ms, 500.00 KiB/s and 0.49 MiB/s.
void log_speed(const char* what, size_t size, float t) {
    TIZO_LOG_I(TAG, "%s %zu bytes took %0.3f ms, speed %0.2f KiB/s (%0.2f MiB/s)", what, size, (double)(t * 1000),
        (double)(size / t / 1024), (double)(size / t / 1024 / 1024));
}

void write_test(Run* run, size_t blocks) {
    const size_t size = blocks * STORAGE_BENCHMARK_BLOCK;
    File* file = storage_file_alloc(run->storage);
    // The old content is discarded, so after ten full writes the file is exactly ten buffers long:
    // 5,120 bytes for one block, 1,310,720 for 256.
    if(!storage_file_open(file, STORAGE_BENCHMARK_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        TIZO_LOG_E(TAG, "Failed to open file");
        storage_file_free(file);
        return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(size));
    // The pattern repeats every 256 bytes and the size is a multiple of 512, so each buffer in the
    // file begins again at 0 and read_test can check one without knowing its place.
    for(size_t i = 0; i < size; i++) buffer[i] = (uint8_t)(i % 256);
    const uint32_t start = tizo_hal_cortex_get_cycles();
    bool ok = true;
    for(int n = 0; n < STORAGE_BENCHMARK_REPEATS && ok; n++) {
        const size_t written = storage_file_write(file, buffer, size);
        if(written != size) {
            TIZO_LOG_E(TAG, "Tried to write %zu bytes, wrote %zu", size, written);
            TIZO_LOG_E(TAG, "Failed to write %zu blocks", blocks);
            ok = false;
        }
    }
    const uint32_t end = tizo_hal_cortex_get_cycles();
    // A short write ends the loop early; the average would then divide by repeats that never ran,
    // so no speed is logged.
    if(ok) log_speed("Write", size, seconds_per_buffer(start, end));
    tizo_free(buffer);
    storage_file_free(file);
}

void read_test(Run* run, size_t blocks) {
    const size_t size = blocks * STORAGE_BENCHMARK_BLOCK;
    File* file = storage_file_alloc(run->storage);
    if(!storage_file_open(file, STORAGE_BENCHMARK_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_E(TAG, "Failed to open file");
        storage_file_free(file);
        return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(size));
    const uint32_t start = tizo_hal_cortex_get_cycles();
    bool ok = true;
    for(int n = 0; n < STORAGE_BENCHMARK_REPEATS && ok; n++) {
        // Reads follow one another through the file, and the ten together need all that write_test
        // wrote at this block count. A shorter file shows up as a short read.
        const size_t got = storage_file_read(file, buffer, size);
        if(got != size) {
            TIZO_LOG_E(TAG, "Tried to read %zu bytes, read %zu", size, got);
            TIZO_LOG_E(TAG, "Failed to read %zu blocks", blocks);
            ok = false;
        }
    }
    const uint32_t end = tizo_hal_cortex_get_cycles();
    if(ok) {
        log_speed("Read", size, seconds_per_buffer(start, end));
        // Checked after the clock has stopped, so it does not count towards the speed. Each read
        // overwrote the one before, so this covers the tenth buffer only; at index 300 it expects
        // 44. The first mismatch ends the check, to keep the log short.
        for(size_t i = 0; i < size; i++) {
            if(buffer[i] != (uint8_t)(i % 256)) {
                TIZO_LOG_E(TAG, "Data mismatch at address %zu: %u != %u", i, (unsigned)buffer[i], (unsigned)(i % 256));
                break;
            }
        }
    }
    tizo_free(buffer);
    storage_file_free(file);
}

} // namespace

extern "C" int32_t storage_benchmark(void* context) {
    UNUSED(context);
    // Built in place so that the atomic member is properly constructed; the matching destructor
    // call stands before tizo_free.
    Run* run = new(tizo_malloc(sizeof(Run))) Run();
    run->started = tizo_get_tick();
    TizoThread* thread = tizo_thread_get_current();
    tizo_thread_set_signal_callback(thread, on_signal, run);
    run->storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    if(storage_sd_status(run->storage, "/ext") != FSE_OK) {
        TIZO_LOG_E(TAG, "SD card is dead");
    } else {
        TIZO_LOG_I(TAG, "SD card is alive");
        census(run);
        for(size_t blocks : kBlockCounts) {
            if(!go_on(run)) break;
            write_test(run, blocks);
            if(!go_on(run)) break;
            read_test(run, blocks);
        }
    }
    tizo_record_close(RECORD_STORAGE);
    // Taken off before Run is freed, since a later signal would otherwise write to freed memory.
    tizo_thread_set_signal_callback(thread, nullptr, nullptr);
    run->~Run();
    tizo_free(run);
    return 0;
}
