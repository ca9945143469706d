#pragma once
// TLS on an outbound connection (the client side only: the device serves nothing over TLS),
// over the host's GnuTLS. Runs on the manager's thread; the manager does the handshake and the
// record I/O, so a handler sees plain bytes in c->recv and queues plain bytes in c->send.

#include "mg_core.h"

// Signs for a private key kept elsewhere (the board's key store): digest is the SHA-256 hash the
// handshake signs (32 bytes); writes the ECDSA signature in DER form into sig (room: *sig_len)
// and sets *sig_len. False when it cannot sign. Called on the manager's thread, once inside
// mg_tls_init (the library checks that key and certificate belong together) and once per
// handshake.
typedef bool (*mg_tls_sign_fn)(void* arg, const uint8_t* digest, size_t digest_len, uint8_t* sig, size_t* sig_len);

struct mg_tls_opts {
    struct mg_str ca;  // trusted authorities, PEM; the peer's chain must lead to one (none: no peer passes)
    struct mg_str cert;  // own certificate chain (own first): PEM, or DER certificates in a row
    struct mg_str key;  // own private key, PEM
    struct mg_str name;  // sent as the server name and checked against the peer's certificate
    struct mg_str alpn;  // protocols to offer, comma-separated; empty: none
    mg_tls_sign_fn sign;  // instead of key: an ECDSA P-256 key that signs through this function
    void* sign_arg;
    bool tls13_only;  // TLS 1.3 and nothing older (else 1.2 is accepted too)
};

// Starts TLS on c, from MG_EV_CONNECT or before it: what c->send holds waits for the handshake.
// MG_EV_TLS_HS when the handshake is done; a failure of the handshake (a certificate that does
// not check out, an alert from the peer) is MG_EV_ERROR with the reason, then MG_EV_CLOSE. False
// (after MG_EV_ERROR, the connection closing) when the options cannot be used: a CA bundle,
// certificate chain or key that does not parse, a key that does not match the certificate.
bool mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts);
