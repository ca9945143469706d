/* The whole firmware on virtual time, booted in this process on a fresh board as
 * `./tavrik run --virtual` boots it, each run in a child process of its own:
 * - how fast virtual time runs for an idle device, for one whose front display refreshes at
 *   every period, and for a running Mivo session with both displays refreshing (simulated
 *   seconds per host second; goals at least 3000 idle and 150 for the Mivo session), each beside
 *   the baseline of this host at this moment: what a hand-off between two plain threads costs,
 *   which is what each task switch costs at least, so that each row says where the time goes;
 * - what wakes an idle device: every thread's task switches per simulated second, at most 20 in
 *   all and none but the idle task's above 5 (exact on virtual time: a miss fails the bench);
 * - what the firmware's tasks allocate from the C library per simulated second, idle (goal 0)
 *   and during the scenario;
 * - memory: the firmware heap's peak after boot and after a scenario that uses every service
 *   (through their calls, the board's control words, the command line over TCP, the REST API
 *   and its status stream, and the peers of the radios and of the USB cable), against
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
#include <sys/resource.h>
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
#include <mqtt.h>
#include <pipe.h>
#include <status_lights.h>
#include <storage.h>
#include <tavrik.h>
#include <time_service.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tls_crypto.h>
#include <updater.h>
#include <usb_network.h>
#include <web_server.h>

#include "bench_rounds.h"
#include "front_scene.h"

#include <host_sanitizers.h>

#define DEVICE_BENCH_COUNT_MALLOC (!HOST_SANITIZED_MALLOC)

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
std::atomic<uint64_t> g_time_syncs_ended{0}; /* the clock's synchronisations that ended, either way */

void watch_log(const uint8_t* data, size_t size, void*) {
    std::string_view line((const char*)data, size);
    if(g_startup_ns == 0 && line.find("Startup complete") != std::string_view::npos) {
        g_startup_ns = host_kernel_time_ns();
    }
    if(line.find("InputKeyStart InputTypeRelease") != std::string_view::npos) {
        g_start_released_ns = host_kernel_time_ns();
        g_start_releases++;
    }
    if(line.find("SNTP time update") != std::string_view::npos || line.find("SNTP time not taken") != std::string_view::npos) {
        g_time_syncs_ended++;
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

double process_system_seconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

/* The machine's one-minute load, to read a figure taken on a busy machine by. */
double load_average() {
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : 0.0;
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
    double system_s; /* of cpu_s, in the host's kernel: above all the threads' hand-offs */
    uint64_t switches;
    std::string wakers; /* the tasks switched in most, and the events that ran most, per simulated s */
    /* Every task switched in, busiest first, with its switches in per simulated s. */
    std::vector<std::pair<double, std::string>> tasks;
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

using Rates = std::vector<std::pair<double, std::string>>;

/* "name rate, ..." of the first `most` (all when 0), busiest first. */
std::string rates_text(Rates list, size_t most) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text;
    for(size_t i = 0; i < list.size() && (most == 0 || i < most); i++) {
        char item[80];
        snprintf(item, sizeof(item), "%s%s %.*f", i ? ", " : "", list[i].second.c_str(), list[i].first < 10 ? 1 : 0,
            list[i].first);
        text += item;
    }
    return text.empty() ? std::string("none") : text;
}

/* What woke the device between two snapshots, busiest first: the tasks into *tasks, and the
 * text of the busiest tasks and board events (all of them when most is 0). */
std::string wakers_between(const Wakers& before, const Wakers& after, double simulated_s, Rates* tasks_out, size_t most) {
    Rates tasks, events;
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
    std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    *tasks_out = tasks;
    return "switches in per simulated s: " + rates_text(tasks, most) + "; board events: " + rates_text(events, most);
}

/* Its own allocations are not the firmware's: not counted. */
Pace measure_pace(uint32_t seconds, size_t most_wakers = 5) {
    std::optional<BenchOwn> own(std::in_place);
    Clock::time_point host = Clock::now();
    double cpu = process_cpu_seconds();
    double system = process_system_seconds();
    uint64_t switches = host_kernel_context_switches();
    uint64_t start_ns = host_kernel_time_ns();
    Wakers before = wakers_now();
    own.reset();
    tizo_delay_ms(seconds * 1000);
    own.emplace();
    Pace p{(double)(host_kernel_time_ns() - start_ns) / 1e9, std::chrono::duration<double>(Clock::now() - host).count(),
        process_cpu_seconds() - cpu, process_system_seconds() - system, host_kernel_context_switches() - switches, {}, {}};
    p.wakers = wakers_between(before, wakers_now(), p.simulated_s, &p.tasks, most_wakers);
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

/* The row of a stretch: its speed-up against the goal (none when 0) and, met or not, where the
 * host time of each simulated second went, so that a figure taken on a loaded machine says what
 * bounds it. */
void report_pace(const char* what, const Pace& p, double goal, const char* extra) {
    double speed = p.simulated_s / p.host_s;
    double per_s = (double)p.switches / p.simulated_s;
    char verdict[900] = "";
    /* Host time per simulated second: the switches at what each cost here, and the rest. */
    double host_ms = 1000.0 / speed;
    double switch_ms = per_s * g_baseline_us / 1000.0;
    double cpu_ms = 1000.0 * p.cpu_s / p.simulated_s;
    char goal_text[48] = "no goal";
    if(goal > 0) snprintf(goal_text, sizeof(goal_text), "goal >= %.0f: %s", goal, speed >= goal ? "met" : "MISSED");
    snprintf(verdict, sizeof(verdict),
        "%s; where the time goes: each simulated s takes %.2f ms of host time, %.2f ms of it on a CPU "
        "(%.0f %%; the rest waits for one, at a load of %.1f), and %.0f %% of that CPU time is the host's "
        "kernel, where its %.0f task switches hand the processor from thread to thread (at least %.2f ms "
        "at this host's %.1f us per hand-off) (%s)",
        goal_text, host_ms, cpu_ms, p.host_s > 0 ? 100.0 * p.cpu_s / p.host_s : 0.0, load_average(),
        p.cpu_s > 0 ? 100.0 * p.system_s / p.cpu_s : 0.0, per_s, switch_ms, g_baseline_us, p.wakers.c_str());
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

/* The scenario's peers over the network and the radios, from the outside thread: a client of
 * the REST API and of its status stream on loopback, the Wi-Fi access point, the phone, the
 * Matter controller and the computer on the USB cable, each played through the board's control
 * words. Each step checks what it got and names what failed in g_outside_error. */

/* Log lines the steps wait for, seen on the firmware's threads without allocating (what those
 * threads allocate is measured). */
struct ScenarioLog {
    std::mutex mutex;
    std::condition_variable seen_cv;
    char awaited[64] = "";
    bool seen = false;
    std::atomic<uint16_t> usb_web_port{0}; /* "Web server on ADDRESS:PORT" of the USB network */
};
ScenarioLog g_scenario_log;

/* The USB network on a loopback address of its own (the system tests use 127.0.6.x): its
 * address, and a lease address that is the computer on the cable. */
constexpr const char* kUsbAddress = "127.0.7.20";
constexpr const char* kUsbComputer = "127.0.7.21";
constexpr const char* kUsbSettings = "{\"hostname\": \"bench\", \"ip\": \"127.0.7.20\", \"netmask\": \"255.255.255.0\"}";

void watch_scenario_log(const uint8_t* data, size_t size, void*) {
    std::string_view line((const char*)data, size);
    constexpr std::string_view kUsbWeb = "Web server on 127.0.7.20:";
    size_t at = line.find(kUsbWeb);
    if(at != std::string_view::npos) g_scenario_log.usb_web_port = (uint16_t)atoi(line.data() + at + kUsbWeb.size());
    std::lock_guard<std::mutex> lock(g_scenario_log.mutex);
    if(g_scenario_log.awaited[0] && !g_scenario_log.seen && line.find(g_scenario_log.awaited) != std::string_view::npos) {
        g_scenario_log.seen = true;
        g_scenario_log.seen_cv.notify_all();
    }
}

/* Awaits a log line holding text from now on; await_log_line then waits for it. */
void expect_log_line(const char* text) {
    std::lock_guard<std::mutex> lock(g_scenario_log.mutex);
    snprintf(g_scenario_log.awaited, sizeof(g_scenario_log.awaited), "%s", text);
    g_scenario_log.seen = false;
}

bool await_log_line(int seconds) {
    std::unique_lock<std::mutex> lock(g_scenario_log.mutex);
    bool seen = g_scenario_log.seen_cv.wait_for(lock, std::chrono::seconds(seconds), [] { return g_scenario_log.seen; });
    g_scenario_log.awaited[0] = '\0';
    return seen;
}

/* Fails the scenario with a line naming the step, unless an earlier step failed already. The
 * replies it quotes are put on that one line. */
bool step_failed(std::string what) {
    while(!what.empty() && what.back() == '\n') what.pop_back();
    for(size_t at; (at = what.find('\n')) != std::string::npos;) what.replace(at, 1, "; ");
    if(g_outside_error.empty()) g_outside_error = what;
    return false;
}

/* Polls a condition the device changes on its own (a control word's answer, a REST reply) until
 * it holds, for at most seconds of host time. */
template<typename Condition> bool within(int seconds, Condition condition) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    while(!condition()) {
        if(Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/* The answer of a control word that only reports (no failure is recorded). */
std::string ask(const std::string& line) {
    return host_control_execute(line.c_str());
}

constexpr int kPeerTimeoutS = 30;

/* A TCP connection to host:port from source (any when null); -1 when refused. */
int connect_to(const char* host, uint16_t port, const char* source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    if(source) {
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        if(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    timeval timeout{kPeerTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while(sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if(n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

/* Reads into text until done(text) holds; false on the end of the stream, an error or the
 * receive time-out. */
template<typename Done> bool receive_until(int fd, std::string* text, Done done) {
    while(!done(*text)) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if(n <= 0) return false;
        text->append(buffer, (size_t)n);
    }
    return true;
}

struct HttpReply {
    int status = 0; /* 0: no complete reply */
    std::string body;
};

/* One request; the reply is complete at its Content-Length, or when the server closes. */
HttpReply http(const char* method, const std::string& path, const std::string& body = "", const char* host = "127.0.0.1",
    uint16_t port = 0, const char* source = nullptr) {
    HttpReply reply;
    int fd = connect_to(host, port ? port : web_srv_get_port(), source);
    if(fd < 0) return reply;
    std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if(!body.empty()) request += "Content-Type: application/json\r\n";
    request += "\r\n" + body;
    std::string text;
    size_t head_end = std::string::npos;
    size_t length = std::string::npos;
    bool complete = send_all(fd, request) && receive_until(fd, &text, [&](const std::string& t) {
        if(head_end == std::string::npos) {
            head_end = t.find("\r\n\r\n");
            if(head_end == std::string::npos) return false;
            std::string head = t.substr(0, head_end);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return (char)tolower(c); });
            size_t at = head.find("\r\ncontent-length:");
            if(at != std::string::npos) length = strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        return length != std::string::npos && t.size() >= head_end + 4 + length;
    });
    close(fd);
    if(head_end == std::string::npos || (!complete && length != std::string::npos)) return reply;
    if(text.rfind("HTTP/1.", 0) == 0 && text.size() > 12) reply.status = atoi(text.c_str() + 9);
    reply.body = text.substr(head_end + 4);
    return reply;
}

/* A request whose status must be the expected one (and the body, when one is given). */
bool http_expect(const char* method, const std::string& path, const std::string& body, int status,
    const char* reply_body = nullptr) {
    HttpReply reply = http(method, path, body);
    if(reply.status == status && (!reply_body || reply.body == reply_body)) return true;
    return step_failed(std::string("REST ") + method + " " + path + ": " + std::to_string(reply.status) + " " + reply.body);
}

constexpr const char* kOk = "{\"result\":\"OK\"}\n";

/* A JSON reply without its layout (the checks look for no text with spaces in it). */
std::string without_spaces(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return isspace(c); }), text.end());
    return text;
}

/* A client frame: masked, as every client frame is. */
std::string ws_frame(uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame.push_back((char)(0x80 | opcode));
    frame.push_back((char)(0x80 | payload.size())); /* short frames only */
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append((const char*)mask, 4);
    for(size_t i = 0; i < payload.size(); i++) frame.push_back((char)(payload[i] ^ mask[i % 4]));
    return frame;
}

/* The next frame from the server (unmasked): its opcode and payload; false on a broken stream. */
bool ws_read_frame(int fd, std::string* pending, uint8_t* opcode, std::string* payload) {
    size_t header = 2, length = 0;
    bool ok = receive_until(fd, pending, [&](const std::string& t) {
        if(t.size() < 2) return false;
        uint8_t short_length = (uint8_t)t[1] & 0x7F;
        header = short_length == 126 ? 4 : short_length == 127 ? 10 : 2;
        if(t.size() < header) return false;
        length = short_length;
        if(short_length >= 126) {
            length = 0;
            for(size_t i = 2; i < header; i++) length = (length << 8) | (uint8_t)t[i];
        }
        return t.size() >= header + length;
    });
    if(!ok) return false;
    *opcode = (uint8_t)(*pending)[0] & 0x0F;
    *payload = pending->substr(header, length);
    pending->erase(0, header + length);
    return true;
}

/* The status stream: opened, switched on, one state message read, closed by the client. */
bool status_stream() {
    int fd = connect_to("127.0.0.1", web_srv_get_port(), nullptr);
    if(fd < 0) return step_failed("status stream: no connection");
    std::string text;
    bool upgraded = send_all(fd, "GET /api/status/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n\r\n") &&
                    receive_until(fd, &text, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }) &&
                    text.rfind("HTTP/1.1 101", 0) == 0;
    if(!upgraded) {
        close(fd);
        return step_failed("status stream: no upgrade: " + text.substr(0, text.find("\r\n")));
    }
    text.erase(0, text.find("\r\n\r\n") + 4);
    bool got_state = false;
    uint8_t opcode = 0;
    std::string payload;
    if(send_all(fd, ws_frame(0x1, "{\"enable\":true}"))) {
        /* Pings may come first. */
        for(int frames = 0; frames < 16 && !got_state && ws_read_frame(fd, &text, &opcode, &payload); frames++) {
            got_state = (opcode == 0x1 || opcode == 0x2) && !payload.empty();
            if(opcode == 0x9) send_all(fd, ws_frame(0xA, payload));
        }
    }
    /* Close 1000, and the server's close in answer. */
    bool closed = got_state && send_all(fd, ws_frame(0x8, std::string("\x03\xE8", 2)));
    bool answered = false;
    for(int frames = 0; closed && frames < 16 && !answered && ws_read_frame(fd, &text, &opcode, &payload); frames++) {
        answered = opcode == 0x8;
    }
    close(fd);
    if(!got_state) return step_failed("status stream: no state message");
    if(!answered) return step_failed("status stream: the close was not answered");
    return true;
}

/* The web server: the status, the volume, a canvas draw and its clearing, and the stream. */
bool web_part() {
    HttpReply status = http("GET", "/api/status");
    if(status.status != 200 || status.body.find('{') != 0) return step_failed("REST GET /api/status: " + std::to_string(status.status));
    if(!http_expect("POST", "/api/audio/volume?volume=40", "", 200, kOk) ||
        !http_expect("GET", "/api/audio/volume", "", 200, "{\"volume\":40}\n")) {
        return false;
    }
    expect_log_line("Starting Canvas");
    if(!http_expect("POST", "/api/display/draw",
           "{\"application_name\":\"bench\",\"priority\":60,\"elements\":[{\"id\":\"t\",\"type\":\"text\","
           "\"text\":\"RAIN\",\"font\":\"big\",\"x\":36,\"y\":8,\"align\":\"center\"}]}",
           200, kOk)) {
        return false;
    }
    if(!await_log_line(kPeerTimeoutS)) return step_failed("canvas: the draw did not start the canvas");
    /* Cleared, the switch position's application comes back. */
    expect_log_line("Starting Mivo");
    if(!http_expect("DELETE", "/api/display/draw?application_name=bench", "", 200, kOk)) return false;
    if(!await_log_line(kPeerTimeoutS)) return step_failed("canvas: clearing it did not give Mivo back");
    return status_stream();
}

/* Audio: a sound uploaded to an application's assets, played and stopped. */
bool audio_part() {
    std::string tone;
    for(int i = 0; i < 4410; i++) {
        int16_t sample = (int16_t)((i / 50) % 2 ? 8000 : -8000); /* a 441 Hz square, 0.1 s */
        tone.push_back((char)(sample & 0xFF));
        tone.push_back((char)((uint16_t)sample >> 8));
    }
    return http_expect("POST", "/api/assets/upload?application_name=bench&file=tone.snd", tone, 200) &&
           http_expect("POST", "/api/audio/play?application_name=bench&path=tone.snd", "", 200, kOk) &&
           http_expect("DELETE", "/api/audio/play", "", 200, kOk) &&
           http_expect("DELETE", "/api/assets/upload?application_name=bench", "", 200, kOk);
}

/* Wi-Fi: an access point put in range, joined through the REST API, its status read, left. */
bool wifi_part() {
    control("wifi ap benchnet wpa2 bench-passphrase-1 rssi -50");
    if(!g_outside_error.empty()) return false;
    if(!http_expect("POST", "/api/wifi/connect",
           "{\"ssid\":\"benchnet\",\"password\":\"bench-passphrase-1\",\"security\":\"WPA2\","
           "\"ip_config\":{\"ip_method\":\"dhcp\"}}",
           200, kOk)) {
        return false;
    }
    HttpReply status = http("GET", "/api/wifi/status");
    std::string joined = without_spaces(status.body);
    if(status.status != 200 || joined.find("\"state\":\"connected\"") == std::string::npos ||
        joined.find("\"ssid\":\"benchnet\"") == std::string::npos) {
        return step_failed("Wi-Fi: not connected after the join: " + joined);
    }
    if(!http_expect("POST", "/api/wifi/disconnect", "", 200, kOk)) return false;
    status = http("GET", "/api/wifi/status");
    if(without_spaces(status.body) != "{\"state\":\"disconnected\"}") {
        return step_failed("Wi-Fi: still connected after leaving: " + without_spaces(status.body));
    }
    return true;
}

/* Bluetooth LE: the radio switched on through the REST API; the phone connects, pairs, writes a
 * request into the UART that the device relays to its web server, reads the reply from the
 * notifications, and goes. */
bool ble_part() {
    if(!http_expect("POST", "/api/ble/enable", "", 200, kOk)) return false;
    if(!within(kPeerTimeoutS, [] { return ask("ble").find("radio: advertising") != std::string::npos; })) {
        return step_failed("Bluetooth LE: the radio did not advertise: " + ask("ble"));
    }
    control("ble connect");
    control("ble pair");
    control("ble write uart_rx GET\\s/api/version\\sHTTP/1.1\\r\\nHost:\\s127.0.0.1\\r\\nConnection:\\sclose\\r\\n\\r\\n");
    if(!g_outside_error.empty()) return false;
    if(!within(kPeerTimeoutS, [] { return ask("ble received").find("{\"api_semver\":") != std::string::npos; })) {
        return step_failed("Bluetooth LE: no reply to the phone's request: " + ask("ble received"));
    }
    control("ble disconnect");
    return g_outside_error.empty() && http_expect("POST", "/api/ble/disable", "", 200, kOk);
}

/* Matter: a commissioning window opened through the REST API; the controller commissions the
 * device with its manual code and switches it on and toggles it off, and the device follows
 * (its switch starts and stops a Mivo session). */
bool matter_part() {
    HttpReply window = http("POST", "/api/smart_home/pairing");
    size_t at = window.body.find("\"manual_code\":\"");
    if(window.status != 200 || at == std::string::npos) {
        return step_failed("Matter: no commissioning window: " + std::to_string(window.status) + " " + window.body);
    }
    std::string code = window.body.substr(at + 15, window.body.find('"', at + 15) - (at + 15));
    control("matter commission " + code);
    if(!g_outside_error.empty()) return false;
    if(!within(kPeerTimeoutS, [] { return ask("matter").find("fabrics: 1\n") != std::string::npos; })) {
        return step_failed("Matter: the controller did not commission the device: " + ask("matter"));
    }
    /* The device hears of it over the co-processor's link a moment later. */
    if(!within(kPeerTimeoutS, [] {
           return without_spaces(http("GET", "/api/smart_home/pairing").body).find("\"completed_successfully\"") !=
                  std::string::npos;
       })) {
        return step_failed("Matter: the device did not see the commissioning: " + http("GET", "/api/smart_home/pairing").body);
    }
    for(const char* verb : {"on", "toggle"}) {
        const bool on = strcmp(verb, "on") == 0;
        expect_log_line(on ? "Switch state: ON" : "Switch state: OFF");
        control(std::string("matter ") + verb);
        if(!g_outside_error.empty()) return false;
        if(!await_log_line(kPeerTimeoutS)) return step_failed(std::string("Matter: the device did not follow matter ") + verb);
        std::string state = without_spaces(http("GET", "/api/smart_home/switch").body);
        if(state != (on ? "{\"state\":true}" : "{\"state\":false}")) {
            return step_failed(std::string("Matter: after matter ") + verb + " the switch reads " + state);
        }
    }
    return true;
}

/* The USB network's settings put its address on loopback, where this computer is the computer on
 * the cable. They are read at start: the first run writes them and starts the device again
 * (the data folder keeps them), so that the scenario's boot has the network up. */
void usb_network_on_loopback() {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    bool present = storage_file_exists(storage, USB_NETWORK_SETTINGS_PATH);
    bool written = false;
    if(!present) {
        storage_simply_mkdir(storage, "/ext/data");
        storage_simply_mkdir(storage, "/ext/data/settings");
        written = storage_simply_write_entire_file(storage, USB_NETWORK_SETTINGS_PATH, kUsbSettings, strlen(kUsbSettings));
    }
    tizo_record_close(RECORD_STORAGE);
    if(written) tizo_hal_power_reset();
}

/* The USB network: the cable plugged, and the computer on it (a lease address) reaches the REST
 * API at the network's address, trusted as that computer. */
bool usb_part() {
    uint16_t port = g_scenario_log.usb_web_port;
    if(port == 0) return step_failed(std::string("USB network: the web server does not listen on ") + kUsbAddress);
    control("usb plug");
    if(!g_outside_error.empty()) return false;
    int last = 0;
    if(!within(kPeerTimeoutS, [&] {
           last = http("GET", "/api/storage/status", "", kUsbAddress, port, kUsbComputer).status;
           return last == 200;
       })) {
        return step_failed("USB network: GET /api/storage/status from the computer on the cable: " + std::to_string(last));
    }
    return true;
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
    if(g_outside_error.empty()) web_part() && audio_part() && wifi_part() && ble_part() && matter_part() && usb_part();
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
    usb_network_on_loopback();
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

/* From a bench task, once the firmware has started: on to the Mivo application; when that fails
 * the run ends, with `what` went wrong and the reason. */
bool started_to_mivo(const char* what) {
    wait_for_startup();
    tizo_delay_ms(kSettleMs);
    if(leave_power_on_to_mivo()) return true;
    dprintf(g_out, "kernel: %s: %s (console in %s)\n", what, g_outside_error.c_str(), g_dir.c_str());
    end_run(1);
    return false;
}

/* An idle device wakes only for what is due: a thread whose work comes from events sleeps until
 * one comes. Virtual time makes these figures the same in every run, so a missed goal fails the
 * bench; the speed-up beside them depends on the host. */
constexpr double kIdleSpeedGoal = 3000;
constexpr double kIdleSwitchesGoal = 20;
constexpr double kIdleThreadSwitchesGoal = 5;
constexpr const char* kIdleTaskName = "(-_-)";

/* The idle row's wake-ups: all of them against their goal, and every thread but the idle task
 * (which runs between any two others) against its own. Whether both goals were met. */
bool report_idle_wakeups(const Pace& p) {
    const double per_s = (double)p.switches / p.simulated_s;
    Rates over;
    for(const auto& task : p.tasks) {
        if(task.second != kIdleTaskName && task.first > kIdleThreadSwitchesGoal) over.push_back(task);
    }
    const bool all_met = per_s <= kIdleSwitchesGoal;
    dprintf(g_out,
        "kernel: idle device wake-ups: %.1f task switches per simulated s (goal <= %.0f: %s), threads other than "
        "the idle task above %.0f: %s (goal none: %s); every thread's switches in per simulated s: %s\n",
        per_s, kIdleSwitchesGoal, all_met ? "met" : "MISSED", kIdleThreadSwitchesGoal,
        over.empty() ? "none" : rates_text(over, 0).c_str(), over.empty() ? "met" : "MISSED", rates_text(p.tasks, 0).c_str());
    return all_met && over.empty();
}

/* An idle device, on the same screen in every run: the Mivo application's timer screen after a
 * session begun with Start on its start screen and stopped from outside (as the REST API, the
 * cloud or a Matter switch stop it), nothing running and nothing moving on either display.
 * (The start screen's logo and menu animate for ever: that screen is measured apart.) */
int32_t idle_task(void*) {
    if(!started_to_mivo("the device did not leave its power-on screen")) return 0;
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
    /* The clock's first synchronisation is due a boot delay after start, and is work that is
     * due, not idling: the window opens once it has ended (here it fails, no server answers)
     * and closes before the retry that follows it, which is due at least five minutes later. */
    const uint32_t window_s = bench_size(300u, 30u);
    Time* clock = static_cast<Time*>(tizo_record_open("time"));
    TimeSettingsV1 time_settings;
    time_get_settings(clock, &time_settings);
    tizo_record_close("time");
    const uint32_t sync_wait_ms = ((uint32_t)time_settings.boot_delay + 60u) * 1000u;
    for(uint32_t waited = 0; g_time_syncs_ended == 0 && waited < sync_wait_ms; waited += 1000) tizo_delay_ms(1000);
    if(g_time_syncs_ended == 0 || (int)(window_s + kSettleMs / 1000) >= time_settings.retry_sync_interval) {
        dprintf(g_out, "kernel: the clock's first synchronisation did not end within %u s of start-up, or its retry "
            "falls within the idle window (console in %s)\n", (unsigned)(sync_wait_ms / 1000), g_dir.c_str());
        end_run(1);
        return 0;
    }
    tizo_delay_ms(kSettleMs);
    OutsideSnapshot before = outside_snapshot();
    watch_allocations(true);
    Pace p = measure_pace(window_s, 0);
    watch_allocations(false);
    OutsideSnapshot after = outside_snapshot();
    report_pace("idle device:", p, kIdleSpeedGoal, "");
    const bool woken_only_when_due = report_idle_wakeups(p);
    report_allocations("idle device:", before, after, p.simulated_s, true);
    end_run(woken_only_when_due ? 0 : 1);
    return 0;
}

/* The Mivo application's start screen, as it is after the first boot: its logo and menu
 * animate for ever, so the front display refreshes all the time. No goal; it shows what an
 * animation costs. */
int32_t start_screen_task(void*) {
    if(!started_to_mivo("the device did not leave its power-on screen")) return 0;
    g_outside_part = OutsideDone;
    tizo_delay_ms(kSettleMs);
    uint32_t frames = host_led_chain_status().frames;
    OutsideSnapshot before = outside_snapshot();
    Pace p = measure_pace(bench_size(60u, 10u), 0);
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
 * countdown on both displays. Its speed-up is what lets a simulated day of sessions run in
 * minutes. */
constexpr double kMivoSpeedGoal = 150;

int32_t mivo_task(void*) {
    if(!started_to_mivo("the Mivo session did not start")) return 0;
    g_outside_part = OutsideDone;
    MivoTimer* timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
    mivo_timer_start(timer, MivoTimerProfileIdMivo);
    tizo_delay_ms(2000);
    uint32_t frames = host_led_chain_status().frames;
    OutsideSnapshot before = outside_snapshot();
    Pace p = measure_pace(bench_size(60u, 10u), 0);
    OutsideSnapshot after = outside_snapshot();
    frames = host_led_chain_status().frames - frames;
    mivo_timer_stop(timer);
    tizo_record_close(MIVO_TIMER_RECORD);
    char extra[128];
    snprintf(extra, sizeof(extra), "  (%.1f front frames latched per simulated s)", frames / p.simulated_s);
    report_pace("Mivo session, both displays:", p, kMivoSpeedGoal, extra);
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
    /* As every simulated device: no contact with the real device's cloud or update server. */
    const MqttLinkOverrides link = {"", 0, true};
    mqtt_set_link_overrides(&link);
    updater_set_default_server_reachable(false);
    HostKernelConfig config{HostClockVirtual, 0};
    host_kernel_configure(&config);
    tizo_init();
    tizo_log_add_handler(watch_log, nullptr);
    if(bench == memory_task) tizo_log_add_handler(watch_scenario_log, nullptr);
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
