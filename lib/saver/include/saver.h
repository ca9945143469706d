/* Saver: keeps a value that lives in memory in step with its file. The owner changes the value
 * and saves it on its own thread; a save that fails (a failing medium, a full volume) leaves the
 * value in force in memory and is tried again every SAVER_RETRY_MS until storage takes it, so a
 * change is never lost while the device runs. The first failure of a run is logged as a warning
 * ("Failed to save %s"), the success that ends it at info level ("Saved %s after an earlier
 * failure"); the retries between them are quiet. While storage fails the savers take turns: at
 * most one retry of them all every SAVER_RETRY_MS, and once one succeeds the others follow at
 * their next round.
 *
 * Callers on other threads that hand the owner a change and must report whether it reached its
 * file (the REST API, the settings applications) wait for the outcome of the save that follows,
 * with a limit. Another change saved meanwhile answers them too: every save writes the whole
 * value as it stands.
 *
 * A value whose file could not be read at its load (a card that failed at start-up) holds
 * defaults the file may not: its saver reads the file before anything is written
 * (saver_read_later), so that a change made meanwhile never writes those defaults over the
 * owner's other values. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SAVER_RETRY_MS 5000
/* How long the callers that report a save wait for it: a working volume writes a settings file
 * in a fraction of this, a failing one gives up within it. */
#define SAVER_WAIT_MS 3000

typedef struct Saver Saver;

/* Writes the value as it is in memory now; true when it is in its file. Owner's thread. */
typedef bool (*SaverWriteCallback)(void* context);
/* Reads the value's file into the value in memory, keeping what changed since the load that could
 * not read it, and puts the outcome in force; true when the file was read (or, all of the value
 * having changed since, need not be). Owner's thread. */
typedef bool (*SaverReadCallback)(void* context);

/* loop: the owner's event loop, whose timer runs the retries on the owner's thread; NULL for an
 * owner without one, which then calls saver_retry every SAVER_RETRY_MS from a timer of its own.
 * tag and what (a phrase such as "the volume") are kept, not copied. Owner's thread. */
Saver* saver_alloc(TizoEventLoop* loop, const char* tag, const char* what, SaverWriteCallback write, void* context);
void saver_free(Saver* saver);

/* Owner's thread: writes the value now. True when it is in its file; false keeps it due for the
 * retry. Either way the outcome goes to the callers waiting in saver_wait. An owner without an
 * event loop may save from more than one thread when it serialises every saver_save and
 * saver_retry under a lock of its own. */
bool saver_save(Saver* saver);
/* Owner's thread: saves again (or reads, see saver_read_later) when a save (or a read) is due and
 * no saver's attempt failed in the last SAVER_RETRY_MS; nothing otherwise. */
void saver_retry(Saver* saver);
/* True while a failed save waits for its retry. Any thread. */
bool saver_is_due(const Saver* saver);

/* Owner's thread, after a load that could not read the value's file (nothing while an earlier
 * call still waits for its read). Until read succeeds, every save reads first and fails while
 * the file cannot be read, and the retries read (under the same turns as saves); so does the
 * owner's next pass once storage mounts a card again, and an owner without an event loop at its
 * next saver_retry. The first read that works is logged at info level ("Read %s after an earlier
 * failure"). Waits for the storage record. */
void saver_read_later(Saver* saver, SaverReadCallback read);
/* True until that read. Any thread. */
bool saver_is_unread(const Saver* saver);

/* Any thread, before handing the owner a change: forgets the outcome of earlier saves. */
void saver_wait_begin(Saver* saver);
/* Then waits up to timeout_ms for the outcome of the save the change leads to: true when it is
 * in its file, false when that save failed (the owner keeps trying) or none ended in time. */
bool saver_wait(Saver* saver, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
