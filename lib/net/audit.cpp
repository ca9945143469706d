/*
 * Notes network targets outside the loopback range in the file named by TAVRIK_NET_AUDIT, one line
 * per event. While the variable is unset or empty, every check returns true and nothing is
 * written. The connect and send entry points share judge(), and names have a check of their own. A
 * false result means the target was passed to record(), even if the file could not be opened.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mg_audit.h"

namespace {

// One write with O_APPEND: lines of several processes and threads never mix.
void record(const char* what, const char* target) {
    const char* path = getenv("TAVRIK_NET_AUDIT");
    if(path == nullptr || path[0] == '\0') return;
    char line[512];
    int n = snprintf(line, sizeof(line), "%s %s (pid %d)\n", what, target, (int)getpid());
    if(n <= 0) return;
    // snprintf returns the length it wanted, so a 600-character target gives n above 600; the
    // clamp to 511 keeps write() inside the array.
    if((size_t)n >= sizeof(line)) n = (int)sizeof(line) - 1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) return;
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    close(fd);
}

bool watched() {
    const char* path = getenv("TAVRIK_NET_AUDIT");
    return path != nullptr && path[0] != '\0';
}

bool is_loopback_v4(const struct in_addr* a) {
    return (ntohl(a->s_addr) >> 24) == 127;
}

bool is_loopback_v6(const struct in6_addr* a) {
    if(IN6_IS_ADDR_LOOPBACK(a)) return true;
    if(IN6_IS_ADDR_V4MAPPED(a)) return a->s6_addr[12] == 127;
    return false;
}

bool judge(const char* what, const struct sockaddr* address, socklen_t length) {
    if(!watched() || address == nullptr) return true;
    // The "?" stays when length is too short for the family; that target is recorded too.
    char text[INET6_ADDRSTRLEN + 8] = "?";
    if(address->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in)) {
        const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(address);
        if(is_loopback_v4(&in->sin_addr)) return true;
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        snprintf(text + strlen(text), sizeof(text) - strlen(text), ":%u", (unsigned)ntohs(in->sin_port));
    } else if(address->sa_family == AF_INET6 && length >= (socklen_t)sizeof(struct sockaddr_in6)) {
        const struct sockaddr_in6* in = reinterpret_cast<const struct sockaddr_in6*>(address);
        if(is_loopback_v6(&in->sin6_addr)) return true;
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
    } else if(address->sa_family != AF_INET && address->sa_family != AF_INET6) {
        return true;
    }
    record(what, text);
    return false;
}

} // namespace

extern "C" {

bool mg_audit_name(const char* name) {
    if(!watched() || name == nullptr || name[0] == '\0' || strcmp(name, "localhost") == 0) return true;
    struct in_addr v4;
    struct in6_addr v6;
    // A literal address needs no lookup; judge() sees it at connect or send.
    if(inet_pton(AF_INET, name, &v4) == 1 || inet_pton(AF_INET6, name, &v6) == 1) return true;
    record("lookup", name);
    return false;
}

bool mg_audit_address(const struct sockaddr* address, socklen_t length) {
    return judge("connect", address, length);
}

bool mg_audit_send(const struct sockaddr* address, socklen_t length) {
    return judge("send", address, length);
}

} // extern "C"
