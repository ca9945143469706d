/* Private parts of the co-processor link. */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <coproc_sim_bootloader.h>

#include <host_kernel.h>

#include <core/check.h>

#include "coproc_link.h"

/* The interrupt line the link's events run on (the co-processor port's on the board). */
#define COPROC_LINK_IRQ 61

struct CoprocLinkProgram;

/* What the board wiring needs of a co-processor, the simulator or the program. Called in
 * interrupt context, except control, which runs on the caller's thread. */
typedef struct {
    /* Bytes that left the firmware's TX pin. */
    void (*receive)(void* peer, const uint8_t* data, size_t size);
    /* The firmware's RTS: high means it cannot take more bytes now. */
    void (*set_cts)(void* peer, bool high);
    /* The reset line was released: restart into the firmware, or into the boot loader. */
    void (*reset)(void* peer, bool boot_loader);
    /* One line of its control console; false for a failed command. */
    bool (*control)(void* peer, const char* line, char* reply, size_t reply_size);
} CoprocLinkPeerOps;

/* What the board did to the co-processor's side, in order, for the peer. The bytes of a signal
 * are its stretch of the batch's byte buffer. */
struct CoprocLinkSignal {
    enum class Kind { Bytes, Cts, Reset, BootLoaderBytes } kind;
    bool level = false; /* Cts: the firmware's RTS is high; Reset: into the boot loader */
    uint32_t baud = 0; /* BootLoaderBytes: the rate they were sent at */
    size_t offset = 0;
    size_t size = 0;
};

/* Signals waiting for the peer, with their bytes. Two batches take turns (one filled while the
 * other is handed on), so that the steady traffic of the link allocates nothing. */
struct CoprocLinkBatch {
    std::vector<CoprocLinkSignal> signals;
    std::vector<uint8_t> bytes;
};

struct CoprocLink {
    /* Guards pending, flush_event and in_reset: the board calls in from any thread. */
    std::mutex mutex;
    CoprocLinkBatch pending;
    CoprocLinkBatch flushing; /* touched by the flush event only */
    uint32_t flush_event = 0;
    /* The reset line is held low: the co-processor neither hears nor drives anything. */
    bool in_reset = false;

    const CoprocLinkPeerOps* peer_ops = nullptr;
    void* peer = nullptr;

    CoprocSim* sim = nullptr;
    CoprocLinkLogCallback sim_log = nullptr;
    void* sim_log_context = nullptr;
    CoprocLinkProgram* program = nullptr;

    /* The boot loader on USART2 runs here for either peer; what it installs reaches the
     * simulator in-process, or the program through the identity file in its state folder. */
    CoprocBootLoader* bootloader = nullptr;
    std::string state_dir;
};

/* Runs fn in interrupt context (or with interrupts masked), from a task, an interrupt or a
 * foreign thread. */
template <typename F>
void coproc_link_guarded(F fn) {
    if(host_kernel_in_isr()) {
        fn();
    } else if(host_kernel_current_is_task()) {
        TizoCriticalSection guard;
        fn();
    } else {
        host_isr_enter(COPROC_LINK_IRQ);
        fn();
        host_isr_exit();
    }
}

void coproc_link_attach_peer(CoprocLink* link, const CoprocLinkPeerOps* ops, void* peer);
/* Called by the peer, from interrupt context or its own thread: bytes onto the firmware's RX
 * pin, and the peer's RTS (the firmware's CTS). Both are dropped while held in reset. */
void coproc_link_peer_transmit(CoprocLink* link, const uint8_t* data, size_t size);
void coproc_link_peer_set_rts(CoprocLink* link, bool high);

void coproc_link_program_free(CoprocLinkProgram* program);

CoprocBootLoader* coproc_link_bootloader_alloc(CoprocLink* link);
