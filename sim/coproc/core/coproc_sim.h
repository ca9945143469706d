/* The co-processor simulator: the other end of the intercom link, as the firmware sees it on its
 * serial port. It models the link level (reset input, presence on its RTS line, the echo of the
 * build's git hash, 1024-byte frames with CRC-16, ChannelReady and heartbeats, back-pressure) and
 * fault injection, and hosts one service per channel (each its own module) that speaks that
 * channel's messages.
 *
 * The simulator knows nothing of the firmware's kernel: time, timers and the wire come from a host
 * table. In-process (tests on virtual time) the host is the kernel's event queue; in the program
 * it is a small loop of its own. Every call into a simulator, and every callback out of it,
 * happens in the host's one simulator context (interrupt context in-process), one at a time. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CoprocSim CoprocSim;

typedef void (*CoprocSimTimerCallback)(void* context);

typedef struct {
    uint64_t (*now_ns)(void* host);
    /* Calls callback(argument) at the time; returns a non-zero id. */
    uint32_t (*schedule)(void* host, uint64_t at_ns, CoprocSimTimerCallback callback, void* argument);
    void (*cancel)(void* host, uint32_t id);
    /* Bytes onto the wire towards the firmware. */
    void (*transmit)(void* host, const uint8_t* data, size_t size);
    /* Our RTS line, the firmware's CTS: high means not ready (or absent). */
    void (*set_rts)(void* host, bool high);
    /* One line of the simulator's log, without a line end. */
    void (*log)(void* host, const char* line);
} CoprocSimHost;

typedef struct {
    /* The build hash it answers in the handshake; only bytes equal to it are echoed. */
    const char* git_hash;
    /* Its own state folder (created when missing); NULL keeps nothing across runs. */
    const char* state_dir;
    /* From the release of reset until RTS goes low. */
    uint32_t boot_ms;
    /* Paces its transmitter at this rate (8N1); 0 sends at once. */
    uint32_t baud_rate;
} CoprocSimConfig;

/* The simulator has no services until they are added. It starts powered: it boots at once. */
CoprocSim* coproc_sim_alloc(const CoprocSimConfig* config, const CoprocSimHost* host, void* host_context);
/* Frees the services too, and cancels every timer. */
void coproc_sim_free(CoprocSim* sim);

/* The pins. */
void coproc_sim_receive(CoprocSim* sim, const uint8_t* data, size_t size);
/* The firmware's RTS, our CTS: while high we hold our transmission. */
void coproc_sim_set_cts(CoprocSim* sim, bool high);
/* A reset pulse: restart into the firmware, or into the boot loader. Channel readiness is forgotten. */
void coproc_sim_reset(CoprocSim* sim, bool boot_loader);

/* Runs one line of the control console: "help", "status", "fault crc|stray|stall MS|reset", the
 * boot faults "fault late MS|silent|none" (kept in the state folder, like a broken part, so that
 * they hold at the firmware's next start), or a word of a service (keys, switch, ...). The reply
 * text goes into reply (always terminated). Returns false for a failed command. */
bool coproc_sim_control(CoprocSim* sim, const char* line, char* reply, size_t reply_size);

typedef enum {
    CoprocSimLinkStateBooting = 0,
    CoprocSimLinkStateBootLoader = 1,
    CoprocSimLinkStateSync = 2,
    CoprocSimLinkStateLinked = 3,
} CoprocSimLinkState;

typedef struct {
    CoprocSimLinkState state;
    uint32_t frames_received;
    uint32_t frames_sent;
    uint32_t bad_frames; /* received with a bad size or check value */
    uint32_t heartbeats_received;
    uint32_t resets;
} CoprocSimStats;

CoprocSimStats coproc_sim_get_stats(const CoprocSim* sim);
/* True once the firmware has declared the channel open since the last reset. */
bool coproc_sim_is_peer_ready(const CoprocSim* sim, uint8_t channel);

/* Reply text of control commands. */
typedef struct CoprocSimReply CoprocSimReply;
void coproc_sim_reply(CoprocSimReply* reply, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* A channel service: one per module. The simulator owns the instance from coproc_sim_add_service. */
typedef struct {
    const char* name;
    uint8_t channel;
    /* Control words the service answers, NULL-terminated; help text lines for "help". */
    const char* const* control_words;
    const char* help;
    /* The co-processor restarted: forget every session and pending action (timers are gone). */
    void (*reset)(void* service);
    /* The firmware has opened the channel. */
    void (*peer_ready)(void* service);
    /* One frame's payload on the channel. */
    void (*receive)(void* service, const uint8_t* data, size_t size);
    /* One control line split into words; argv[0] is the word. */
    bool (*control)(void* service, int argc, const char* const* argv, CoprocSimReply* reply);
    void (*free)(void* service);
} CoprocSimServiceDescriptor;

/* Adds a service; ChannelReady is announced for its channel whenever the link comes up. */
void coproc_sim_add_service(CoprocSim* sim, const CoprocSimServiceDescriptor* descriptor, void* service);

/* The instance of the service of that name, or NULL. */
void* coproc_sim_get_service(const CoprocSim* sim, const char* name);

/* For services. */
/* Sends a message on a channel as frames of at most 1019 bytes. False, sending nothing, unless the
 * link is up and the firmware has opened the channel. */
bool coproc_sim_send(CoprocSim* sim, uint8_t channel, const void* data, size_t size);
/* One-shot timer in milliseconds; every timer is cancelled by a reset. Returns its id. */
uint32_t coproc_sim_after(CoprocSim* sim, uint32_t ms, CoprocSimTimerCallback callback, void* context);
void coproc_sim_cancel(CoprocSim* sim, uint32_t id);
void coproc_sim_log(CoprocSim* sim, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* The state folder, or NULL. */
const char* coproc_sim_state_dir(const CoprocSim* sim);
/* A console word with the escapes \r \n \t \e (escape) \s (a space) \\ and \xHH turned into
 * their bytes, into out (room for strlen(in) bytes), the count in *length. False on a bad escape. */
bool coproc_sim_unescape(const char* in, char* out, size_t* length);
/* The co-processor's identity: the properties it reports (firmware version, MAC addresses, ...),
 * kept in "properties.txt" of its state folder, made with defaults at the first start. */
size_t coproc_sim_property_count(const CoprocSim* sim);
const char* coproc_sim_property_key(const CoprocSim* sim, size_t index);
const char* coproc_sim_property_value(const CoprocSim* sim, size_t index);
/* The value of a key, or NULL. */
const char* coproc_sim_property(const CoprocSim* sim, const char* key);
/* Sets (or adds) a property, kept in the state folder when there is one. */
void coproc_sim_set_property(CoprocSim* sim, const char* key, const char* value);
/* The same on the identity file of a state folder, for a simulator in another process, which
 * reads it again at its next normal reset. False when it cannot be written. */
bool coproc_sim_properties_file_set(const char* state_dir, const char* key, const char* value);

/* For tests of the other side's checks: one frame exactly as given (any channel number, any
 * size up to 1019), with a wrong check value when asked. Ignores channel readiness. */
void coproc_sim_send_raw_frame(CoprocSim* sim, uint8_t channel, const void* data, size_t size, bool bad_check);
/* Bytes onto the wire as they are, for frames no sender would build. */
void coproc_sim_send_raw_bytes(CoprocSim* sim, const void* data, size_t size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The free hook of a service whose instance is one object made with new. */
template <typename T>
void coproc_sim_delete_service(void* service) {
    delete static_cast<T*>(service);
}
#endif
