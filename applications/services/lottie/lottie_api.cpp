/*
 * Turns every public function into one message for the service thread, so no task field but owner
 * is read on the caller's side. Functions that pass a pointer and expect a bool go through ask;
 * the others fill in their request themselves and use call directly.
 */
#include "lottie_service_i.h"

namespace {

// result and the request's pointers may refer to the caller's stack, because the wait below
// outlasts the handling.
void call(LottieService* service, LottieServiceRequestType type, const LottieServiceRequest& request, void* result) {
    LottieServiceMessage message = {type, request, result, api_lock_alloc_locked()};
    tizo_check(tizo_message_queue_put(service->message_queue, &message, TizoWaitForever) == TizoStatusOk);
    api_lock_wait_unlock_and_free(message.lock);
}

/* A request on an existing task; answers true or false. */
bool ask(LottieServiceTask* task, LottieServiceRequestType type, const void* pointer) {
    tizo_check(task);
    tizo_check(task->owner);
    tizo_check(pointer);
    bool result = false;
    call(task->owner, type, {task, pointer, nullptr}, &result);
    return result;
}

} // namespace

extern "C" {

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback, void* context) {
    tizo_check(service);
    tizo_check(callback);
    LottieServiceTask* task = nullptr;
    // The callback's context travels in the request's pointer field, and the answer is the new
    // task itself.
    call(service, LottieServiceRequestTypeAlloc, {nullptr, context, callback}, &task);
    return task;
}

void lottie_service_task_free(LottieServiceTask* task) {
    tizo_check(task);
    tizo_check(task->owner);
    call(task->owner, LottieServiceRequestTypeFree, {task, nullptr, nullptr}, nullptr);
}

bool lottie_service_task_set_source(LottieServiceTask* task, const char* path) {
    return ask(task, LottieServiceRequestTypeSetSource, path);
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_json) {
    return ask(task, LottieServiceRequestTypeOverrideSlot, slot_json);
}

bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info) {
    return ask(task, LottieServiceRequestTypeGetInfo, info);
}

// Has no pointer to pass, which ask would reject as null.
bool lottie_service_task_start(LottieServiceTask* task) {
    tizo_check(task);
    tizo_check(task->owner);
    bool result = false;
    call(task->owner, LottieServiceRequestTypeStart, {task, nullptr, nullptr}, &result);
    return result;
}

} // extern "C"
