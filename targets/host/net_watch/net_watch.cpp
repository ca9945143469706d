/* The watch on every socket of the firmware, not only those the network library opens: the
 * firmware's executables are linked with every socket call that names a peer or a host wrapped
 * (connect, sendto, sendmsg, sendmmsg, getaddrinfo, getaddrinfo_a, gethostbyname and its _r and
 * 2 forms), so a caller that opens a socket of its own (a debug application's datagrams, a
 * server's reply) meets the network layer's audit as the library's connections do. A write or
 * send without an address goes where a connect pointed the socket, and every connect is judged
 * here; an accepted socket answers a peer that came to the device. What the audit refuses fails
 * as a network the device cannot reach would. */
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

#include <mg_audit.h>

extern "C" {

int __real_connect(int fd, const struct sockaddr* address, socklen_t length);
ssize_t __real_sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* address, socklen_t length);
ssize_t __real_sendmsg(int fd, const struct msghdr* message, int flags);
int __real_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** found);
int __real_sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags);
int __real_getaddrinfo_a(int mode, struct gaicb* list[], int count, struct sigevent* notify);
struct hostent* __real_gethostbyname(const char* name);
struct hostent* __real_gethostbyname2(const char* name, int family);
int __real_gethostbyname_r(
    const char* name, struct hostent* host, char* buffer, size_t size, struct hostent** result, int* error);
int __real_gethostbyname2_r(const char* name, int family, struct hostent* host, char* buffer, size_t size,
    struct hostent** result, int* error);

int __wrap_connect(int fd, const struct sockaddr* address, socklen_t length) {
    if(!mg_audit_address(address, length)) {
        errno = ENETUNREACH;
        return -1;
    }
    return __real_connect(fd, address, length);
}

/* Without an address the datagram goes where a connect, judged there, pointed the socket. */
ssize_t __wrap_sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* address, socklen_t length) {
    if(address != nullptr && !mg_audit_send(address, length)) {
        errno = ENETUNREACH;
        return -1;
    }
    return __real_sendto(fd, data, size, flags, address, length);
}

ssize_t __wrap_sendmsg(int fd, const struct msghdr* message, int flags) {
    if(message != nullptr && message->msg_name != nullptr &&
       !mg_audit_send(static_cast<const struct sockaddr*>(message->msg_name), message->msg_namelen)) {
        errno = ENETUNREACH;
        return -1;
    }
    return __real_sendmsg(fd, message, flags);
}

int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** found) {
    if(node != nullptr && !mg_audit_name(node)) return EAI_NONAME;
    return __real_getaddrinfo(node, service, hints, found);
}

/* One message to a refused address refuses the batch: none of it is sent. */
int __wrap_sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    for(unsigned int i = 0; messages != nullptr && i < count; i++) {
        const struct msghdr& header = messages[i].msg_hdr;
        if(header.msg_name != nullptr &&
           !mg_audit_send(static_cast<const struct sockaddr*>(header.msg_name), header.msg_namelen)) {
            errno = ENETUNREACH;
            return -1;
        }
    }
    return __real_sendmmsg(fd, messages, count, flags);
}

int __wrap_getaddrinfo_a(int mode, struct gaicb* list[], int count, struct sigevent* notify) {
    for(int i = 0; list != nullptr && i < count; i++) {
        if(list[i] != nullptr && list[i]->ar_name != nullptr && !mg_audit_name(list[i]->ar_name)) {
            errno = ENETUNREACH;
            return EAI_SYSTEM;
        }
    }
    return __real_getaddrinfo_a(mode, list, count, notify);
}

struct hostent* __wrap_gethostbyname(const char* name) {
    if(name != nullptr && !mg_audit_name(name)) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    return __real_gethostbyname(name);
}

struct hostent* __wrap_gethostbyname2(const char* name, int family) {
    if(name != nullptr && !mg_audit_name(name)) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    return __real_gethostbyname2(name, family);
}

int __wrap_gethostbyname_r(
    const char* name, struct hostent* host, char* buffer, size_t size, struct hostent** result, int* error) {
    if(name != nullptr && !mg_audit_name(name)) {
        if(result != nullptr) *result = nullptr;
        if(error != nullptr) *error = HOST_NOT_FOUND;
        return ENOENT;
    }
    return __real_gethostbyname_r(name, host, buffer, size, result, error);
}

int __wrap_gethostbyname2_r(const char* name, int family, struct hostent* host, char* buffer, size_t size,
    struct hostent** result, int* error) {
    if(name != nullptr && !mg_audit_name(name)) {
        if(result != nullptr) *result = nullptr;
        if(error != nullptr) *error = HOST_NOT_FOUND;
        return ENOENT;
    }
    return __real_gethostbyname2_r(name, family, host, buffer, size, result, error);
}

} // extern "C"
