/*
 * Runs the client side of TLS over a connection's non-blocking socket, using GnuTLS. mg_tls_init
 * builds credentials and session in a Tls, hangs it on c->tls and sets c->is_tls_hs;
 * mg_tls_handshake is then called until it clears that flag, and application data can flow after
 * that. GnuTLS reaches the socket through pull and push, which hand errno to the session so that a
 * would-block means "try again" and not failure. The own key is either PEM text or an outside
 * signing function, reached through ext_info and ext_sign_hash.
 */
#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "mg_tls.h"
#include "tls_i.h"

namespace {

// The most certificates an own chain may hold.
constexpr unsigned kMaxChain = 8;

// Comes zeroed from mg_calloc, so a null session or cred means not built yet, and free_tls can
// take a half-finished one. Its address must stay fixed: an external key holds it as userdata and
// the session points to name.
struct Tls {
    gnutls_session_t session;
    gnutls_certificate_credentials_t cred;
    mg_tls_sign_fn sign;
    void* sign_arg;
    size_t retry_len;  // a send that must be repeated with these many bytes, 0 for none
    bool started;
    char name[256];  // the peer's expected name: the library keeps a pointer to it
};

Tls* tls_of(struct mg_connection* c) {
    return static_cast<Tls*>(c->tls);
}

// Zero from recv passes through and tells the library that the peer closed. For a negative result
// it looks at the errno set here, where EAGAIN turns into GNUTLS_E_AGAIN.
ssize_t pull(gnutls_transport_ptr_t ptr, void* buf, size_t len) {
    struct mg_connection* c = static_cast<struct mg_connection*>(ptr);
    ssize_t n = recv(c->fd, buf, len, 0);
    if(n < 0) gnutls_transport_set_errno(tls_of(c)->session, errno);
    return n;
}

ssize_t push(gnutls_transport_ptr_t ptr, const void* buf, size_t len) {
    struct mg_connection* c = static_cast<struct mg_connection*>(ptr);
    // MSG_NOSIGNAL makes a write to a closed peer return EPIPE, where the default would raise
    // SIGPIPE and could end the process.
    ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
    if(n < 0) gnutls_transport_set_errno(tls_of(c)->session, errno);
    return n;
}

gnutls_datum_t datum(struct mg_str s) {
    gnutls_datum_t d;
    d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(s.buf));
    d.size = (unsigned)s.len;
    return d;
}

int ext_info(gnutls_privkey_t, unsigned int flags, void*) {
    if(flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_ECDSA;
    if(flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
    if(flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
        unsigned algo = GNUTLS_FLAGS_TO_SIGN_ALGO(flags);
        return algo == GNUTLS_SIGN_ECDSA_SHA256 || algo == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
    }
    if(flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
    return GNUTLS_E_UNIMPLEMENTED_FEATURE;
}

int ext_sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned int,
    const gnutls_datum_t* hash, gnutls_datum_t* signature) {
    Tls* t = static_cast<Tls*>(userdata);
    if((algo != GNUTLS_SIGN_ECDSA_SHA256 && algo != GNUTLS_SIGN_ECDSA_SECP256R1_SHA256) || hash->size != 32) {
        return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    }
    // len goes in as the room in sig and comes back as the signature's length. A DER-encoded P-256
    // signature takes at most 72 bytes, so 160 leaves room.
    uint8_t sig[160];
    size_t len = sizeof(sig);
    if(!t->sign(t->sign_arg, hash->data, hash->size, sig, &len) || len == 0 || len > sizeof(sig)) {
        return GNUTLS_E_PK_SIGN_FAILED;
    }
    // GnuTLS releases the signature with gnutls_free, so it has to come from gnutls_malloc.
    signature->data = static_cast<unsigned char*>(gnutls_malloc(len));
    if(signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
    memcpy(signature->data, sig, len);
    signature->size = (unsigned)len;
    return 0;
}

// Splits DER certificates that follow one another by their outer SEQUENCE lengths.
bool import_der_chain(struct mg_str in, gnutls_pcert_st* certs, unsigned* count) {
    // On failure count still tells how many entries of certs were imported, and the caller must
    // release exactly those.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in.buf);
    size_t left = in.len;
    *count = 0;
    while(left > 0) {
        if(*count == kMaxChain || left < 2 || p[0] != 0x30) return false;
        size_t hdr = 2, len = p[1];
        // Long form: the low seven bits count the length bytes. 30 82 03 10 gives nbytes 2, len
        // 0x0310 = 784 and hdr 4, a certificate of 788 bytes. A count of 0 would be the indefinite
        // form, which DER forbids, and at most three bytes keep hdr + len well inside an unsigned.
        if(len & 0x80) {
            size_t nbytes = len & 0x7f;
            if(nbytes == 0 || nbytes > 3 || left < 2 + nbytes) return false;
            len = 0;
            for(size_t i = 0; i < nbytes; i++) len = len << 8 | p[2 + i];
            hdr += nbytes;
        }
        if(len > left - hdr) return false;
        gnutls_datum_t d = {const_cast<uint8_t*>(p), (unsigned)(hdr + len)};
        if(gnutls_pcert_import_x509_raw(&certs[*count], &d, GNUTLS_X509_FMT_DER, 0) < 0) return false;
        (*count)++;
        p += hdr + len;
        left -= hdr + len;
    }
    return *count > 0;
}

bool is_ip_literal(const char* name) {
    uint8_t buf[16];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// The session refers to the credentials, so it goes first. The credentials may own a key whose
// callbacks use t, so t itself goes last.
void free_tls(Tls* t) {
    if(t->session != nullptr) gnutls_deinit(t->session);
    if(t->cred != nullptr) gnutls_certificate_free_credentials(t->cred);
    memset(t, 0, sizeof(*t));
    mg_free(t);
}

// The own certificate chain and key into the credentials; an error text, or NULL.
const char* set_own_identity(Tls* t, const struct mg_tls_opts* opts) {
    gnutls_pcert_st certs[kMaxChain];
    unsigned count = kMaxChain;
    bool pem = opts->cert.len > 0 && opts->cert.buf[0] == '-';
    if(pem) {
        gnutls_datum_t d = datum(opts->cert);
        if(gnutls_pcert_list_import_x509_raw(certs, &count, &d, GNUTLS_X509_FMT_PEM, 0) < 0) {
            return "certificate chain does not parse";
        }
    } else if(!import_der_chain(opts->cert, certs, &count)) {
        for(unsigned i = 0; i < count; i++) gnutls_pcert_deinit(&certs[i]);
        return "certificate chain does not parse";
    }
    gnutls_privkey_t key = nullptr;
    const char* err = nullptr;
    if(gnutls_privkey_init(&key) < 0) {
        err = "out of memory";
    } else if(opts->sign != nullptr) {
        // The key keeps t as userdata for ext_sign_hash. It gets no deinit callback, because t is
        // released by free_tls and not by the key.
        if(gnutls_privkey_import_ext4(key, t, nullptr, ext_sign_hash, nullptr, nullptr, ext_info, 0) < 0) {
            err = "external key cannot be set up";
        }
    } else {
        gnutls_datum_t d = datum(opts->key);
        if(gnutls_privkey_import_x509_raw(key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) err = "key does not parse";
    }
    // On success the credentials own the certificates and the key.
    if(err == nullptr && gnutls_certificate_set_key(t->cred, nullptr, 0, certs, (int)count, key) < 0) {
        err = "key does not match the certificate";
    }
    if(err != nullptr) {
        if(key != nullptr) gnutls_privkey_deinit(key);
        for(unsigned i = 0; i < count; i++) gnutls_pcert_deinit(&certs[i]);
    }
    return err;
}

// Returns NULL or an error text. Early returns clean nothing up: mg_tls_init hands the half-built
// t to free_tls. The texts are literals, so they outlive t.
const char* setup(struct mg_connection* c, Tls* t, const struct mg_tls_opts* opts) {
    if(gnutls_certificate_allocate_credentials(&t->cred) < 0) return "out of memory";
    if(opts->ca.len > 0) {
        gnutls_datum_t d = datum(opts->ca);
        if(gnutls_certificate_set_x509_trust_mem(t->cred, &d, GNUTLS_X509_FMT_PEM) <= 0) {
            return "CA bundle does not parse";
        }
    }
    if(opts->cert.len > 0) {
        if(opts->key.len == 0 && opts->sign == nullptr) return "certificate without a key";
        const char* err = set_own_identity(t, opts);
        if(err != nullptr) return err;
    }
    if(gnutls_init(&t->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) return "out of memory";
    const char* prio = opts->tls13_only ? "NORMAL:-VERS-ALL:+VERS-TLS1.3" : "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
    if(gnutls_priority_set_direct(t->session, prio, nullptr) < 0) return "priorities refused";
    if(gnutls_credentials_set(t->session, GNUTLS_CRD_CERTIFICATE, t->cred) < 0) return "credentials refused";
    char* name = t->name;
    if(opts->name.len >= sizeof(t->name)) return "server name too long";
    if(opts->name.len > 0) memcpy(name, opts->name.buf, opts->name.len);
    name[opts->name.len] = '\0';
    // A server name is a host name: an address literal is checked but never sent.
    if(name[0] != '\0' && !is_ip_literal(name) &&
        gnutls_server_name_set(t->session, GNUTLS_NAME_DNS, name, strlen(name)) < 0) {
        return "server name refused";
    }
    // Every peer is checked: without a bundle no certificate can pass.
    gnutls_session_set_verify_cert(t->session, name[0] != '\0' ? name : nullptr, 0);
    if(opts->alpn.len > 0) {
        gnutls_datum_t protos[8];
        unsigned n = 0;
        struct mg_str rest = opts->alpn, one;
        // Splits a list such as h2,http/1.1 into two entries and skips empty ones. The entries
        // point into opts->alpn; GnuTLS copies them in the set call, so protos may be a local
        // array.
        while(mg_span(rest, &one, &rest, ',')) {
            if(one.len == 0) continue;
            if(n == 8 || one.len > 255) return "ALPN list too long";
            protos[n++] = datum(one);
        }
        if(n > 0 && gnutls_alpn_set_protocols(t->session, protos, n, 0) < 0) return "ALPN refused";
    }
    gnutls_transport_set_ptr(t->session, c);
    gnutls_transport_set_pull_function(t->session, pull);
    gnutls_transport_set_push_function(t->session, push);
    return nullptr;
}

}  // namespace

bool mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts) {
    if(c->tls != nullptr || c->fd < 0) {
        mg_error(c, "TLS: not a connection for TLS");
        return false;
    }
    Tls* t = static_cast<Tls*>(mg_calloc(1, sizeof(Tls)));
    if(t == nullptr) {
        mg_error(c, "TLS: out of memory");
        return false;
    }
    t->sign = opts->sign;
    t->sign_arg = opts->sign_arg;
    const char* err = setup(c, t, opts);
    if(err != nullptr) {
        free_tls(t);
        mg_error(c, "TLS: %s", err);
        return false;
    }
    c->tls = t;
    c->is_tls = 1;
    c->is_tls_hs = 1;
    return true;
}

void mg_tls_handshake(struct mg_connection* c) {
    Tls* t = tls_of(c);
    t->started = true;
    int r = gnutls_handshake(t->session);
    if(r == GNUTLS_E_SUCCESS) {
        c->is_tls_hs = 0;
        mg_call(c, MG_EV_TLS_HS, nullptr);
        return;
    }
    if(r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(r)) return;
    if(r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t out = {nullptr, 0};
        unsigned status = gnutls_session_get_verify_cert_status(t->session);
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0);
        mg_error(c, "TLS: peer certificate refused: %s", out.data != nullptr ? reinterpret_cast<char*>(out.data) : "");
        gnutls_free(out.data);
        return;
    }
    if(r == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        mg_error(c, "TLS: the peer refused: %s", gnutls_alert_get_name(gnutls_alert_get(t->session)));
        return;
    }
    mg_error(c, "TLS handshake: %s", gnutls_strerror(r));
}

// The client speaks first, so before the first handshake call the answer is yes: there is no
// blocked operation yet whose direction could be asked. Later, 1 means that the library was
// stopped while writing.
bool mg_tls_wants_write(struct mg_connection* c) {
    Tls* t = tls_of(c);
    return !t->started || gnutls_record_get_direction(t->session) == 1;
}

long mg_tls_recv(struct mg_connection* c, void* buf, size_t len) {
    Tls* t = tls_of(c);
    for(;;) {
        ssize_t n = gnutls_record_recv(t->session, buf, len);
        if(n >= 0) return (long)n;
        // Must be tested before the next line: this code is itself non-fatal and would otherwise
        // spin on an empty socket.
        if(n == GNUTLS_E_AGAIN) return -1;
        if(n == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal((int)n)) continue;
        // A peer that closes without close_notify has ended the connection all the same.
        if(n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
        if(n == GNUTLS_E_FATAL_ALERT_RECEIVED) {
            mg_error(c, "TLS: the peer refused: %s", gnutls_alert_get_name(gnutls_alert_get(t->session)));
            return -2;
        }
        mg_error(c, "TLS: %s", gnutls_strerror((int)n));
        return -2;
    }
}

long mg_tls_send(struct mg_connection* c, const void* buf, size_t len) {
    Tls* t = tls_of(c);
    // GnuTLS wants a blocked send repeated with the same data. If 1000 bytes got stuck and the
    // caller now offers 3000, just the first 1000 are passed again; the rest waits for a later
    // call.
    if(t->retry_len != 0 && t->retry_len <= len) len = t->retry_len;
    for(;;) {
        ssize_t n = gnutls_record_send(t->session, buf, len);
        if(n > 0) {
            t->retry_len = 0;
            return (long)n;
        }
        if(n == GNUTLS_E_AGAIN) {
            t->retry_len = len;
            return -1;
        }
        if(n == GNUTLS_E_INTERRUPTED) continue;
        mg_error(c, "TLS: %s", gnutls_strerror((int)n));
        return -2;
    }
}

// Nonzero when a record was larger than the buffer given to mg_tls_recv: from 16384 bytes read
// into 4096, 12288 remain.
size_t mg_tls_pending(struct mg_connection* c) {
    return gnutls_record_check_pending(tls_of(c)->session);
}

void mg_tls_free(struct mg_connection* c) {
    Tls* t = tls_of(c);
    if(t == nullptr) return;
    // close_notify, if the socket takes it now; the connection is gone either way.
    if(!c->is_tls_hs) gnutls_bye(t->session, GNUTLS_SHUT_WR);
    free_tls(t);
    c->tls = nullptr;
}
