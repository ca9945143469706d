/* netstat's stack on the host: the connections are this process's own sockets as the computer's
 * stack lists them (/proc/net/tcp and udp, matched by socket inode), in the stack's numbering of
 * states; the pools are the stack's, with the ones the host can count filled from those sockets
 * and the calls waiting for the stack thread. */
#include "host_netstat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::set<unsigned long> own_socket_inodes() {
    std::set<unsigned long> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if(dir == nullptr) return inodes;
    while(struct dirent* e = readdir(dir)) {
        char link[300], target[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if(n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if(sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(dir);
    return inodes;
}

/* The kernel's state numbers to the stack's: ESTABLISHED 1, SYN_SENT 2, SYN_RECV 3, FIN_WAIT1 4,
 * FIN_WAIT2 5, TIME_WAIT 6, CLOSE 7, CLOSE_WAIT 8, LAST_ACK 9, LISTEN 10, CLOSING 11. */
uint8_t stack_state(unsigned linux_state) {
    static const uint8_t map[] = {0, 4, 2, 3, 5, 6, 10, 0, 7, 9, 1, 8};
    return linux_state < sizeof(map) ? map[linux_state] : 0xFF;
}

struct Row {
    unsigned state;
    uint32_t local_ip, remote_ip;
    unsigned local_port, remote_port;
    unsigned long tx, rx, inode;
};

/* The kernel writes IPv4 addresses as the bytes in memory order, printed as one hex word. */
uint32_t host_order(unsigned long word) {
    uint32_t w = (uint32_t)word;
    return ((w & 0xFF) << 24) | ((w & 0xFF00) << 8) | ((w >> 8) & 0xFF00) | (w >> 24);
}

template <typename Fn>
void rows(const char* file, Fn fn) {
    std::set<unsigned long> own = own_socket_inodes();
    FILE* f = fopen(file, "r");
    if(f == nullptr) return;
    char line[512];
    if(fgets(line, sizeof(line), f) == nullptr) {
        fclose(f);
        return;
    }
    while(fgets(line, sizeof(line), f) != nullptr) {
        unsigned long lip, rip, tx, rx, inode;
        unsigned lport, rport, state;
        if(sscanf(line, " %*d: %lx:%x %lx:%x %x %lx:%lx %*x:%*x %*x %*u %*u %lu", &lip, &lport, &rip, &rport, &state,
               &tx, &rx, &inode) != 8) {
            continue;
        }
        if(own.count(inode) == 0) continue;
        fn(Row{state, host_order(lip), host_order(rip), lport, rport, tx, rx, inode});
    }
    fclose(f);
}

size_t host_tcp(NetstatTcp* out, size_t max) {
    size_t n = 0;
    rows("/proc/net/tcp", [&](const Row& r) {
        if(n < max) {
            /* For a listener the kernel's receive queue is its backlog of connections not yet accepted. */
            out[n] = {stack_state(r.state), r.local_ip, (uint16_t)r.local_port, r.remote_ip, (uint16_t)r.remote_port, r.rx,
                r.tx};
        }
        n++;
    });
    return n;
}

size_t host_udp(NetstatUdp* out, size_t max) {
    size_t n = 0;
    rows("/proc/net/udp", [&](const Row& r) {
        if(n < max) out[n] = {r.local_ip, (uint16_t)r.local_port, r.remote_ip, (uint16_t)r.remote_port};
        n++;
    });
    return n;
}

size_t host_pools(NetstatPool* out, size_t max) {
    unsigned tcp = 0, listen = 0, udp = 0;
    rows("/proc/net/tcp", [&](const Row& r) { (r.state == 10 ? listen : tcp)++; });
    rows("/proc/net/udp", [&](const Row&) { udp++; });
    /* The stack's pools in its order, with the sizes of its default configuration. */
    const NetstatPool pools[] = {
        {"RAW_PCB", 0, 4, 0, 0},
        {"UDP_PCB", udp, 8, udp, 0},
        {"TCP_PCB", tcp, 16, tcp, 0},
        {"TCP_PCB_LISTEN", listen, 8, listen, 0},
        {"TCP_SEG", 0, 32, 0, 0},
        {"ALTCP_PCB", 0, 16, 0, 0},
        {"REASSDATA", 0, 5, 0, 0},
        {"FRAG_PBUF", 0, 15, 0, 0},
        {"NETBUF", 0, 8, 0, 0},
        {"NETCONN", tcp + listen + udp, 24, tcp + listen + udp, 0},
        {"TCPIP_MSG_API", 0, 8, 0, 0},
        {"TCPIP_MSG_INPKT", 0, 8, 0, 0},
        {"SYS_TIMEOUT", 0, 12, 0, 0},
        {"PBUF_REF/ROM", 0, 16, 0, 0},
        {"PBUF_POOL", 0, 16, 0, 0},
    };
    size_t n = sizeof(pools) / sizeof(pools[0]);
    for(size_t i = 0; i < n && i < max; i++) out[i] = pools[i];
    return n;
}

} // namespace

const NetstatStack host_netstat_stack = {host_tcp, host_udp, host_pools};
