/* Private parts of the co-processor link. */
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <host_kernel.h>

#include <core/check.h>

#include "coproc_link.h"

/* The interrupt line the link's events run on (the co-processor port's on the board). */
#define COPROC_LINK_IRQ 61

struct CoprocLinkProgram;

/* What the board did to the co-processor's side, in order, for the peer. */
struct CoprocLinkSignal {
    enum class Kind { Bytes, Cts, Reset } kind;
    bool level = false; /* Cts: the firmware's RTS is high; Reset: into the boot loader */
    std::vector<uint8_t> bytes;
};

struct CoprocLink {
    /* Guards pending, flush_event and in_reset: the board calls in from any thread. */
    std::mutex mutex;
    std::vector<CoprocLinkSignal> pending;
    uint32_t flush_event = 0;
    /* The reset line is held low: the co-processor neither hears nor drives anything. */
    bool in_reset = false;

    const CoprocLinkPeerOps* peer_ops = nullptr;
    void* peer = nullptr;

    CoprocSim* sim = nullptr;
    CoprocLinkLogCallback sim_log = nullptr;
    void* sim_log_context = nullptr;
    CoprocLinkProgram* program = nullptr;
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

void coproc_link_program_free(CoprocLinkProgram* program);
