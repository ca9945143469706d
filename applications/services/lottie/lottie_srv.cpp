#include "lottie_service_i.h"
#include "lottie_slots.h"

#include <lvgl.h>
#include <rlottie.h>
#include <storage.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#define TAG "LottieSrv"

namespace {

/* Reads a whole file through storage, refusing one larger than the limit before allocating. */
bool read_document(const char* path, std::string* out) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(ok) {
        uint64_t size = storage_file_size(file);
        ok = size > 0 && size <= LOTTIE_SERVICE_FILE_MAX;
        if(!ok) TIZO_LOG_E(TAG, "%s: %llu bytes is no Lottie file", path, (unsigned long long)size);
        if(ok) {
            out->resize((size_t)size);
            ok = storage_file_read(file, out->data(), out->size()) == out->size();
        }
    }
    storage_file_free(file);
    tizo_record_close(RECORD_STORAGE);
    return ok;
}

/* What an animation holds of the heap, as a multiple of its document's text: the renderer's
 * model of it (about twice the text, whatever the document) and the text kept to build it again
 * with other slot values. On the board the renderer allocates from the firmware heap; on the
 * host it allocates from the C++ runtime's, so a guarded block of this size stands for it, and
 * the heap's figures are the board's. */
constexpr size_t kRendererShare = 3;

/* The most one animation may hold: a quarter of the heap, so a document the heap can hold plays
 * and still leaves room for the other inputs of the moment. */
size_t animation_ceiling() {
    return memmgr_get_total_heap() / 4;
}

enum class LoadOutcome : uint8_t { Ok, Invalid, TooLarge, NotNow };

/* An animation with the guarded block that stands for the heap it holds. */
struct Rendered {
    std::unique_ptr<rlottie::Animation> animation;
    void* share = nullptr;
    Rendered() = default;
    Rendered(const Rendered&) = delete;
    Rendered& operator=(const Rendered&) = delete;
    ~Rendered() {
        memmgr_guard_free(share);
    }
};

/* The renderer's animation of the document with slots resolved (and overrides merged), taken
 * within the guard: TooLarge past the ceiling, NotNow when the heap cannot spare it now. The
 * share is the resolved text's, which the renderer is given: a slot used many times makes it
 * longer than the document, up to what the ceiling could hold. */
LoadOutcome load(const std::string& document, const char* overrides, Rendered* out) {
    std::string resolved;
    switch(lottie_slots_resolve(document, overrides, &resolved, animation_ceiling() / kRendererShare)) {
    case LottieSlotsStatusOk: break;
    case LottieSlotsStatusInvalid: return LoadOutcome::Invalid;
    case LottieSlotsStatusNoMemory: return LoadOutcome::TooLarge;
    case LottieSlotsStatusNotNow: return LoadOutcome::NotNow;
    }
    MemmgrBudget budget;
    memmgr_budget_begin(&budget, animation_ceiling());
    out->share = memmgr_guard_alloc(kRendererShare * resolved.size());
    memmgr_budget_end(&budget);
    if(!out->share) return budget.too_large ? LoadOutcome::TooLarge : LoadOutcome::NotNow;
    /* The key only matters to the renderer's cache, which is off. */
    out->animation = rlottie::Animation::loadFromData(std::move(resolved), "lottie", "", false);
    return out->animation ? LoadOutcome::Ok : LoadOutcome::Invalid;
}

/* Why a document did not load; what is logged of a refusal for memory. */
void log_refusal(const char* path, size_t size, LoadOutcome outcome) {
    if(outcome == LoadOutcome::TooLarge) TIZO_LOG_E(TAG, "%s: no memory for a document of %zu bytes", path, size);
    if(outcome == LoadOutcome::NotNow)
        TIZO_LOG_W(TAG, "%s: no memory now for a document of %zu bytes, the heap is short", path, size);
}

/* Periods outside these bounds come of frame rates that are huge or all but zero. */
constexpr double kFramePeriodMinMs = 1;
constexpr double kFramePeriodMaxMs = 60000;

/* In double: a float frame rate near zero would overflow the division into nonsense. */
uint32_t frame_period_ms(float fps) {
    double period = fps > 0 ? 1000.0 / (double)fps : kFramePeriodMaxMs;
    return (uint32_t)std::clamp(period, kFramePeriodMinMs, kFramePeriodMaxMs);
}

/* A frame that took its whole period leaves the next one due at once, and the loop would never
 * wait: the service would hold the processor from every thread of its priority and below, its
 * own callers among them (a caller freeing the task would wait for ever). Behind its rate, it
 * lets the threads of its priority have their turn after each frame and leaves one tick to those
 * below every LOTTIE_SERVICE_BEHIND_MS, drawing on as fast as the renderer goes meanwhile: frames follow the time
 * anyway, and a tick lost after each would cost as much as a frame of a quick renderer. */
void keep_the_others_going(LottieServiceTask* task, uint32_t frame_start) {
    if(!tizo_event_loop_timer_is_running(task->timer) || tizo_event_loop_timer_get_remaining_time(task->timer) != 0) {
        task->behind_since = 0;
        return;
    }
    if(task->behind_since == 0) task->behind_since = frame_start ? frame_start : 1;
    if(tizo_time_since(tizo_get_tick(), task->behind_since) < LOTTIE_SERVICE_BEHIND_MS) {
        tizo_thread_yield();
        return;
    }
    tizo_delay_tick(1);
    task->behind_since = tizo_get_tick() ? tizo_get_tick() : 1;
}

void frame_update(void* context) {
    LottieServiceTask* task = static_cast<LottieServiceTask*>(context);
    if(!task->animation || !task->canvas_buf) return;
    uint32_t now = tizo_get_tick();
    uint32_t dt = now - task->last_frame_time;
    task->last_frame_time = now;
    task->current_frame += (float)dt / 1000.0f * task->fps;
    /* A long stall may pass the end several times: wrap, not one subtraction. */
    if(task->current_frame > task->max_frame)
        task->current_frame = task->max_frame > 0 ? std::fmod(task->current_frame, task->max_frame) : 0;
    size_t frame = (size_t)std::lround(task->current_frame);
    const LottieServiceTaskInfo& info = task->info;
    /* The renderer clears the surface itself before it draws. */
    rlottie::Surface surface(
        task->canvas_buf, (size_t)info.canvas_width, (size_t)info.canvas_height, info.canvas_stride);
    task->animation->renderSync(frame, surface, true);
    task->callback(task->canvas_buf, task->callback_context);
    keep_the_others_going(task, now);
}

void handle_alloc(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = static_cast<LottieServiceTask*>(tizo_calloc(1, sizeof(LottieServiceTask)));
    task->owner = service;
    task->timer = tizo_event_loop_timer_alloc(service->event_loop, frame_update, TizoEventLoopTimerTypePeriodic, task);
    task->first_frame = tizo_event_loop_timer_alloc(service->event_loop, frame_update, TizoEventLoopTimerTypeOnce, task);
    task->callback = message->request.callback;
    task->callback_context = const_cast<void*>(message->request.pointer);
    *static_cast<LottieServiceTask**>(message->result) = task;
}

void handle_free(LottieService*, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    tizo_event_loop_timer_free(task->timer);
    tizo_event_loop_timer_free(task->first_frame);
    delete task->animation;
    memmgr_guard_free(task->renderer_share);
    delete task->document;
    memmgr_guard_free(task->canvas_buf);
    tizo_free(task);
}

/* Puts a newly loaded animation in place of the task's. */
void replace_animation(LottieServiceTask* task, Rendered* rendered) {
    delete task->animation;
    memmgr_guard_free(task->renderer_share);
    task->animation = rendered->animation.release();
    task->renderer_share = rendered->share;
    rendered->share = nullptr;
}

bool set_source(LottieServiceTask* task, const char* path) {
    std::unique_ptr<std::string> document(new std::string());
    if(!read_document(path, document.get())) return false;
    Rendered rendered;
    const LoadOutcome outcome = load(*document, nullptr, &rendered);
    if(outcome != LoadOutcome::Ok) {
        if(outcome == LoadOutcome::Invalid) TIZO_LOG_E(TAG, "%s: not a Lottie document", path);
        log_refusal(path, document->size(), outcome);
        return false;
    }
    rlottie::Animation* animation = rendered.animation.get();
    size_t width = 0, height = 0;
    animation->size(width, height);
    double frames = (double)animation->totalFrame();
    /* The duration is frames over frame rate; a frame rate of 0 leaves no frame period. */
    double rate = animation->frameRate();
    if(width < 1 || height < 1 || width > LOTTIE_SERVICE_CANVAS_MAX || height > LOTTIE_SERVICE_CANVAS_MAX) {
        TIZO_LOG_E(TAG, "%s: canvas %zux%zu", path, width, height);
        return false;
    }
    double duration = rate > 0 && std::isfinite(rate) ? frames / rate : 0;
    double fps = duration > 0 ? frames / duration : 0;
    if(frames < 1 || !(fps > 0) || !std::isfinite(fps)) {
        TIZO_LOG_E(TAG, "%s: no frames or no frame rate", path);
        return false;
    }
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)width, LV_COLOR_FORMAT_ARGB8888);
    size_t size = (size_t)stride * height;
    /* The new canvas must fit beside the old one, within the heap's reserve: a refused source
     * leaves the running one as it was, its frames still coming. */
    uint32_t* canvas = static_cast<uint32_t*>(memmgr_guard_alloc(size));
    if(!canvas) {
        TIZO_LOG_E(TAG, "%s: no memory for a canvas of %zu bytes", path, size);
        return false;
    }
    memmgr_guard_free(task->canvas_buf);
    task->canvas_buf = canvas;
    task->info = {(int32_t)width, (int32_t)height, size, stride};
    task->max_frame = (float)(frames - 1);
    task->fps = (float)fps;
    task->current_frame = 0;
    replace_animation(task, &rendered);
    delete task->document;
    task->document = document.release();
    /* A running task goes on at the new document's rate. */
    if(tizo_event_loop_timer_is_running(task->timer)) {
        if(std::ceil(task->max_frame) > 0)
            tizo_event_loop_timer_start(task->timer, tizo_ms_to_ticks(frame_period_ms(task->fps)));
        else
            tizo_event_loop_timer_stop(task->timer);
    }
    return true;
}

void handle_set_source(LottieService*, LottieServiceMessage* message) {
    *static_cast<bool*>(message->result) =
        set_source(message->request.task, static_cast<const char*>(message->request.pointer));
}

void handle_override_slot(LottieService*, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    bool ok = false;
    /* Back to the document's own slot values first, whatever comes of the new ones. A heap too
     * full for the document now leaves the animation as it was. */
    LoadOutcome outcome = LoadOutcome::Invalid;
    if(task->document) {
        Rendered plain;
        outcome = load(*task->document, nullptr, &plain);
        if(outcome == LoadOutcome::Ok) {
            replace_animation(task, &plain);
            Rendered overridden;
            outcome = load(*task->document, static_cast<const char*>(message->request.pointer), &overridden);
            if(outcome == LoadOutcome::Ok) {
                replace_animation(task, &overridden);
                ok = true;
            }
        }
    }
    if(outcome == LoadOutcome::TooLarge || outcome == LoadOutcome::NotNow)
        log_refusal("slot override", task->document->size(), outcome);
    *static_cast<bool*>(message->result) = ok;
}

void handle_get_info(LottieService*, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    bool ok = task->canvas_buf != nullptr;
    if(ok) *static_cast<LottieServiceTaskInfo*>(const_cast<void*>(message->request.pointer)) = task->info;
    *static_cast<bool*>(message->result) = ok;
}

void handle_start(LottieService*, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    bool ok = task->canvas_buf != nullptr;
    if(ok) {
        task->last_frame_time = tizo_get_tick();
        if(std::ceil(task->max_frame) > 0)
            tizo_event_loop_timer_start(task->timer, tizo_ms_to_ticks(frame_period_ms(task->fps)));
        tizo_event_loop_timer_start(task->first_frame, 0);
    }
    *static_cast<bool*>(message->result) = ok;
}

typedef void (*Handler)(LottieService* service, LottieServiceMessage* message);

const Handler kHandlers[] = {
    handle_alloc, handle_free, handle_set_source, handle_override_slot, handle_get_info, handle_start,
};

void dispatch(void* object, void* context) {
    LottieService* service = static_cast<LottieService*>(context);
    LottieServiceMessage message;
    tizo_check(tizo_message_queue_get(service->message_queue, &message, 0) == TizoStatusOk);
    tizo_check(message.type < COUNT_OF(kHandlers));
    kHandlers[message.type](service, &message);
    api_lock_unlock(message.lock);
}

} // namespace

extern "C" int32_t lottie_srv(void* context) {
    LottieService* service = static_cast<LottieService*>(tizo_calloc(1, sizeof(LottieService)));
    service->event_loop = tizo_event_loop_alloc();
    service->message_queue = tizo_message_queue_alloc(1, sizeof(LottieServiceMessage));
    tizo_event_loop_subscribe_message_queue(
        service->event_loop, service->message_queue, TizoEventLoopEventIn, dispatch, service);
    tizo_record_create(RECORD_LOTTIE, service);
    tizo_event_loop_run(service->event_loop);
    return 0;
}
