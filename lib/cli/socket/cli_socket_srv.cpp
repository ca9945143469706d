#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <network.h>
#include <usb_network.h>

#include "cli_socket_i.h"

#define TAG CLI_SOCKET_SERVER_TAG

namespace {

std::atomic<uint16_t> g_port{0};

/* A listener at ip: port 23 when it can be bound, else the wanted port, else a free one; -1
 * when ip is not an address of this computer. */
int listen_at(const uint8_t ip[4], uint16_t wanted, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    tizo_check(fd >= 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    memcpy(&address.sin_addr, ip, 4);
    bool bound = false;
    for(uint16_t candidate : {uint16_t(CLI_SOCKET_PORT), wanted, uint16_t(0)}) {
        address.sin_port = htons(candidate);
        if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            bound = true;
            break;
        }
        if(errno == EADDRNOTAVAIL) break;
    }
    if(!bound) {
        close(fd);
        return -1;
    }
    tizo_check(listen(fd, CLI_SOCKET_BACKLOG) == 0);
    socklen_t length = sizeof(address);
    tizo_check(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    *port = ntohs(address.sin_port);
    return fd;
}

/* A fresh connection's send buffer takes one line without waiting. */
void refuse(int fd, const char* line) {
    const ssize_t sent = send(fd, line, strlen(line), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

/* Refusals are logged at most once in a while for each reason: a flood must not flood the log
 * too. */
enum Refusal { RefusalNotHere, RefusalBusy, RefusalCount };
struct {
    uint32_t last_tick;
    unsigned untold;
    bool told;
} g_refusals[RefusalCount];

void log_refusal(Refusal reason, const char* peer, int port, const char* why) {
    uint32_t& last_tick = g_refusals[reason].last_tick;
    unsigned& untold = g_refusals[reason].untold;
    bool& told = g_refusals[reason].told;
    const uint32_t now = tizo_get_tick();
    if(told && now - last_tick < tizo_ms_to_ticks(CLI_SOCKET_REFUSAL_LOG_MS)) {
        untold++;
        return;
    }
    TIZO_LOG_W(TAG, "Refused %s:%d: %s (%u more refused since the last such line)", peer, port, why, untold);
    told = true;
    last_tick = now;
    untold = 0;
}

/* Stands in for the accept callback of the stack thread: a runtime thread that gives every
 * accepted connection its session thread. */
int32_t server_thread(void* context) {
    TizoSemaphore* accept_ready = static_cast<TizoSemaphore*>(context);
    network_init_current_thread(nullptr);
    for(;;) {
        tizo_semaphore_acquire(accept_ready, TizoWaitForever);
        int fd;
        char local[64], peer[64];
        int port;
        while(cli_socket_io_take_accepted(&fd, local, peer, sizeof(peer), &port)) {
            if(fd < 0) {
                TIZO_LOG_E(TAG, "Error accepting connection: %d", port);
                /* The reason (no descriptors left, say) usually lasts a moment. */
                tizo_delay_ms(100);
                continue;
            }
            if(!cli_socket_peer_is_admitted(local, peer)) {
                log_refusal(RefusalNotHere, peer, port, "not on the local host or the USB network");
                refuse(fd, CLI_SOCKET_NOT_HERE_LINE);
                continue;
            }
            if(cli_socket_sessions_open() >= CLI_SOCKET_SESSION_LIMIT) {
                log_refusal(RefusalBusy, peer, port, "all sessions taken");
                refuse(fd, CLI_SOCKET_BUSY_LINE);
                continue;
            }
            if(cli_socket_sessions_of(peer) >= CLI_SOCKET_SESSIONS_PER_PEER) {
                log_refusal(RefusalBusy, peer, port, "its share of the sessions taken");
                refuse(fd, CLI_SOCKET_BUSY_LINE);
                continue;
            }
            TIZO_LOG_I(TAG, "Accepted %s:%d", peer, port);
            cli_socket_client_start(fd, fd, false, local, peer, port);
        }
    }
}

} // namespace

bool cli_socket_peer_is_admitted(const char* local, const char* peer) {
    uint8_t local_ip[4], peer_ip[4];
    if(inet_pton(AF_INET, local, local_ip) != 1 || inet_pton(AF_INET, peer, peer_ip) != 1) return false;
    if(strcmp(local, "127.0.0.1") == 0 && strcmp(peer, "127.0.0.1") == 0) return true;
    return usb_network_is_usb_computer(local_ip, peer_ip);
}

extern "C" {

void cli_socket_on_system_start(void) {
    /* Kept open: the sessions use the stack for as long as the device runs. */
    tizo_record_open(RECORD_NETWORK);
    tizo_record_open(CLI_RECORD);
    tizo_record_close(CLI_RECORD);

    cli_socket_sessions_reset();
    for(auto& refusals : g_refusals) refusals = {};
    uint16_t port = 0;
    const uint8_t local_host[4] = {127, 0, 0, 1};
    int listen_fds[2] = {listen_at(local_host, 0, &port), -1};
    tizo_check(listen_fds[0] >= 0);
    /* On the board the listener takes every interface; here the local host and the USB
     * network's own address, where the computer on the cable reaches it (when that address is
     * one of this computer's). The network's record follows the stack's at once. */
    tizo_record_open(RECORD_USB_NETWORK);
    tizo_record_close(RECORD_USB_NETWORK);
    const uint8_t* usb_ip = usb_network_settings_get_address()->ip.addr;
    uint16_t usb_port = 0;
    listen_fds[1] = listen_at(usb_ip, port, &usb_port);
    TizoSemaphore* accept_ready = tizo_semaphore_alloc(1, 0);
    cli_socket_io_start(listen_fds, listen_fds[1] >= 0 ? 2 : 1, accept_ready);
    TizoThread* server =
        tizo_thread_alloc_service(CLI_SOCKET_SERVER_TAG, CLI_SOCKET_SERVER_STACK_SIZE, server_thread, accept_ready);
    tizo_thread_start(server);
    g_port = port;
    TIZO_LOG_I(TAG, "Started");
    TIZO_LOG_I(TAG, "Command line on 127.0.0.1:%u", (unsigned)port);
    if(listen_fds[1] >= 0) {
        TIZO_LOG_I(TAG, "Command line on %u.%u.%u.%u:%u", usb_ip[0], usb_ip[1], usb_ip[2], usb_ip[3], (unsigned)usb_port);
    } else {
        TIZO_LOG_I(TAG, "Command line not on the USB network: %u.%u.%u.%u is not an address of this computer", usb_ip[0],
            usb_ip[1], usb_ip[2], usb_ip[3]);
    }

    int terminal_in = -1, terminal_out = -1;
    if(cli_socket_io_open_terminal(&terminal_in, &terminal_out)) {
        TIZO_LOG_I(TAG, "Command line on this terminal (exit or Ctrl+D ends it; Ctrl+A x stops the device)");
        cli_socket_client_start(terminal_in, terminal_out, true, "", "terminal", 0);
    }
}

uint16_t cli_socket_get_port(void) {
    return g_port;
}

} // extern "C"
