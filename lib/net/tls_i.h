#pragma once
// What the manager calls on a connection with TLS (c->tls set by mg_tls_init).

#include "mg_core.h"

// Advances the handshake; clears c->is_tls_hs and sends MG_EV_TLS_HS when it is done.
void mg_tls_handshake(struct mg_connection* c);
// True while the handshake waits to write rather than to read.
bool mg_tls_wants_write(struct mg_connection* c);
// Decrypted bytes: > 0 received, 0 the peer closed, -1 nothing yet, -2 failed (c is closing).
long mg_tls_recv(struct mg_connection* c, void* buf, size_t len);
// Encrypts: > 0 bytes of buf taken, -1 try again later (with the same bytes), -2 failed.
long mg_tls_send(struct mg_connection* c, const void* buf, size_t len);
// Decrypted bytes held by the library that a socket poll will not announce.
size_t mg_tls_pending(struct mg_connection* c);
void mg_tls_free(struct mg_connection* c);
