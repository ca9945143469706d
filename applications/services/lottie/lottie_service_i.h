/* The service instance, the task and the request message. The renderer (rlottie) is named here
 * only as a forward declaration: callers of lottie_service.h never see it. */
#pragma once

#include "lottie_service.h"

#include <tizo.h>

#include <string>

namespace rlottie {
class Animation;
}

struct LottieService {
    TizoEventLoop* event_loop;
    TizoMessageQueue* message_queue; /* one LottieServiceMessage */
};

struct LottieServiceTask {
    LottieService* owner;
    TizoEventLoopTimer* timer; /* periodic frame update */
    TizoEventLoopTimer* first_frame; /* the update right after start */
    uint32_t* canvas_buf; /* ARGB8888, premultiplied */
    rlottie::Animation* animation; /* the document as rendered: slots resolved, overrides merged */
    void* renderer_share; /* the heap the animation holds, by the guard (see lottie_srv.cpp) */
    std::string* document; /* the file's text, to rebuild the animation with other slot values */
    LottieServiceTaskCallback callback;
    void* callback_context;
    LottieServiceTaskInfo info;
    float fps;
    float max_frame;
    float current_frame;
    uint32_t last_frame_time; /* ms */
    /* Frames have been drawn one after the other, each due once the last was done, since this
     * tick; 0 while the frames keep to their rate. */
    uint32_t behind_since;
};

/* The handler table is indexed by these. */
typedef enum : uint8_t {
    LottieServiceRequestTypeAlloc = 0,
    LottieServiceRequestTypeFree = 1,
    LottieServiceRequestTypeSetSource = 2,
    LottieServiceRequestTypeOverrideSlot = 3,
    LottieServiceRequestTypeGetInfo = 4,
    LottieServiceRequestTypeStart = 5,
} LottieServiceRequestType;

typedef struct {
    LottieServiceTask* task;
    const void* pointer; /* path, slot text, info or context, by type */
    LottieServiceTaskCallback callback; /* Alloc only */
} LottieServiceRequest;

typedef struct {
    LottieServiceRequestType type;
    LottieServiceRequest request;
    void* result; /* LottieServiceTask** for Alloc, bool* for the others that answer */
    TizoApiLock lock;
} LottieServiceMessage;

/* Files larger than this are not taken as Lottie documents. */
#define LOTTIE_SERVICE_FILE_MAX (512u * 1024u)
/* Canvas sides are 1 to this many pixels. */
#define LOTTIE_SERVICE_CANVAS_MAX 1024
