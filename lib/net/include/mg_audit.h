#pragma once
// Where the library may reach while a test run watches it. With TAVRIK_NET_AUDIT naming a file in
// the environment, a lookup of any name but the local host's and a connect or send to any
// address beyond 127.0.0.0/8 (and ::1) is appended to that file as one line and refused; without
// it everything passes. A test run fails on a non-empty file.
#include <stdbool.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether the name may be looked up: "", "localhost" and numeric loopback addresses always; a
// numeric address elsewhere too (a lookup of it sends nothing; its connect is judged).
bool mg_audit_name(const char* name);
// Whether the address may be connected to: loopback, a Unix socket, or no address.
bool mg_audit_address(const struct sockaddr* address, socklen_t length);
// The same for a datagram sent to the address (recorded as a send).
bool mg_audit_send(const struct sockaddr* address, socklen_t length);

#ifdef __cplusplus
}
#endif
