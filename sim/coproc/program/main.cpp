/* The co-processor simulator as a program: started by the host firmware beside itself with one
 * end of a packet socket (the board's wiring, see coproc_link.h), it runs the simulator with the
 * standard services on real time in a loop of its own, keeping its state in its own folder. */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <coproc_link.h>
#include <coproc_sim.h>
#include <coproc_sim_standard.h>
#include <version.h>

namespace {

// A one-shot timer: run_due_events removes it before calling it, so repeating work has to schedule
// itself again. at_ns is on the clock of host_now_ns, which counts from the program's start.
struct Event {
    uint32_t id;
    uint64_t at_ns;
    CoprocSimTimerCallback callback;
    void* argument;
};

struct Program {
    int fd = -1;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::vector<Event> events;
    // The last id handed out. It is incremented before use, so the first timer gets 1.
    uint32_t event_ids = 0;
};

// Global because the host functions ignore their context argument, which main passes as nullptr,
// and work on this instead.
Program g_program;

// Sends one packet: the type byte, then the data, cut to what fits beside that byte.
void send_packet(char type, const void* data, size_t size) {
    uint8_t packet[COPROC_LINK_PACKET_MAX];
    size = std::min(size, sizeof(packet) - 1);
    packet[0] = (uint8_t)type;
    // The Ready packet comes with a null pointer and size 0, which memcpy must not be given.
    if(size) memcpy(packet + 1, data, size);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a fatal SIGPIPE. An interrupted
    // send is repeated; other errors are left alone, and the main loop ends when recv reports the
    // peer gone.
    while(send(g_program.fd, packet, size + 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

uint64_t host_now_ns(void*) {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_program.start)
        .count();
}

uint32_t host_schedule(void*, uint64_t at_ns, CoprocSimTimerCallback callback, void* argument) {
    uint32_t id = ++g_program.event_ids;
    g_program.events.push_back(Event{id, at_ns, callback, argument});
    return id;
}

void host_cancel(void*, uint32_t id) {
    // An id that has already fired or was never given matches nothing, so cancelling it has no
    // effect.
    std::erase_if(g_program.events, [id](const Event& e) { return e.id == id; });
}

void host_transmit(void*, const uint8_t* data, size_t size) {
    while(size > 0) {
        // Splits the stream over several packets: 2500 bytes leave as 1024, 1024 and 452.
        size_t chunk = std::min<size_t>(size, 1024);
        send_packet(CoprocLinkPacketData, data, chunk);
        data += chunk;
        size -= chunk;
    }
}

void host_set_rts(void*, bool high) {
    uint8_t level = high ? 1 : 0;
    send_packet(CoprocLinkPacketRts, &level, 1);
}

void host_log(void*, const char* line) {
    printf("coproc: %s\r\n", line);
    fflush(stdout);
}

// Runs due timers in order of time, and those for the same instant in the order they were
// scheduled. The clock is read again each round, so a timer that a callback makes due at once
// still runs in this call.
void run_due_events() {
    for(;;) {
        uint64_t now = host_now_ns(nullptr);
        auto due = std::min_element(g_program.events.begin(), g_program.events.end(),
            [](const Event& a, const Event& b) { return a.at_ns < b.at_ns || (a.at_ns == b.at_ns && a.id < b.id); });
        if(due == g_program.events.end() || due->at_ns > now) return;
        // Copied and erased before the call, because the callback may schedule or cancel timers,
        // which changes the vector and would invalidate the iterator.
        Event event = *due;
        g_program.events.erase(due);
        event.callback(event.argument);
    }
}

int poll_timeout_ms() {
    // Without timers only a packet can bring work, so poll waits without limit.
    if(g_program.events.empty()) return -1;
    uint64_t next = UINT64_MAX;
    for(const Event& e : g_program.events) next = std::min(next, e.at_ns);
    uint64_t now = host_now_ns(nullptr);
    if(next <= now) return 0;
    // Rounded up, so that 1.2 ms becomes 2: rounding down would wake the loop too early and make
    // it spin on a timeout of 0. The cap of one second keeps the value within int; after an early
    // wake the loop just computes the rest.
    return (int)std::min<uint64_t>((next - now + 999999) / 1000000, 1000);
}

// Needs at least the type byte; main ends its loop on an empty packet before it gets here. A level
// packet without its level byte is ignored.
void handle_packet(CoprocSim* sim, const uint8_t* packet, size_t size) {
    switch(packet[0]) {
    case CoprocLinkPacketData: coproc_sim_receive(sim, packet + 1, size - 1); break;
    case CoprocLinkPacketRts:
        if(size >= 2) coproc_sim_set_cts(sim, packet[1] != 0);
        break;
    case CoprocLinkPacketReset:
        if(size >= 2) coproc_sim_reset(sim, packet[1] != 0);
        break;
    case CoprocLinkPacketControl: {
        // The packet carries no terminating zero, so the text is copied by length into a string
        // that supplies one.
        std::string line(reinterpret_cast<const char*>(packet) + 1, size - 1);
        static char reply[COPROC_LINK_PACKET_MAX];
        // The buffer is static: without this, a command that writes no reply would return the
        // previous one.
        reply[0] = '\0';
        uint8_t answer[COPROC_LINK_PACKET_MAX];
        answer[0] = coproc_sim_control(sim, line.c_str(), reply, sizeof(reply) - 2) ? 1 : 0;
        // Two bytes stay reserved, one for the result in answer[0] and one for the type byte that
        // send_packet puts in front, so the longest reply is not cut there.
        size_t length = strnlen(reply, sizeof(answer) - 2);
        memcpy(answer + 1, reply, length);
        send_packet(CoprocLinkPacketAnswer, answer, length + 1);
        break;
    }
    default: break;
    }
}

[[noreturn]] void usage(const char* program) {
    fprintf(stderr, "usage: %s --fd FD --state DIR\n  started by the host firmware, which passes its end of the link\n", program);
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    std::string state_dir;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if(a == "--fd" && i + 1 < argc) {
            g_program.fd = atoi(argv[++i]);
        } else if(a == "--state" && i + 1 < argc) {
            state_dir = argv[++i];
        } else {
            usage(argv[0]);
        }
    }
    if(g_program.fd < 0 || state_dir.empty()) usage(argv[0]);

    CoprocSimHost host = {host_now_ns, host_schedule, host_cancel, host_transmit, host_set_rts, host_log};
    /* Unpaced: what it sends reaches the firmware's port as it is sent; the firmware's own
     * transmissions are timed on the line by the board's port. */
    CoprocSimConfig config = {version_get_githash(nullptr), state_dir.c_str(), COPROC_LINK_BOOT_MS, 0};
    CoprocSim* sim = coproc_sim_alloc(&config, &host, nullptr);
    // Services are added before Ready is sent and before the loop reads its first packet, so no
    // packet is handled without them.
    coproc_sim_standard_add(sim);
    /* The firmware waits for this before it runs: the time to our presence counts from its reset. */
    send_packet(CoprocLinkPacketReady, nullptr, 0);

    uint8_t packet[COPROC_LINK_PACKET_MAX];
    for(;;) {
        // Timers run before each wait, so the timeout below is computed from those still to come.
        run_due_events();
        struct pollfd p = {g_program.fd, POLLIN, 0};
        int ready = poll(&p, 1, poll_timeout_ms());
        if(ready < 0 && errno != EINTR) break;
        // A timeout and an interrupted poll both go round again, which is what gets the timers
        // run.
        if(ready <= 0) continue;
        ssize_t n = recv(g_program.fd, packet, sizeof(packet), 0);
        if(n < 0 && errno == EINTR) continue;
        /* The firmware has gone (stopped, crashed or restarting itself). */
        if(n <= 0) break;
        handle_packet(sim, packet, (size_t)n);
    }
    coproc_sim_free(sim);
    return 0;
}
