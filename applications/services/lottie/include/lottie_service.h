/* The Lottie service "LottieSrv": the one thread that renders vector animations. A client
 * creates a task, gives it a Lottie file and optional slot overrides, and starts it; the task
 * then renders frame after frame into its own ARGB8888 buffer (premultiplied alpha) at the
 * animation's frame rate, the frame number following the elapsed time, and hands every finished
 * frame to the client's callback on the service thread.
 *
 * Every call is synchronous: it queues one request and waits without limit until the service
 * has handled it, so calls of several clients are served one after another. A callback must
 * not call the service (it runs on the service thread) and must not wait for a thread that may
 * itself be waiting on the service; the Lottie widget copies the frame under the GUI lock with
 * a short time-out and drops the frame when the lock is busy. NULL arguments are a crash. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOTTIE "lottie"
/* A renderer slower than the animation's rate draws frame after frame, giving the threads of
 * the service's priority their turn after each and one tick to those below it at least this
 * often. */
#define LOTTIE_SERVICE_BEHIND_MS 20u

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

typedef struct {
    int32_t canvas_width;
    int32_t canvas_height;
    size_t canvas_buf_size; /* canvas_stride x canvas_height bytes */
    size_t canvas_stride; /* bytes per row: the graphics library's ARGB8888 stride of the width */
} LottieServiceTaskInfo;

/* canvas_buf: the task's frame, valid until the callback returns. On the service thread. */
typedef void (*LottieServiceTaskCallback)(const void* canvas_buf, void* context);

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback, void* context);
/* Stops the frames and frees the task; no callback comes after it returns. */
void lottie_service_task_free(LottieServiceTask* task);
/* Loads the Lottie file at a storage path and sizes the task's buffer for it. False when the
 * file cannot be read, is not a Lottie document, has no frames or no frame rate, or its canvas
 * does not fit in memory. */
bool lottie_service_task_set_source(LottieServiceTask* task, const char* path);
/* Replaces the slot values of the document by those of slot_json, an object of slot ids each
 * with its "p" value (as the document's "slots" object). Any earlier override is dropped
 * first; false (and no override in force) when the text is not such an object or names no slot
 * of the document. Needs a source. */
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_json);
/* False while no source is set. */
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info);
/* Starts the frames: one at once, then one per frame period. False while no source is set. */
bool lottie_service_task_start(LottieServiceTask* task);

/* The service thread: creates the service and the record "lottie" and runs for ever. */
int32_t lottie_srv(void* context);

#ifdef __cplusplus
}
#endif
