/*
 * Builds a two-ended byte pipe from two stream buffers, crossed so that what one side sends the
 * other receives. The two sides share one block holding a pair of semaphores that start with one
 * token each; closing the pipe or freeing either side takes both tokens, and an empty semaphore is
 * what marks the pipe as broken. Blocking sends and receives wait in short periods and look at
 * that state after a wait that moved nothing. Event loop callbacks hang on the same buffers and
 * semaphores, so a side must be detached from its loop before it is freed. The side freed last
 * releases the buffers and the shared block.
 */
#include "pipe.h"

#include <atomic>
#include <cstring>
#include <vector>

#include <tizo.h>
#include <core/mutex_guard.h>

namespace {

// Taking the tokens does not wake a thread waiting on a stream buffer, so this period in ticks
// bounds how long a blocked send or receive takes to notice that the pipe broke.
constexpr uint32_t kStateCheckPeriod = 100;

// Owned jointly by both sides and released by whichever pipe_free brings sides_alive to zero. The
// two semaphores are drained together and so carry the same state; there are two so that each side
// can subscribe its broken callback to an object of its own.
struct PipeShared {
    TizoSemaphore* instance_count;
    TizoSemaphore* bobs_instance_count;
    TizoMutex* state_transition;
    std::atomic<bool> force_broken;
    std::atomic<int> sides_alive;
};

} // namespace

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    TizoStreamBuffer* sending;
    TizoStreamBuffer* receiving;
    TizoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;
};

namespace {

TizoSemaphore* own_semaphore(PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count : side->shared->bobs_instance_count;
}

// The zero timeout makes this repeatable: when an earlier close or free already took the tokens,
// the calls return at once and their failure is ignored. The tokens are not given back, so a
// broken pipe stays broken.
void take_both_tokens(PipeShared* shared) {
    tizo_semaphore_acquire(shared->instance_count, 0);
    tizo_semaphore_acquire(shared->bobs_instance_count, 0);
}

// Looking at one semaphore is enough for either role, because take_both_tokens empties both.
bool broken(PipeSide* side) {
    return side->shared->force_broken || tizo_semaphore_get_count(side->shared->instance_count) == 0;
}

PipeSide* make_side(PipeRole role, PipeShared* shared, TizoStreamBuffer* sending, TizoStreamBuffer* receiving) {
    PipeSide* side = static_cast<PipeSide*>(tizo_malloc(sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = kStateCheckPeriod;
    return side;
}

// Callers may only choose edge or once behaviour. The direction bit is added by each setter, so
// passing one here is a misuse that crashes.
void check_flags(TizoEventLoopEvent flags) {
    tizo_check((flags & ~(TizoEventLoopEventFlagEdge | TizoEventLoopEventFlagOnce)) == 0);
}

void on_receiving(void* object, void* context) {
    (void)object;
    PipeSide* side = static_cast<PipeSide*>(context);
    if(side->on_data_arrived) side->on_data_arrived(side, side->callback_context);
}

void on_sending(void* object, void* context) {
    (void)object;
    PipeSide* side = static_cast<PipeSide*>(context);
    if(side->on_space_freed) side->on_space_freed(side, side->callback_context);
}

void on_broken(void* object, void* context) {
    (void)object;
    PipeSide* side = static_cast<PipeSide*>(context);
    if(side->on_pipe_broken) side->on_pipe_broken(side, side->callback_context);
}

void unsubscribe_if(PipeSide* side, void* object) {
    if(tizo_event_loop_is_subscribed(side->event_loop, object)) tizo_event_loop_unsubscribe(side->event_loop, object);
}

void stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

// The timeout is not used: the read lasts until size bytes have come or the pipe is broken and
// empty.
size_t stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    (void)timeout;
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

} // namespace

extern "C" {

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings{capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

// Each settings argument describes what that side receives, so Bob's capacity sizes the buffer
// Alice sends into. With 32 for Alice and 64 for Bob, Alice can queue 64 bytes before her send has
// to wait.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    TizoStreamBuffer* alice_to_bob = tizo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    TizoStreamBuffer* bob_to_alice = tizo_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    // Constructed in place because the block holds atomics; pipe_free mirrors this with an
    // explicit destructor call before tizo_free.
    PipeShared* shared = new(tizo_malloc(sizeof(PipeShared))) PipeShared();
    shared->instance_count = tizo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = tizo_semaphore_alloc(1, 1);
    shared->state_transition = tizo_mutex_alloc(TizoMutexTypeNormal);
    shared->force_broken = false;
    shared->sides_alive = 2;
    PipeSideBundle bundle;
    bundle.alices_side = make_side(PipeRoleAlice, shared, alice_to_bob, bob_to_alice);
    bundle.bobs_side = make_side(PipeRoleBob, shared, bob_to_alice, alice_to_bob);
    return bundle;
}

PipeState pipe_state(PipeSide* side) {
    tizo_check(side);
    return broken(side) ? PipeStateBroken : PipeStateOpen;
}

// Breaks the pipe without freeing anything: both sides must still go through pipe_free, and bytes
// already buffered can still be received.
void pipe_close(PipeSide* side) {
    tizo_check(side);
    side->shared->force_broken = true;
    take_both_tokens(side->shared);
}

void pipe_free(PipeSide* side) {
    tizo_check(side);
    tizo_check(side->event_loop == nullptr);
    PipeShared* shared = side->shared;
    {
        TizoMutexGuard guard(shared->state_transition);
        take_both_tokens(shared);
    }
    /* Counted only once this side's release has returned: the side that finds itself last frees
     * the mutex, which must not happen while the other side's release still touches it. */
    if(shared->sides_alive.fetch_sub(1) > 1) {
        tizo_free(side);
        return;
    }
    tizo_stream_buffer_free(side->sending);
    tizo_stream_buffer_free(side->receiving);
    tizo_semaphore_free(shared->instance_count);
    tizo_semaphore_free(shared->bobs_instance_count);
    tizo_mutex_free(shared->state_transition);
    shared->~PipeShared();
    tizo_free(shared);
    tizo_free(side);
}

size_t pipe_send(PipeSide* side, const void* data, size_t length) {
    tizo_check(side);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while(sent < length) {
        /* A send waits until all it offers fits: offer what fits now, or one byte when the
         * buffer is full, so that every byte the reader frees is used at once. */
        size_t offer = tizo_stream_buffer_spaces_available(side->sending);
        /* Nobody will make room in a full buffer whose reader has gone: a command printing line
         * after line to a session whose peer left would otherwise wait a period per line. */
        if(offer == 0 && broken(side)) break;
        if(offer == 0) offer = 1;
        if(offer > length - sent) offer = length - sent;
        size_t n = tizo_stream_buffer_send(side->sending, bytes + sent, offer, side->state_check_period);
        sent += n;
        // A wait that moved nothing ends the send only if the pipe is broken. While it is open the
        // loop tries again, so a send to a peer that never reads does not return.
        if(n == 0 && broken(side)) break;
    }
    return sent;
}

// Waits for the full length, not for the first bytes. The broken state is looked at only after an
// empty read, so data the peer left behind is delivered first: with 2 bytes left and 8 asked for,
// one read gets 2, the next times out, and 2 is returned.
size_t pipe_receive(PipeSide* side, void* data, size_t length) {
    tizo_check(side);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while(received < length) {
        size_t n = tizo_stream_buffer_receive(side->receiving, bytes + received, length - received, side->state_check_period);
        received += n;
        if(n == 0 && broken(side)) break;
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* side) {
    tizo_check(side);
    return tizo_stream_buffer_bytes_available(side->receiving);
}

size_t pipe_spaces_available(PipeSide* side) {
    tizo_check(side);
    return tizo_stream_buffer_spaces_available(side->sending);
}

void pipe_install_as_stdio(PipeSide* side) {
    tizo_check(side);
    tizo_thread_set_stdout_callback(stdout_write, side);
    tizo_thread_set_stdin_callback(stdin_read, side);
}

void pipe_attach_to_event_loop(PipeSide* side, TizoEventLoop* loop) {
    tizo_check(side && loop);
    tizo_check(side->event_loop == nullptr);
    side->event_loop = loop;
}

// The subscriptions must go before event_loop is cleared, since unsubscribe_if reaches the loop
// through that field. The callbacks have to be set again after a new attach, because only the
// setters subscribe.
void pipe_detach_from_event_loop(PipeSide* side) {
    tizo_check(side);
    tizo_check(side->event_loop);
    unsubscribe_if(side, side->receiving);
    unsubscribe_if(side, side->sending);
    unsubscribe_if(side, own_semaphore(side));
    side->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* side, void* context) {
    tizo_check(side);
    side->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, TizoEventLoopEvent flags) {
    tizo_check(side && side->event_loop);
    check_flags(flags);
    // Dropping the old subscription first lets the callback be replaced without subscribing the
    // same buffer twice, and makes a null callback a plain removal.
    unsubscribe_if(side, side->receiving);
    side->on_data_arrived = callback;
    if(callback) {
        tizo_event_loop_subscribe_stream_buffer(
            side->event_loop, side->receiving, (TizoEventLoopEvent)(TizoEventLoopEventIn | flags), on_receiving, side);
    }
}

void pipe_set_space_freed_callback(PipeSide* side, PipeSideSpaceFreedCallback callback, TizoEventLoopEvent flags) {
    tizo_check(side && side->event_loop);
    check_flags(flags);
    unsubscribe_if(side, side->sending);
    side->on_space_freed = callback;
    if(callback) {
        tizo_event_loop_subscribe_stream_buffer(
            side->event_loop, side->sending, (TizoEventLoopEvent)(TizoEventLoopEventOut | flags), on_sending, side);
    }
}

void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, TizoEventLoopEvent flags) {
    tizo_check(side && side->event_loop);
    check_flags(flags);
    unsubscribe_if(side, own_semaphore(side));
    side->on_pipe_broken = callback;
    if(callback) {
        // The semaphore starts full, so Out becomes ready only once its token has been taken,
        // which is the moment the pipe breaks.
        tizo_event_loop_subscribe_semaphore(
            side->event_loop, own_semaphore(side), (TizoEventLoopEvent)(TizoEventLoopEventOut | flags), on_broken, side);
    }
}

// Reads one byte at a time so that nothing behind the terminator leaves the source. The terminator
// itself is consumed but not forwarded, and a null destination discards the bytes. Returns false
// when the source breaks first or the destination takes less than it was given.
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator) {
    tizo_check(source);
    tizo_check(terminator && terminator[0]);
    size_t length = strlen(terminator);
    /* Failure table: for each prefix length, the length of its longest proper border. */
    std::vector<size_t> border(length + 1, 0);
    for(size_t i = 1, k = 0; i < length; i++) {
        while(k > 0 && terminator[i] != terminator[k]) k = border[k];
        if(terminator[i] == terminator[k]) k++;
        border[i + 1] = k;
    }
    auto forward = [&](const char* bytes, size_t n) {
        if(!destination || n == 0) return true;
        return pipe_send(destination, bytes, n) == n;
    };
    // The last matched bytes read equal the start of the terminator and are held back, so they can
    // be forwarded from terminator itself instead of a separate buffer.
    size_t matched = 0;
    for(;;) {
        char c;
        if(pipe_receive(source, &c, 1) != 1) return false;
        // On a mismatch only the bytes that can no longer begin a match are let go. For terminator
        // "aab" and input "aaab", the third a arrives with matched at 2; border[2] is 1, so one a
        // is forwarded, matched drops to 1, and the same a then extends the match back to 2.
        while(matched > 0 && c != terminator[matched]) {
            size_t fallback = border[matched];
            if(!forward(terminator, matched - fallback)) return false;
            matched = fallback;
        }
        if(c == terminator[matched]) {
            if(++matched == length) return true;
        } else if(!forward(&c, 1)) {
            return false;
        }
    }
}

} // extern "C"
