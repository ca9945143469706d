/* A stand-in of the updater service for the applications and screens above it: the record
 * RECORD_UPDATER with what they use of it (the pause count of automatic updates, the update state,
 * the check state with the available version, and the download queue) and no thread behind it.
 * Made and freed on a running runtime. */
#pragma once

#include <cstdint>

#include <updater.h>

namespace updater_test {

struct StandIn;

/* Creates the record: no pause held, the update state at event None and action None, the check
 * state at result None and event None, an empty download queue of three requests. */
StandIn* stand_in_alloc(void);
/* Destroys the record and frees what the stand-in holds, but for the state cells, which stay as
 * the service's do. */
void stand_in_free(StandIn* stand_in);

/* How many pauses of automatic updates are held. */
uint32_t pauses(const StandIn* stand_in);

/* The update state, to change as the service reports; release it at once. */
UpdaterUpdateState* state_acquire(StandIn* stand_in);
void state_release(StandIn* stand_in);

/* A check's end as the service reports it: the available version (kept only for Available)
 * first, then the check state. */
void set_check(StandIn* stand_in, UpdaterCheckResult result, UpdaterCheckEvent event, const char* version = "");

/* The requests waiting on the download queue. */
uint32_t download_requests(const StandIn* stand_in);
/* Takes the oldest request off the download queue; false when there is none. *is_abort tells
 * whether it asks for the download's abort. */
bool take_download_request(StandIn* stand_in, bool* is_abort);

} // namespace updater_test
