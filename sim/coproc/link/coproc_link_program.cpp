/* The simulator program as the link's peer: a child process on a socket of packets. Bytes and
 * RTS changes from it enter the board in interrupt context, from a reader thread. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "coproc_link_i.h"

extern char** environ;

// The reader thread and the callers meet here. mutex guards answered, answer_ok, answer, closed
// and ready, and answered_cv tells of their changes. control_mutex is held for a whole question
// and answer, and is taken before mutex.
struct CoprocLinkProgram {
    CoprocLink* link = nullptr;
    int fd = -1;
    pid_t pid = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    bool answer_ok = false;
    std::string answer;
    bool closed = false;
    bool ready = false;
    std::mutex control_mutex;
};

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(3);

// Type and payload go out in one send, as the socket keeps packet boundaries. At most 4095 bytes
// of payload fit in a packet, so callers must stay within that. MSG_NOSIGNAL turns a vanished
// program into a false result instead of a SIGPIPE.
bool send_packet(CoprocLinkProgram* program, char type, const void* data, size_t size) {
    uint8_t packet[COPROC_LINK_PACKET_MAX];
    if(size + 1 > sizeof(packet)) size = sizeof(packet) - 1;
    packet[0] = (uint8_t)type;
    if(size) memcpy(packet + 1, data, size);
    for(;;) {
        ssize_t n = send(program->fd, packet, size + 1, MSG_NOSIGNAL);
        if(n >= 0) return true;
        if(errno != EINTR) return false;
    }
}

// Body of the reader thread. It ends when recv reports the end of the socket, either because the
// program went or because coproc_link_program_free shut it down.
void read_packets(CoprocLinkProgram* program) {
    uint8_t packet[COPROC_LINK_PACKET_MAX];
    for(;;) {
        ssize_t n = recv(program->fd, packet, sizeof(packet), 0);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break;
        switch(packet[0]) {
        case CoprocLinkPacketData: coproc_link_peer_transmit(program->link, packet + 1, (size_t)n - 1); break;
        case CoprocLinkPacketRts:
            if(n >= 2) coproc_link_peer_set_rts(program->link, packet[1] != 0);
            break;
        case CoprocLinkPacketReady: {
            std::lock_guard<std::mutex> lock(program->mutex);
            program->ready = true;
            program->answered_cv.notify_all();
            break;
        }
        case CoprocLinkPacketAnswer: {
            std::lock_guard<std::mutex> lock(program->mutex);
            program->answer_ok = n >= 2 && packet[1] == 1;
            // The text starts after the type and result bytes: a packet of 4 bytes carries 2 of
            // text. A packet without a result byte counts as a failure with empty text.
            program->answer.assign(reinterpret_cast<const char*>(packet) + (n >= 2 ? 2 : 1), n >= 2 ? (size_t)n - 2 : 0);
            program->answered = true;
            program->answered_cv.notify_all();
            break;
        }
        default: break;
        }
    }
    /* Gone: a co-processor that is not running is never ready. */
    coproc_link_peer_set_rts(program->link, true);
    // Setting closed under the mutex and then notifying ends the start-up wait and a waiting
    // peer_control at once, without running out their time-outs.
    std::lock_guard<std::mutex> lock(program->mutex);
    program->closed = true;
    program->answered_cv.notify_all();
}

CoprocLinkProgram* program_of(void* peer) {
    return static_cast<CoprocLinkProgram*>(peer);
}

void peer_receive(void* peer, const uint8_t* data, size_t size) {
    send_packet(program_of(peer), CoprocLinkPacketData, data, size);
}

void peer_set_cts(void* peer, bool high) {
    uint8_t level = high ? 1 : 0;
    send_packet(program_of(peer), CoprocLinkPacketRts, &level, 1);
}

void peer_reset(void* peer, bool boot_loader) {
    uint8_t mode = boot_loader ? 1 : 0;
    send_packet(program_of(peer), CoprocLinkPacketReset, &mode, 1);
}

bool peer_control(void* peer, const char* line, char* reply, size_t reply_size) {
    CoprocLinkProgram* program = program_of(peer);
    std::lock_guard<std::mutex> one_at_a_time(program->control_mutex);
    std::unique_lock<std::mutex> lock(program->mutex);
    // Cleared before the question is sent and with mutex held. The reader needs that mutex to
    // store an answer, so even a very quick one is not lost.
    program->answered = false;
    if(program->closed || !send_packet(program, CoprocLinkPacketControl, line, strlen(line))) {
        snprintf(reply, reply_size, "the co-processor program is not running");
        return false;
    }
    // A wake-up by closed alone is a failure, but an answer that came in before the program went
    // still counts.
    if(!program->answered_cv.wait_for(lock, kAnswerTimeout, [&] { return program->answered || program->closed; }) ||
       !program->answered) {
        snprintf(reply, reply_size, "the co-processor program did not answer");
        return false;
    }
    snprintf(reply, reply_size, "%s", program->answer.c_str());
    return program->answer_ok;
}

const CoprocLinkPeerOps kPeerOps = {peer_receive, peer_set_cts, peer_reset, peer_control};

} // namespace

void coproc_link_program_free(CoprocLinkProgram* program) {
    // The shutdown wakes the reader out of recv. It is joined before the close, so that it cannot
    // read from a descriptor number that has been reused.
    shutdown(program->fd, SHUT_RDWR);
    if(program->reader.joinable()) program->reader.join();
    close(program->fd);
    if(program->pid > 0) {
        kill(program->pid, SIGTERM);
        // Reaps the child so that no zombie is left; this blocks until the program has exited.
        waitpid(program->pid, nullptr, 0);
    }
    delete program;
}

extern "C" {

bool coproc_link_attach_program(CoprocLink* link, const char* program_path, const char* state_dir) {
    tizo_check(link && program_path && state_dir && !link->sim && !link->program);
    int fds[2];
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return false;
    /* Our end must not reach the child, or it would never see us go. */
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The child inherits this end under the same number, and learns it from its --fd argument.
    std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {program_path, "--fd", fd_text.c_str(), "--state", state_dir, nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, program_path, nullptr, nullptr, const_cast<char* const*>(argv), environ);
    // Our copy of the child's end must go, or recv would not report the end of the socket when the
    // program exits.
    close(fds[1]);
    if(error != 0) {
        close(fds[0]);
        // posix_spawn returns its error rather than setting errno. It is stored after the close,
        // which may change errno itself.
        errno = error;
        return false;
    }
    CoprocLinkProgram* program = new CoprocLinkProgram();
    program->link = link;
    program->fd = fds[0];
    program->pid = pid;
    link->program = program;
    program->reader = std::thread(read_packets, program);
    coproc_link_attach_peer(link, &kPeerOps, program);
    std::unique_lock<std::mutex> lock(program->mutex);
    // The reader may already have seen Ready by now; the predicate is tested before waiting, so
    // that is not missed.
    program->answered_cv.wait_for(lock, std::chrono::milliseconds(COPROC_LINK_PROGRAM_START_MS),
        [&] { return program->ready || program->closed; });
    if(program->ready) return true;
    // The program stays attached after either failure, and coproc_link_free stops it later.
    errno = program->closed ? ECHILD : ETIMEDOUT;
    return false;
}

} // extern "C"
