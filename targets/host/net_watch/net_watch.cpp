/* The watch on every socket of the firmware, not only those the network library opens: the
 * firmware's executables are linked with the socket calls that reach a peer (connect, sendto,
 * sendmsg, getaddrinfo) wrapped, so a caller that opens a socket of its own (a debug
 * application's datagrams, a server's reply) meets the network layer's audit as the library's
 * connections do. What the audit refuses fails as a network the device cannot reach would. */
#include <cerrno>

#include <netdb.h>
#include <sys/socket.h>

#include <mg_audit.h>

extern "C" {

int __real_connect(int fd, const struct sockaddr* address, socklen_t length);
ssize_t __real_sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* address, socklen_t length);
ssize_t __real_sendmsg(int fd, const struct msghdr* message, int flags);
int __real_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** found);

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

} // extern "C"
