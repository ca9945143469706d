/* The whole firmware on virtual time, booted in this process on a fresh board as
 * `./tavrik run --virtual` boots it, each run in a child process of its own:
 * - how fast virtual time runs for an idle device, for one whose front display refreshes at
 *   every period, and for a running Mivo session with both displays refreshing (simulated
 *   seconds per host second; goals at least 300 idle and 50 for the Mivo session), each beside
 *   the baseline of this host at this moment: what a hand-off between two plain threads costs,
 *   which is what each task switch costs at least, so that a missed goal says what bounds it;
 * - what the firmware's tasks allocate from the C library per simulated second, idle (goal 0)
 *   and during the scenario;
 * - memory: the firmware heap's peak after boot and after a scenario that uses every service
 *   (through their calls, the board's control words and the command line over TCP), against
 *   the heap's size; and what the firmware's tasks allocate outside that heap through the C
 *   library's malloc (C++ containers, the libraries' own buffers), counted by this program's
 *   malloc, which hands every call on to the C library's. Allocations in interrupt context on
 *   a task's thread are the simulated board's events and are shown apart. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <execinfo.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cli_intercom.h>
#include <cli_socket.h>
#include <coproc_link.h>
#include <font_registry.h>
#include <gui.h>
#include <host_board.h>
#include <host_control.h>
#include <host_displays.h>
#include <host_emmc.h>
#include <host_kernel.h>
#include <task.h>
#include <led_chain.h>
#include <loader.h>
#include <mivo_timer.h>
#include <pipe.h>
#include <status_lights.h>
#include <storage.h>
#include <tavrik.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tls_crypto.h>

#include "bench_rounds.h"
#include "front_scene.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DEVICE_BENCH_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DEVICE_BENCH_COUNT_MALLOC 0
#endif
#endif
#ifndef DEVICE_BENCH_COUNT_MALLOC
#define DEVICE_BENCH_COUNT_MALLOC 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

/* The C library's allocations made by kernel tasks. A block's size is what malloc_usable_size
 * reports; a block freed by a task is subtracted from what tasks hold, so "held" is what tasks
 * allocated and did not free themselves. Interrupt context on a task's thread (the simulated
 * peripherals' events run there) is the board, not the firmware: counted apart. */
struct OutsideHeap {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> held{0};
    std::atomic<int64_t> peak_held{0};
    std::atomic<uint64_t> interrupt_calls{0};
    std::atomic<uint64_t> interrupt_bytes{0};
};
OutsideHeap g_outside;
/* Set while this program's own code (not the firmware's) allocates on a task's thread. */
thread_local bool t_bench_own = false;

struct BenchOwn {
    BenchOwn() { t_bench_own = true; }
    ~BenchOwn() { t_bench_own = false; }
};

struct OutsideSnapshot {
    uint64_t calls, bytes;
    int64_t held, peak_held;
    uint64_t interrupt_calls, interrupt_bytes;
};

OutsideSnapshot outside_snapshot() {
    return {g_outside.calls.load(), g_outside.bytes.load(), g_outside.held.load(), g_outside.peak_held.load(),
        g_outside.interrupt_calls.load(), g_outside.interrupt_bytes.load()};
}

} // namespace

#if DEVICE_BENCH_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* pointer, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void __libc_free(void* pointer) noexcept;
}

namespace {

/* DEVICE_BENCH_ALLOC_STACKS=N: the calling stacks of the first N allocations counted in the
 * idle measurement go to standard error, to find where they come from. */
std::atomic<int> g_stacks_left{0};
thread_local bool t_in_stack = false;

void print_stack(size_t size) {
    if(t_in_stack || g_stacks_left.fetch_sub(1) <= 0) return;
    t_in_stack = true;
    void* frames[24];
    int n = backtrace(frames, 24);
    fprintf(stderr, "device bench: %zu bytes from %s%s:\n", size, host_kernel_in_isr() ? "interrupt context on " : "",
        pcTaskGetName(nullptr));
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    t_in_stack = false;
}

void note_allocated(void* pointer) {
    if(!pointer || t_bench_own || !host_kernel_current_is_task()) return;
    size_t size = malloc_usable_size(pointer);
    print_stack(size);
    if(host_kernel_in_isr()) {
        g_outside.interrupt_calls++;
        g_outside.interrupt_bytes += size;
        return;
    }
    g_outside.calls++;
    g_outside.bytes += size;
    int64_t held = g_outside.held += (int64_t)size;
    int64_t peak = g_outside.peak_held.load();
    while(held > peak && !g_outside.peak_held.compare_exchange_weak(peak, held)) {
    }
}

void note_freed(void* pointer) {
    if(pointer && !t_bench_own && host_kernel_current_is_task() && !host_kernel_in_isr()) {
        g_outside.held -= (int64_t)malloc_usable_size(pointer);
    }
}

} // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    void* p = __libc_malloc(size);
    note_allocated(p);
    return p;
}

void* calloc(size_t count, size_t size) noexcept {
    void* p = __libc_calloc(count, size);
    note_allocated(p);
    return p;
}

void* realloc(void* pointer, size_t size) noexcept {
    note_freed(pointer);
    void* p = __libc_realloc(pointer, size);
    note_allocated(p ? p : (size ? pointer : nullptr));
    return p;
}

void free(void* pointer) noexcept {
    note_freed(pointer);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) noexcept {
    void* p = __libc_memalign(alignment, size);
    note_allocated(p);
    return p;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    void* p = memalign(alignment, size);
    if(!p) return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
#endif

namespace {

/* The figures go to the standard output the program started with; the firmware's console
 * goes to a file. */
constexpr int kFiguresFd = 3;
int g_out = STDOUT_FILENO;
std::string g_dir;
std::atomic<uint64_t> g_startup_ns{0};
std::atomic<const char*> g_awaited_line{nullptr}; /* a console line awaited, by what it holds */
std::atomic<bool> g_awaited_seen{false};
std::atomic<uint64_t> g_start_releases{0}; /* Start key releases the input service has logged */
std::atomic<uint64_t> g_start_released_ns{0}; /* and the kernel time of the last one */

void watch_log(const uint8_t* data, size_t size, void*) {
    std::string_view line((const char*)data, size);
    if(g_startup_ns == 0 && line.find("Startup complete") != std::string_view::npos) {
        g_startup_ns = host_kernel_time_ns();
    }
    if(line.find("InputKeyStart InputTypeRelease") != std::string_view::npos) {
        g_start_released_ns = host_kernel_time_ns();
        g_start_releases++;
    }
    const char* awaited = g_awaited_line;
    if(awaited && line.find(awaited) != std::string_view::npos) g_awaited_seen = true;
}

void watch_allocations(bool on) {
#if DEVICE_BENCH_COUNT_MALLOC
    const char* stacks = getenv("DEVICE_BENCH_ALLOC_STACKS");
    g_stacks_left = on && stacks ? atoi(stacks) : 0;
#else
    (void)on;
#endif
}

double process_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void wait_for_startup() {
    while(g_startup_ns == 0) tizo_delay_ms(100);
}

void end_run(int status) {
    host_kernel_request_stop(HostKernelStopRequested, status);
}

/* Simulated seconds per host second over a stretch of virtual time, with the host CPU time
 * (all threads) it took. */
struct Pace {
    double simulated_s, host_s, cpu_s;
    uint64_t switches;
    std::string wakers; /* the tasks switched in most, and the events that ran most, per simulated s */
};

struct Wakers {
    std::vector<HostKernelTaskSwitches> tasks = std::vector<HostKernelTaskSwitches>(64);
    std::vector<HostKernelIrqEvents> events = std::vector<HostKernelIrqEvents>(64);
};

Wakers wakers_now() {
    Wakers w;
    w.tasks.resize(host_kernel_task_switches(w.tasks.data(), w.tasks.size()));
    w.events.resize(host_kernel_irq_events(w.events.data(), w.events.size()));
    return w;
}

/* What woke the device between two snapshots, busiest first. */
std::string wakers_between(const Wakers& before, const Wakers& after, double simulated_s) {
    std::vector<std::pair<double, std::string>> tasks, events;
    for(const HostKernelTaskSwitches& t : after.tasks) {
        uint64_t earlier = 0;
        for(const HostKernelTaskSwitches& b : before.tasks) {
            if(strcmp(b.name, t.name) == 0) earlier = b.switches_in;
        }
        if(t.switches_in > earlier) tasks.emplace_back((double)(t.switches_in - earlier) / simulated_s, t.name);
    }
    for(const HostKernelIrqEvents& e : after.events) {
        uint64_t earlier = 0;
        for(const HostKernelIrqEvents& b : before.events) {
            if(b.irq == e.irq) earlier = b.count;
        }
        if(e.count > earlier) events.emplace_back((double)(e.count - earlier) / simulated_s, "irq " + std::to_string(e.irq));
    }
    auto top = [](std::vector<std::pair<double, std::string>>& list) {
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::string text;
        for(size_t i = 0; i < list.size() && i < 5; i++) {
            char item[80];
            snprintf(item, sizeof(item), "%s%s %.0f", i ? ", " : "", list[i].second.c_str(), list[i].first);
            text += item;
        }
        return text.empty() ? std::string("none") : text;
    };
    return "switches in per simulated s: " + top(tasks) + "; board events: " + top(events);
}

/* Its own allocations are not the firmware's: not counted. */
Pace measure_pace(uint32_t seconds) {
    std::optional<BenchOwn> own(std::in_place);
    Clock::time_point host = Clock::now();
    double cpu = process_cpu_seconds();
    uint64_t switches = host_kernel_context_switches();
    uint64_t start_ns = host_kernel_time_ns();
    Wakers before = wakers_now();
    own.reset();
    tizo_delay_ms(seconds * 1000);
    own.emplace();
    Pace p{(double)(host_kernel_time_ns() - start_ns) / 1e9, std::chrono::duration<double>(Clock::now() - host).count(),
        process_cpu_seconds() - cpu, host_kernel_context_switches() - switches, {}};
    p.wakers = wakers_between(before, wakers_now(), p.simulated_s);
    return p;
}

/* The baseline: microseconds of host time for one hand-off between two plain threads through
 * a condition variable, now, on this host (the least a task switch costs). Median of rounds. */
double baseline_handoff_us() {
    std::vector<double> rounds;
    for(int round = 0; round < 5; round++) {
        std::mutex m;
        std::condition_variable cv;
        int turn = 0;
        constexpr int kHandoffs = 2000;
        std::thread other([&] {
            for(int i = 0; i < kHandoffs; i++) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return turn == 1; });
                turn = 0;
                cv.notify_all();
            }
        });
        Clock::time_point start = Clock::now();
        for(int i = 0; i < kHandoffs; i++) {
            std::unique_lock<std::mutex> lock(m);
            turn = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return turn == 0; });
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (2.0 * kHandoffs);
        other.join();
        rounds.push_back(us);
    }
    return bench_median(rounds);
}

double g_baseline_us = 0;

void report_pace(const char* what, const Pace& p, double goal, const char* extra) {
    double speed = p.simulated_s / p.host_s;
    double per_s = (double)p.switches / p.simulated_s;
    char verdict[400] = "";
    if(goal <= 0) {
    } else if(speed >= goal) {
        snprintf(verdict, sizeof(verdict), "goal >= %.0f: met (%s)", goal, p.wakers.c_str());
    } else {
        /* Host time per simulated second: the switches at what each cost here, and the rest. */
        double host_ms = 1000.0 / speed;
        double switch_ms = per_s * g_baseline_us / 1000.0;
        snprintf(verdict, sizeof(verdict),
            "goal >= %.0f: MISSED; bound: each simulated s takes %.1f ms of host time (%.0f %% of it on a CPU), "
            "of which its %.0f task switches cost at least %.1f ms at this host's %.1f us per hand-off (%s)",
            goal, host_ms, 100.0 * p.cpu_s / p.host_s, per_s, switch_ms, g_baseline_us, p.wakers.c_str());
    }
    dprintf(g_out,
        "kernel: virtual-time speed-up, %-27s %5.0f simulated s per host s (%.0f s in %.2f s, %.2f s of host CPU, "
        "%.0f task switches per simulated s)%s  %s\n",
        what, speed, p.simulated_s, p.host_s, p.cpu_s, per_s, extra, verdict);
}

constexpr uint32_t kSettleMs = 5000;

/* The C library's allocations per simulated second between two snapshots; goal: none. */
void report_allocations(const char* what, const OutsideSnapshot& before, const OutsideSnapshot& after,
    double simulated_s, bool goal_none) {
#if DEVICE_BENCH_COUNT_MALLOC
    double calls = (double)(after.calls - before.calls) / simulated_s;
    double board = (double)(after.interrupt_calls - before.interrupt_calls) / simulated_s;
    char verdict[64] = "";
    if(goal_none) snprintf(verdict, sizeof(verdict), "  goal 0: %s", calls + board == 0 ? "met" : "MISSED");
    dprintf(g_out,
        "memory: %s %.2f C library mallocs from tasks per simulated s (%.0f bytes); %.2f more from the "
        "simulated board%s\n",
        what, calls, (double)(after.bytes - before.bytes) / simulated_s, board, verdict);
#else
    (void)what;
    (void)before;
    (void)after;
    (void)simulated_s;
    (void)goal_none;
#endif
}

int32_t front_task(void*) {
    wait_for_startup();
    tizo_delay_ms(kSettleMs);
    Gui* gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    static FrontScene scene;
    front_scene_start(gui, &scene);
    tizo_delay_ms(200);
    uint32_t frames = host_led_chain_status().frames;
    Pace p = measure_pace(bench_size(30u, 5u));
    frames = host_led_chain_status().frames - frames;
    char extra[128];
    snprintf(extra, sizeof(extra), "  (%.1f frames latched per simulated s)", frames / p.simulated_s);
    report_pace("front display refreshing:", p, 0, extra);
    end_run(0);
    return 0;
}

/* The parts outside the firmware: the board's control words and a command-line session over
 * TCP, run by a thread outside the scheduler as a person at the device would. Phases, set by
 * the bench task and answered by the thread. */
enum OutsidePhase : int {
    OutsideIdle = 0,
    OutsideLeavePowerOn = 1, /* to the Mivo application, from the first boot's power-on screen */
    OutsideLeftPowerOn = 2,
    OutsideScenario = 3,
    OutsideDone = 4,
    OutsideFailed = 5,
    OutsideStartSession = 6, /* Start on the Mivo application's start screen */
};
std::atomic<int> g_outside_part{OutsideIdle};
std::string g_outside_error;

std::string control(const std::string& line) {
    std::string reply = host_control_execute(line.c_str());
    if(reply.rfind("ok", 0) != 0 && g_outside_error.empty()) g_outside_error = line + ": " + reply;
    return reply;
}

bool session_until(int fd, std::string* text, const std::string& marker) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while(text->find(marker) == std::string::npos) {
        if(Clock::now() > deadline) return false;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if(n == 0) return false;
        if(n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        text->append(buffer, (size_t)n);
    }
    return true;
}

bool command_line_session() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(cli_socket_get_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return false;
    }
    const std::string prompt = "\r\n>: ";
    std::string text;
    bool ok = session_until(fd, &text, prompt);
    for(const char* line : {"help", "storage info /ext", "storage mkdir /ext/bench", "storage list /ext",
            "storage tree /ext", "storage stat /ext/bench", "input"}) {
        text.clear();
        std::string keys = std::string(line) + "\r";
        ok = ok && send(fd, keys.data(), keys.size(), 0) == (ssize_t)keys.size() && session_until(fd, &text, prompt);
    }
    /* Signs until Ctrl+C. */
    text.clear();
    const std::string sign = "tls_crypto_test\r";
    ok = ok && send(fd, sign.data(), sign.size(), 0) == (ssize_t)sign.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok = ok && send(fd, "\x03", 1, 0) == 1 && session_until(fd, &text, prompt);
    ok = ok && send(fd, "exit\r", 5, 0) == 5;
    close(fd);
    return ok;
}

/* Start pressed, as a person would, until the console shows the awaited line: each press waits
 * until the device has taken it and then answer_ms of virtual time for the line, so that no
 * press is left over for the screen that comes next, however fast virtual time runs. */
bool press_start_until(const char* awaited, uint64_t answer_ms, const char* failure) {
    g_awaited_seen = false;
    g_awaited_line = awaited;
    for(int press = 0; press < 60 && !g_awaited_seen; press++) {
        uint64_t releases = g_start_releases;
        control("key start short");
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while(g_start_releases == releases && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if(g_start_releases == releases) break;
        uint64_t until = g_start_released_ns + answer_ms * 1000000u;
        while(!g_awaited_seen && host_kernel_time_ns() < until && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    g_awaited_line = nullptr;
    if(!g_awaited_seen && g_outside_error.empty()) g_outside_error = failure;
    return g_awaited_seen;
}

/* The first boot's power-on screen waits for Start; it takes Start only once the desktop has
 * asked it to stop, which is not seen from outside: Start again until the switch position's
 * application starts. */
bool leave_power_on(const char* position, const char* application) {
    control(std::string("switch ") + position);
    std::string starting = std::string("Starting ") + application;
    return press_start_until(starting.c_str(), 1000, (std::string(application) + " did not start").c_str());
}

void outside_part() {
    while(g_outside_part != OutsideLeavePowerOn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if(!leave_power_on("mivo", "Mivo")) {
        g_outside_part = OutsideFailed;
        return;
    }
    g_outside_part = OutsideLeftPowerOn;
    while(g_outside_part == OutsideLeftPowerOn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if(g_outside_part == OutsideStartSession) {
        /* The start screen's transition takes a while before the session starts. */
        bool started = press_start_until("State change: Idle -> Work", 5000, "Start did not begin a Mivo session");
        g_outside_part = started ? OutsideDone : OutsideFailed;
        return;
    }
    if(g_outside_part != OutsideScenario) return;
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    for(const char* line : {"switch status", "switch apps", "switch settings", "switch mivo", "key ok short",
            "key back short", "key start long", "encoder 5", "encoder -5", "battery voltage 3500", "usb plug pd",
            "light 250", "light 20 0.5", "usb unplug", "battery voltage 4000", "emmc info", "coproc status"}) {
        control(line);
        pause();
    }
    control("screenshot " + g_dir + "/shots");
    bool cli = command_line_session();
    if(!cli && g_outside_error.empty()) g_outside_error = "the command-line session over TCP failed";
    g_outside_part = g_outside_error.empty() ? OutsideDone : OutsideFailed;
}

/* From a bench task: the outside thread takes the device from its power-on screen to the
 * Mivo application. */
bool leave_power_on_to_mivo() {
    g_outside_part = OutsideLeavePowerOn;
    while(g_outside_part == OutsideLeavePowerOn) tizo_delay_ms(20);
    return g_outside_part == OutsideLeftPowerOn;
}

/* The scenario's part inside: each service's own calls, from a task. */
bool services_part(std::string* error) {
    auto fail = [&](const char* what) {
        *error = what;
        return false;
    };
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    static uint8_t data[64 * 1024];
    for(size_t i = 0; i < sizeof(data); i++) data[i] = (uint8_t)(i * 7);
    if(!storage_simply_write_entire_file(storage, "/ext/bench.bin", data, sizeof(data))) return fail("storage write");
    File* file = storage_file_alloc(storage);
    size_t read = 0;
    if(storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING)) read = storage_file_read(file, data, sizeof(data));
    storage_file_close(file);
    storage_file_free(file);
    if(read != sizeof(data)) return fail("storage read");
    tizo_record_close(RECORD_STORAGE);

    MivoTimer* timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    mivo_timer_start(timer, MivoTimerProfileIdMivo);
    tizo_delay_ms(3000);
    mivo_timer_toggle(timer);
    mivo_timer_toggle(timer);
    mivo_timer_add_time(timer, 1);
    static MivoTimerSnapshot snapshot;
    mivo_timer_get_snapshot(timer, &snapshot);
    mivo_timer_skip(timer);
    mivo_timer_stop(timer);
    tizo_record_close(MIVO_TIMER_RECORD);

    StatusLights* lights = static_cast<StatusLights*>(tizo_record_open("status_lights"));
    status_lights_set_brightness(lights, StatusLightsBrightness{50});
    status_lights_run_preset(lights, StatusLightsPresetFade, Color{0x40, 0x20, 0xFF, 0xFF});
    tizo_record_close("status_lights");

    TlsCrypto* crypto = static_cast<TlsCrypto*>(tizo_record_open("tls_crypto"));
    static TlsCryptoCertificate certificate;
    static TlsCryptoSignature signature;
    const uint8_t message[32] = {1, 2, 3};
    bool signed_ok = tls_crypto_get_certificate(crypto, TlsCryptoKeyIdDevice, &certificate) == TlsCryptoStatusOk &&
                     tls_crypto_sign(crypto, TlsCryptoKeyIdDevice, message, sizeof(message), &signature) == TlsCryptoStatusOk;
    tizo_record_close("tls_crypto");
    if(!signed_ok) return fail("tls_crypto");

    /* While an application runs the loader is locked; once it ends, the name is unknown. */
    Loader* loader = static_cast<Loader*>(tizo_record_open(RECORD_LOADER));
    LoaderStatus started = loader_start(loader, "no such application", nullptr, nullptr);
    tizo_record_close(RECORD_LOADER);
    if(started != LoaderStatusErrorAppStarted && started != LoaderStatusErrorUnknownApp) return fail("loader");

    PipeSideBundle answer = pipe_alloc(4096, 1);
    bool shell_ok = cli_command_sl_cli_send_command_get_response(answer.alices_side, "help");
    pipe_free(answer.alices_side);
    pipe_free(answer.bobs_side);
    if(!shell_ok) return fail("the co-processor shell");

    /* Both displays: a changing front scene, and a label on the back in a font from the eMMC. */
    Gui* gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    FontRegistry* fonts = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    static FrontScene scene;
    front_scene_start(gui, &scene);
    gui_lock(gui);
    const lv_font_t* font = font_registry_load_font(fonts, "/ext/shared/fonts/mivo_regular_14.font");
    lv_obj_t* back = lv_label_create(reinterpret_cast<lv_obj_t*>(
        gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack)));
    lv_obj_set_style_text_font(back, font, 0);
    lv_label_set_text(back, "Focus 24:59");
    gui_unlock(gui);
    tizo_delay_ms(2000);
    front_scene_remove(gui, &scene);
    gui_lock(gui);
    lv_obj_delete(back);
    font_registry_unload_font(fonts, font);
    gui_unlock(gui);
    tizo_record_close(RECORD_FONT_REGISTRY);
    tizo_record_close(RECORD_GUI);
    return true;
}

void report_memory(const char* when, const OutsideSnapshot& outside) {
    size_t total = memmgr_get_total_heap();
    size_t peak = total - memmgr_get_minimum_free_heap();
    size_t used = total - memmgr_get_free_heap();
    dprintf(g_out, "memory: %-16s firmware heap peak %8zu of %zu bytes (%5.1f %%), in use now %8zu\n", when, peak, total,
        100.0 * (double)peak / (double)total, used);
#if DEVICE_BENCH_COUNT_MALLOC
    dprintf(g_out,
        "memory: %-16s outside that heap, C library malloc from tasks (and the board code they call): %llu calls, %llu bytes in all, %lld bytes held "
        "(peak %lld)\n",
        "", (unsigned long long)outside.calls, (unsigned long long)outside.bytes, (long long)outside.held,
        (long long)outside.peak_held);
    dprintf(g_out, "memory: %-16s apart from that, in interrupt context on task threads (the simulated board): %llu calls, "
        "%llu bytes\n",
        "", (unsigned long long)outside.interrupt_calls, (unsigned long long)outside.interrupt_bytes);
#else
    (void)outside;
    dprintf(g_out, "memory: %-16s outside that heap: not counted in a sanitizer build\n", "");
#endif
}

int32_t memory_task(void*) {
    wait_for_startup();
    tizo_delay_ms(kSettleMs);
    report_memory("after boot:", outside_snapshot());
    std::string error;
    bool ok = leave_power_on_to_mivo();
    uint64_t start_ns = host_kernel_time_ns();
    OutsideSnapshot before = outside_snapshot();
    if(ok) {
        g_outside_part = OutsideScenario;
        ok = services_part(&error);
        while(g_outside_part == OutsideScenario) tizo_delay_ms(20);
    }
    if(g_outside_part != OutsideDone && error.empty()) error = g_outside_error;
    double scenario_s = (double)(host_kernel_time_ns() - start_ns) / 1e9;
    OutsideSnapshot after = outside_snapshot();
    tizo_delay_ms(kSettleMs);
    report_memory("after scenario:", outside_snapshot());
    report_allocations("during scenario:", before, after, scenario_s, false);
    if(!ok || !error.empty()) dprintf(g_out, "memory: the scenario failed: %s (console in %s)\n", error.c_str(), g_dir.c_str());
    end_run(ok && error.empty() ? 0 : 1);
    return 0;
}

/* An idle device, on the same screen in every run: the Mivo application's timer screen after a
 * session begun with Start on its start screen and stopped from outside (as the REST API, the
 * cloud or a Matter switch stop it), nothing running and nothing moving on either display.
 * (The start screen's logo and menu animate for ever: that screen is measured apart.) */
int32_t idle_task(void*) {
    wait_for_startup();
    tizo_delay_ms(kSettleMs);
    if(!leave_power_on_to_mivo()) {
        dprintf(g_out, "kernel: the device did not leave its power-on screen: %s (console in %s)\n",
            g_outside_error.c_str(), g_dir.c_str());
        end_run(1);
        return 0;
    }
    tizo_delay_ms(kSettleMs);
    g_outside_part = OutsideStartSession;
    while(g_outside_part == OutsideStartSession) tizo_delay_ms(20);
    if(g_outside_part != OutsideDone) {
        dprintf(g_out, "kernel: %s (console in %s)\n", g_outside_error.c_str(), g_dir.c_str());
        end_run(1);
        return 0;
    }
    tizo_delay_ms(kSettleMs);
    MivoTimer* timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    mivo_timer_stop(timer);
    tizo_delay_ms(kSettleMs);
    MivoTimerRunInfo run;
    mivo_timer_get_run_info(timer, &run);
    tizo_record_close(MIVO_TIMER_RECORD);
    if(run.state != MivoTimerStateIdle) {
        dprintf(g_out, "kernel: the idle device still runs a Mivo session (console in %s)\n", g_dir.c_str());
        end_run(1);
        return 0;
    }
    OutsideSnapshot before = outside_snapshot();
    watch_allocations(true);
    Pace p = measure_pace(bench_size(300u, 30u));
    watch_allocations(false);
    OutsideSnapshot after = outside_snapshot();
    report_pace("idle device:", p, 300, "");
    report_allocations("idle device:", before, after, p.simulated_s, true);
    end_run(0);
    return 0;
}

/* The Mivo application's start screen, as it is after the first boot: its logo and menu
 * animate for ever, so the front display refreshes all the time. No goal; it shows what an
 * animation costs. */
int32_t start_screen_task(void*) {
    wait_for_startup();
    tizo_delay_ms(kSettleMs);
    if(!leave_power_on_to_mivo()) {
        dprintf(g_out, "kernel: the device did not leave its power-on screen: %s (console in %s)\n",
            g_outside_error.c_str(), g_dir.c_str());
        end_run(1);
        return 0;
    }
    g_outside_part = OutsideDone;
    tizo_delay_ms(kSettleMs);
    uint32_t frames = host_led_chain_status().frames;
    OutsideSnapshot before = outside_snapshot();
    Pace p = measure_pace(bench_size(60u, 10u));
    OutsideSnapshot after = outside_snapshot();
    frames = host_led_chain_status().frames - frames;
    char extra[128];
    snprintf(extra, sizeof(extra), "  (%.1f front frames latched per simulated s)", frames / p.simulated_s);
    report_pace("Mivo start screen:", p, 0, extra);
    report_allocations("Mivo start screen:", before, after, p.simulated_s, false);
    end_run(0);
    return 0;
}

/* A running Mivo session: the Mivo application started from the switch, its timer running, the
 * countdown on both displays. */
int32_t mivo_task(void*) {
    wait_for_startup();
    tizo_delay_ms(kSettleMs);
    if(!leave_power_on_to_mivo()) {
        dprintf(g_out, "kernel: the Mivo session did not start: %s (console in %s)\n", g_outside_error.c_str(),
            g_dir.c_str());
        end_run(1);
        return 0;
    }
    g_outside_part = OutsideDone;
    MivoTimer* timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    mivo_timer_start(timer, MivoTimerProfileIdMivo);
    tizo_delay_ms(2000);
    uint32_t frames = host_led_chain_status().frames;
    OutsideSnapshot before = outside_snapshot();
    Pace p = measure_pace(bench_size(60u, 10u));
    OutsideSnapshot after = outside_snapshot();
    frames = host_led_chain_status().frames - frames;
    mivo_timer_stop(timer);
    tizo_record_close(MIVO_TIMER_RECORD);
    char extra[128];
    snprintf(extra, sizeof(extra), "  (%.1f front frames latched per simulated s)", frames / p.simulated_s);
    report_pace("Mivo session, both displays:", p, 50, extra);
    report_allocations("Mivo session:", before, after, p.simulated_s, false);
    end_run(0);
    return 0;
}

/* One boot of the firmware in the data folder dir with a bench task beside it; the status of
 * the run. The board's first boot resets it, which starts this program again with the same
 * command line (and the same descriptors). */
int run_device(int argc, char** argv, TizoThreadCallback bench) {
    g_dir = argv[2];
    setvbuf(stdout, nullptr, _IOLBF, 0);
    host_board_set_command_line(argc, argv);
    host_board_set_data_dir(g_dir.c_str());
    host_board_set_assets_dir(DEVICE_BENCH_ASSETS_DIR);
    HostKernelConfig config{HostClockVirtual, 0};
    host_kernel_configure(&config);
    tizo_init();
    tizo_log_add_handler(watch_log, nullptr);
    tizo_hal_init_early();
    host_displays_power_on();
    host_emmc_control_register();
    coproc_link_host_start(g_dir.c_str(), true);
    TizoThread* init = tizo_thread_alloc_ex("Init", 4096, init_task, nullptr);
    tizo_thread_set_priority(init, TizoThreadPriorityInit);
    tizo_thread_start(init);
    TizoThread* task = tizo_thread_alloc_ex("Bench", 8192, bench, nullptr);
    tizo_thread_set_priority(task, TizoThreadPriorityLow);
    tizo_thread_start(task);
    std::thread outside;
    if(bench == memory_task || bench == mivo_task || bench == idle_task || bench == start_screen_task) outside = std::thread(outside_part);
    tizo_run();
    if(outside.joinable()) {
        /* A run that ended before the scenario began leaves the thread waiting: it goes with the
         * process. */
        if(g_outside_part == OutsideIdle || g_outside_part == OutsideLeftPowerOn) {
            outside.detach();
        } else {
            outside.join();
        }
    }
    return host_kernel_stop_reason() == HostKernelStopRequested ? host_kernel_stop_code() : 1;
}

/* Runs one mode in a child on a fresh data folder: its console into a file there, its figures
 * onto our standard output through descriptor kFiguresFd. */
bool run_child(const char* self, const char* mode) {
    char dir[] = "/tmp/device_bench.XXXXXX";
    if(!mkdtemp(dir)) return false;
    std::string console = std::string(dir) + "/console.log";
    fflush(stdout);
    pid_t child = fork();
    if(child == 0) {
        if(dup2(STDOUT_FILENO, kFiguresFd) < 0) _exit(127);
        int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if(fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
        close(fd);
        execl("/proc/self/exe", self, mode, dir, (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    bool ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if(ok) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    } else {
        fprintf(stderr, "device bench: the %s run failed; its console is in %s\n", mode, console.c_str());
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if(argc == 3) {
        g_out = kFiguresFd;
        if(const char* baseline = getenv("DEVICE_BENCH_BASELINE_US")) g_baseline_us = atof(baseline);
        if(strcmp(argv[1], "idle") == 0) _exit(run_device(argc, argv, idle_task));
        if(strcmp(argv[1], "start") == 0) _exit(run_device(argc, argv, start_screen_task));
        if(strcmp(argv[1], "front") == 0) _exit(run_device(argc, argv, front_task));
        if(strcmp(argv[1], "memory") == 0) _exit(run_device(argc, argv, memory_task));
        if(strcmp(argv[1], "mivo") == 0) _exit(run_device(argc, argv, mivo_task));
    }
    if(argc != 1) {
        fprintf(stderr, "usage: %s [idle|start|front|mivo|memory DATA_DIR]\n", argv[0]);
        return 2;
    }
    bool ok = true;
    g_baseline_us = baseline_handoff_us();
    printf("kernel: baseline of this host now: %.1f us per hand-off between two plain threads (median of 5 rounds)\n",
        g_baseline_us);
    setenv("DEVICE_BENCH_BASELINE_US", std::to_string(g_baseline_us).c_str(), 1);
    for(const char* mode : {"idle", "start", "front", "mivo", "memory"}) ok = run_child(argv[0], mode) && ok;
    return ok ? 0 : 1;
}
