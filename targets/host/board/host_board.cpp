/*
 * Holds the state shared by the whole simulated board and carries it through power-on, reset, jump
 * and power-off. Power-on takes in the faults and the world, then starts the simulated parts one
 * by one. Parts look faults up by name while they work and hear of world changes through
 * listeners. Reset and power-off run the shutdown hooks before anything else, so that parts can
 * store their state before the process is replaced or ends. The mutex is not recursive, so
 * callbacks are called only after it is released.
 */
#include "host_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <host_kernel.h>

#include "host_board_i.h"

namespace {

// The mutex guards the faults, the world, the hooks, the listeners and the write failures. The
// folders, the command line and the handlers are read and set without it, so set them before other
// threads use the board.
struct Board {
    std::mutex mutex;
    std::string data_dir;
    std::string assets_dir;
    std::vector<std::string> args;
    void (*reset_handler)(void) = nullptr;
    void (*power_off_handler)(const char*) = nullptr;
    void (*jump_handler)(uint32_t) = nullptr;
    std::vector<std::pair<void (*)(void*), void*>> shutdown_hooks;
    /* Looked up by a plain name on every simulated-peripheral event: no string is made for it. */
    std::set<std::string, std::less<>> faults;
    /* Faults of the environment that end by themselves: the board's clock (ns) at which each goes. */
    std::map<std::string, uint64_t, std::less<>> fault_ends;
    bool faults_from_env = false;
    /* None set, once those of the environment are in: the look-up needs no lock. */
    std::atomic<bool> no_faults{false};
    HostBoardWorld world{};
    std::vector<std::pair<void (*)(const HostBoardWorld*, void*), void*>> world_listeners;
    std::string write_failure; /* the first file the host refused to write */
    std::set<std::string, std::less<>> failing_files; /* of write_file, refused at their last write */
};

// Made at first use and never deleted, so it can still be used while the process is shutting down.
Board& board() {
    static Board* b = new Board();
    return *b;
}

HostBoardWorld default_world() {
    HostBoardWorld w{};
    w.battery_present = true;
    w.battery_mv = 3900;
    w.battery_current_auto = true;
    w.battery_ma = 0;
    w.battery_celsius = 25.0f;
    w.charger_celsius = 35.0f;
    w.usb_connected = true;
    w.usb_pd = true;
    w.lux = 200.0f;
    w.ir_ratio = 0.2f;
    return w;
}

/* The world travels across a reset in this file; a fresh start begins with the default. */
const char* const kWorldFile = "world.reset";

/* Every fault a simulated part looks up, so that a name nobody looks up is refused rather than
 * taken silently. A part that adds a fault adds its name here. */
const char* const kFaultNames[] = {
    "charger_absent", "charger_int_late", "charger_ship_ignored", "charger_writes_nacked", "emmc_no_card", "emmc_stuck_programming",
    "emmc_timeout", "emmc_transfer_error", "led_port_late", "led_port_stalled", "led_scan_stalled",
    "light_sensor_absent", "lse_dead", "pd_tx_lost", "rng_clock_error", "rng_seed_error", "rtc_sync_stuck",
    "spi_stalled",
};

void load_env_faults(Board& b) {
    if(b.faults_from_env) return;
    b.faults_from_env = true;
    const char* text = getenv("TAVRIK_FAULTS");
    if(!text) return;
    std::string all = text;
    size_t start = 0;
    // With <=, an empty text or a trailing comma gives one more pass with an empty name, which is
    // skipped below.
    while(start <= all.size()) {
        size_t end = all.find(',', start);
        if(end == std::string::npos) end = all.size();
        std::string name = all.substr(start, end - start);
        /* name@SECONDS: for the first SECONDS of the board's clock only (a card that answers
         * again some time after power-on). */
        const size_t at = name.find('@');
        // 0 means that the fault has no end of its own.
        uint64_t ends_ns = 0;
        if(at != std::string::npos) {
            char* rest = nullptr;
            const double seconds = strtod(name.c_str() + at + 1, &rest);
            name.resize(at);
            // The end counts only if the whole text after the @ is a number above zero.
            if(rest && !*rest && seconds > 0) ends_ns = (uint64_t)(seconds * 1e9);
        }
        if(!name.empty() && !host_board_fault_known(name.c_str())) {
            fprintf(stderr, "tavrik: TAVRIK_FAULTS: unknown fault %s (the faults: %s)\n", name.c_str(),
                host_board::fault_names().c_str());
        } else if(!name.empty()) {
            b.faults.insert(name);
            if(ends_ns > 0) b.fault_ends[name] = ends_ns;
        }
        start = end + 1;
    }
}

// Call with the mutex held after any change to the faults. The release pairs with the acquire in
// host_board_fault; the flag starts false, so the first look-up takes the slow way and reads the
// environment.
void note_fault_count(Board& b) {
    b.no_faults.store(b.faults.empty(), std::memory_order_release);
}

// Works on a copy of the list, so a listener may read the world or register another listener
// without blocking on the mutex. One added meanwhile hears only of the next change.
void notify_world(const HostBoardWorld& world) {
    std::vector<std::pair<void (*)(const HostBoardWorld*, void*), void*>> listeners;
    {
        std::lock_guard<std::mutex> lock(board().mutex);
        listeners = board().world_listeners;
    }
    for(auto& [callback, context] : listeners) callback(&world, context);
}

/* Nothing supplies the board any more: the backup domain goes with it. */
void go_dark(void*) {
    // The world is read again because a supply may have come back since this event was scheduled.
    HostBoardWorld w = host_board_world();
    if(w.battery_present || w.usb_connected) return;
    // The domain is dropped before the power-off: the hooks run there would otherwise save it to
    // its file again.
    host_board::backup_lose();
    host_board::rng_lose();
    host_board_power_off("no battery and no USB");
}

} // namespace

namespace host_board {

uint32_t schedule(uint64_t delay_ns, void (*callback)(void*), void* context, int irq) {
    return host_kernel_event_at(host_kernel_time_ns() + delay_ns, irq, callback, context);
}

// An id of 0 stands for no event, so an id that was never set can be passed.
void cancel(uint32_t id) {
    if(id) host_kernel_event_cancel(id);
}

uint64_t now_ns() {
    return host_kernel_time_ns();
}

// Does not check that a folder is set: with none, the result would be "/name" at the root, so ask
// has_data_dir first.
std::string data_path(const char* name) {
    return std::string(host_board_data_dir()) + "/" + name;
}

/* Without a data folder the board keeps its state in memory only. */
bool has_data_dir() {
    return host_board_data_dir()[0] != '\0';
}

// Returns the bytes read, 0 if there is no folder or the file cannot be opened. Callers compare
// the count with the size they expect, so a short file counts as none.
size_t read_file(const char* name, void* data, size_t size) {
    if(!has_data_dir()) return 0;
    int fd = open(data_path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0) return 0;
    size_t done = 0;
    while(done < size) {
        ssize_t n = read(fd, static_cast<uint8_t*>(data) + done, size - done);
        if(n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    return done;
}

/* Once per file until it is written again: the backup domain, say, is written often. */
void note_write_result(const std::string& path, bool ok, int error) {
    {
        // The lock ends with this block because host_board_note_write_failure, called below, takes
        // the same mutex.
        std::lock_guard<std::mutex> lock(board().mutex);
        auto it = board().failing_files.find(path);
        if(ok) {
            if(it != board().failing_files.end()) board().failing_files.erase(it);
            return;
        }
        // Already reported and not written since, so nothing more is printed.
        if(it != board().failing_files.end()) return;
        board().failing_files.insert(path);
    }
    fprintf(stderr, "board: cannot write %s: %s\n", path.c_str(), error ? strerror(error) : "short write");
    host_board_note_write_failure(path.c_str());
}

// Writes a ".new" file beside the target and renames it over the target, so a reader finds either
// the whole old content or the whole new one. Without a data folder it returns true: keeping state
// in memory only is no failure.
bool write_file(const char* name, const void* data, size_t size) {
    if(!has_data_dir()) return true;
    std::string path = data_path(name);
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if(fd < 0) {
        note_write_result(path, false, errno);
        return false;
    }
    size_t done = 0;
    int error = 0;
    while(done < size) {
        ssize_t n = write(fd, static_cast<const uint8_t*>(data) + done, size - done);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) {
            // A write of 0 bytes sets no errno; the 0 is reported as "short write".
            error = n < 0 ? errno : 0;
            break;
        }
        done += (size_t)n;
    }
    // The host may report a failed write only at close. Setting done back to 0 makes the check
    // below skip the rename.
    if(close(fd) != 0 && done == size) {
        error = errno;
        done = 0;
    }
    // The order matters: the rename is tried only when every byte was written.
    bool ok = done == size && rename(temporary.c_str(), path.c_str()) == 0;
    // All bytes written but not ok means that the rename failed. Its errno is taken before unlink
    // can change it.
    if(!ok && done == size) error = errno;
    if(!ok) unlink(temporary.c_str());
    note_write_result(path, ok, error);
    return ok;
}

void remove_file(const char* name) {
    if(!has_data_dir()) return;
    unlink(data_path(name).c_str());
}

std::string fault_names() {
    std::string all;
    for(const char* known : kFaultNames) {
        if(!all.empty()) all += ", ";
        all += known;
    }
    return all;
}

// For faults that strike once: the look-up that finds the fault also clears it, so a retry by the
// firmware goes through.
bool take_fault(const char* name) {
    if(!host_board_fault(name)) return false;
    host_board_fault_set(name, false);
    return true;
}

// Stores the struct as raw bytes; host_board_power_on takes it back only if the size matches
// exactly.
void world_save_for_reset() {
    HostBoardWorld world = host_board_world();
    write_file(kWorldFile, &world, sizeof(world));
}

} // namespace host_board

extern "C" {

// The pointer holds until the folder is set again.
const char* host_board_data_dir(void) {
    return board().data_dir.c_str();
}

void host_board_set_data_dir(const char* path) {
    board().data_dir = path ? path : "";
}

const char* host_board_assets_dir(void) {
    return board().assets_dir.c_str();
}

void host_board_set_assets_dir(const char* path) {
    board().assets_dir = path ? path : "";
}

void host_board_set_command_line(int argc, char** argv) {
    board().args.assign(argv, argv + argc);
}

// Call after the data folder is set, since the carried world and the parts' stored state are read
// from it.
void host_board_power_on(void) {
    Board& b = board();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        load_env_faults(b);
        b.world = default_world();
        HostBoardWorld carried;
        if(host_board::read_file(kWorldFile, &carried, sizeof(carried)) == sizeof(carried)) b.world = carried;
        // Removed as soon as it is read, so that only the start right after a reset inherits the
        // world.
        host_board::remove_file(kWorldFile);
    }
    // The parts start after the mutex is released: some register shutdown hooks, which takes it
    // again.
    host_board::nvic_power_on();
    host_board::regs_power_on();
    host_board::gpio_power_on();
    host_board::dma_power_on();
    host_board::serial_power_on();
    host_board::i2c_power_on();
    host_board::spi_power_on();
    host_board::backup_power_on();
    host_board::rng_power_on();
    host_board::flash_power_on();
    host_board::sai_power_on();
    host_board::ucpd_power_on();
    host_board::usb_power_on();
    host_board::bq25798_power_on();
    host_board::bh1730_power_on();
    host_board::ssd1320_power_on();
    host_board::ns4168_power_on();
    host_board::control_power_on();
}

void host_board_set_reset_handler(void (*handler)(void)) {
    board().reset_handler = handler;
}

// Saves through the hooks, keeps the world for the next start, then hands over to the handler or
// executes the program again.
void host_board_reset(void) {
    host_board_run_shutdown_hooks();
    host_board::world_save_for_reset();
    if(board().reset_handler) board().reset_handler();
    // Neither execv nor _exit flushes stdio, so text still in the buffers would be lost.
    fflush(stdout);
    fflush(stderr);
    if(!board().args.empty()) {
        host_board::data_dir_lock_keep_over_exec();
        std::vector<char*> argv;
        // The pointers refer to the strings kept in the board, which stay alive until execv has
        // copied them.
        for(std::string& a : board().args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Runs the same binary whatever the first argument says. It returns only on failure, and
        // the process then ends with status 1.
        execv("/proc/self/exe", argv.data());
        perror("reset: exec");
    }
    _exit(1);
}

void host_board_set_power_off_handler(void (*handler)(const char* reason)) {
    board().power_off_handler = handler;
}

// A handler that returns lets the process end here with status 0. _exit runs no destructors or
// atexit functions, so only the hooks get to save state.
void host_board_power_off(const char* reason) {
    host_board_run_shutdown_hooks();
    if(board().power_off_handler) board().power_off_handler(reason);
    fflush(stdout);
    fprintf(stderr, "\ntavrik: power off: %s\n", reason ? reason : "");
    fflush(stderr);
    _exit(0);
}

void host_board_set_jump_handler(void (*handler)(uint32_t address)) {
    board().jump_handler = handler;
}

// The handler comes first and, if it returns, the default follows.
void host_board_jump(uint32_t address) {
    if(board().jump_handler) board().jump_handler(address);
    // This address counts as a restart, and the reset does not return; any other address ends the
    // process below.
    if(address == 0x08000000u) host_board_reset();
    host_board_run_shutdown_hooks();
    fflush(stdout);
    fprintf(stderr, "\ntavrik: jump to 0x%08X: no image there on the host\n", (unsigned)address);
    fflush(stderr);
    _exit(0);
}

// The same hook with the same context is kept once, so powering on again in one process does not
// make a part save twice.
void host_board_on_shutdown(void (*hook)(void*), void* context) {
    std::lock_guard<std::mutex> lock(board().mutex);
    for(auto& h : board().shutdown_hooks) {
        if(h.first == hook && h.second == context) return;
    }
    board().shutdown_hooks.emplace_back(hook, context);
}

// Runs the last registered hook first, from a copy and without the mutex, because a hook that
// writes a file may have to note a failure. The list is kept, so a second call runs the hooks
// again.
void host_board_run_shutdown_hooks(void) {
    std::vector<std::pair<void (*)(void*), void*>> hooks;
    {
        std::lock_guard<std::mutex> lock(board().mutex);
        hooks = board().shutdown_hooks;
    }
    for(auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->first(it->second);
}

void host_board_note_write_failure(const char* path) {
    std::lock_guard<std::mutex> lock(board().mutex);
    if(board().write_failure.empty()) board().write_failure = path ? path : "";
}

// Null while nothing has failed. The pointer stays good after the lock is released because the
// first path noted is never replaced.
const char* host_board_write_failure(void) {
    std::lock_guard<std::mutex> lock(board().mutex);
    return board().write_failure.empty() ? nullptr : board().write_failure.c_str();
}

bool host_board_fault_known(const char* name) {
    for(const char* known : kFaultNames) {
        if(strcmp(known, name) == 0) return true;
    }
    return false;
}

void host_board_fault_set(const char* name, bool on) {
    std::lock_guard<std::mutex> lock(board().mutex);
    // The environment is read first; loaded later, it could bring back a fault that is being
    // cleared here.
    load_env_faults(board());
    // A fault set by hand loses any end time from the environment and lasts until it is cleared.
    auto end = board().fault_ends.find(std::string_view(name));
    if(end != board().fault_ends.end()) board().fault_ends.erase(end);
    if(on) {
        board().faults.insert(name);
    } else {
        board().faults.erase(name);
    }
    note_fault_count(board());
}

bool host_board_fault(const char* name) {
    // The usual case of no faults is answered here without the lock.
    if(board().no_faults.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(board().mutex);
    load_env_faults(board());
    auto end = board().fault_ends.find(std::string_view(name));
    // Nothing runs when a fault's time is up; the look-up notices it. With an end at 2500000000
    // ns, the fault is gone from exactly that time on.
    if(end != board().fault_ends.end() && host_kernel_time_ns() >= end->second) {
        // The name belongs to the fault_ends entry, so that entry must go second.
        board().faults.erase(end->first);
        board().fault_ends.erase(end);
    }
    // Once the last fault has ended, this lets later look-ups skip the lock.
    note_fault_count(board());
    return board().faults.find(std::string_view(name)) != board().faults.end();
}

HostBoardWorld host_board_world(void) {
    std::lock_guard<std::mutex> lock(board().mutex);
    return board().world;
}

void host_board_set_world(const HostBoardWorld* world) {
    HostBoardWorld copy = *world;
    bool dark;
    {
        std::lock_guard<std::mutex> lock(board().mutex);
        board().world = copy;
        // Worked out from the copy, so the decision fits the world the listeners are told about.
        dark = !copy.battery_present && !copy.usb_connected;
    }
    notify_world(copy);
    /* A moment later, so that whoever pulled the plug (a control command) hears back. */
    if(dark) host_board::schedule(1000000, go_dark, nullptr);
}

// The callback is not told the present world, only later changes; read host_board_world for the
// starting values.
void host_board_on_world_change(void (*callback)(const HostBoardWorld*, void*), void* context) {
    std::lock_guard<std::mutex> lock(board().mutex);
    for(auto& l : board().world_listeners) {
        if(l.first == callback && l.second == context) return;
    }
    board().world_listeners.emplace_back(callback, context);
}

// With USB connected the board runs on; without it, host_board_set_world schedules the power-off.
void host_board_remove_battery(void) {
    HostBoardWorld world = host_board_world();
    world.battery_present = false;
    host_board_set_world(&world);
}

void host_board_insert_battery(void) {
    HostBoardWorld world = host_board_world();
    world.battery_present = true;
    host_board_set_world(&world);
}

} // extern "C"
