/* Waits in a host call: a task polls descriptors on its own thread while the kernel counts it as
 * blocked, and the kernel kicks it back for a time-out or a stop. */
#include <sys/eventfd.h>

#include <cerrno>

#include <unistd.h>

#include "sched_i.h"

namespace hk {

/* Asks the kernel to have the task of host back from its wait in a host call. */
void kick(Tcb* task) {
    if(!task->outside) return;
    HostTask* host = task->host;
    if(host->kick_fd < 0) return;
    if(host->kicked) return;
    host->kicked = true;
    uint64_t one = 1;
    ssize_t n = write(host->kick_fd, &one, sizeof(one));
    (void)n;
}

} // namespace hk

using namespace hk;

extern "C" {

int host_kernel_poll(struct pollfd* fds, size_t count, TickType_t ticks) {
    Kernel& k = kernel();
    Lock lock(k.m);
    enter(lock);
    Tcb* self = self_tcb();
    HK_ASSERT(self && k.started && self == k.current);
    HK_ASSERT(k.suspended == 0 && !irq_masked_by_me());
    HostTask* host = t_self;
    if(host->kick_fd < 0) {
        host->kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        HK_ASSERT(host->kick_fd >= 0);
    }
    /* A kick that came after the last wait had ended is no reason to end this one. */
    if(host->kicked) {
        uint64_t stale;
        ssize_t drained = read(host->kick_fd, &stale, sizeof(stale));
        (void)drained;
        host->kicked = false;
    }
    host->poll_set.assign(fds, fds + count);
    host->poll_set.push_back(pollfd{host->kick_fd, POLLIN, 0});

    mark_blocked(self, host, ticks);
    self->outside = true;
    Tcb* next = pick_best_ready();
    HK_ASSERT(next);
    hand_over(next);
    lock.unlock();

    int polled;
    do {
        polled = poll(host->poll_set.data(), host->poll_set.size(), -1);
    } while(polled < 0 && errno == EINTR);
    const int error = errno;

    lock.lock();
    if(host->die) die(host, lock);
    self->outside = false;
    /* Still waiting for the kernel (no time-out, no suspension): ready again, and when nothing
     * else runs, running at once on this thread. */
    if(self->state == TaskState::Blocked && self->wait_object == host) make_ready(self, false);
    wait_until_running(host, lock);
    if(polled < 0) {
        errno = error;
        return -1;
    }
    int ready = 0;
    for(size_t i = 0; i < count; i++) {
        fds[i].revents = host->poll_set[i].revents;
        if(fds[i].revents) ready++;
    }
    return ready;
}

} // extern "C"
