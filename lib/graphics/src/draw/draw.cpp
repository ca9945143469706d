/*
 * Records draw calls as tasks on a layer and renders them in software when the layer is
 * dispatched. The draw functions drop what is invisible and queue the rest with copies of the
 * descriptor and the current clip. Dispatch hands the layer to one render thread and waits for it,
 * or renders on the calling thread when there is no render thread or it is already busy with a
 * job. Rendering runs the tasks in order and frees them; a child layer is a task of its parent,
 * rendered into its own buffer and then blended into the parent.
 */
#include "draw_i.h"

#include <cstring>

// The render thread and its handshake. Dispatch writes job and signals work; the thread renders,
// clears job and signals done. No lock guards the fields, so they may only be touched in that
// order.
struct LvRenderThread {
    lv_thread_t thread = {};
    lv_thread_sync_t work = {};
    lv_thread_sync_t done = {};
    lv_layer_t* job = nullptr;
    bool exit = false;
    /* Set while a job renders: a dispatch then comes from the render thread itself (its caller
     * is blocked), which renders inline. A flag instead of thread-local storage, which the
     * board's runtime does not keep per thread. */
    bool busy = false;
};

namespace {

// Returns a zeroed task that is already linked into the layer; the caller fills in the part that
// belongs to its kind before the layer is dispatched.
lv_draw_task_t* new_task(lv_layer_t* layer, DrawTaskKind kind, const lv_area_t* area)
{
    lv_draw_task_t* t = static_cast<lv_draw_task_t*>(lv_malloc_zeroed(sizeof(lv_draw_task_t)));
    t->kind = kind;
    t->area = *area;
    // Copied because the layer's clip may change between this call and rendering.
    t->clip = layer->_clip_area;
    /* Append: tasks render in the order they were queued. */
    lv_draw_task_t** tail = &layer->draw_task_head;
    while(*tail) tail = &(*tail)->next;
    *tail = t;
    return t;
}

void free_layer(lv_layer_t* layer);

void free_task(lv_draw_task_t* t)
{
    // A task owns its text copy and, for the Layer kind, the whole child layer.
    lv_free(t->text);
    if(t->kind == DrawTaskKind::Layer && t->child) free_layer(t->child);
    lv_free(t);
}

// Also frees tasks that were never rendered, nested layers included. The layer itself is released,
// so it must come from lv_draw_layer_create and not from the stack.
void free_layer(lv_layer_t* layer)
{
    lv_draw_task_t* t = layer->draw_task_head;
    while(t) {
        lv_draw_task_t* n = t->next;
        free_task(t);
        t = n;
    }
    layer->draw_task_head = nullptr;
    if(layer->draw_buf) lv_draw_buf_destroy(layer->draw_buf);
    lv_free(layer);
}

void execute(lv_layer_t* layer);

void execute_task(SwTarget& target, lv_draw_task_t* t)
{
    switch(t->kind) {
        case DrawTaskKind::Fill: sw_fill(target, *t); break;
        case DrawTaskKind::Border: sw_border(target, *t); break;
        case DrawTaskKind::Image: sw_image(target, *t); break;
        case DrawTaskKind::Label: sw_label(target, *t); break;
        case DrawTaskKind::MaskRect: sw_mask_rect(target, *t); break;
        case DrawTaskKind::Layer:
            if(t->child) {
                // The child has to be complete before its pixels can be blended into the target.
                execute(t->child);
                sw_layer(target, *t);
            }
            break;
    }
}

void execute(lv_layer_t* layer)
{
    // A layer without tasks gets no buffer. A new buffer starts zeroed, so pixels no task touches
    // stay zero.
    if(layer->draw_buf == nullptr && layer->draw_task_head) {
        /* Child layers get their buffer only when they are rendered. */
        int32_t w = lv_area_get_width(&layer->buf_area);
        int32_t h = lv_area_get_height(&layer->buf_area);
        layer->draw_buf = lv_draw_buf_create((uint32_t)w, (uint32_t)h, layer->color_format, 0);
    }
    SwTarget target = sw_target_of(layer);
    lv_draw_task_t* t = layer->draw_task_head;
    // The list is detached first: each task is freed once in the loop below, and a later
    // free_layer finds nothing left.
    layer->draw_task_head = nullptr;
    while(t) {
        lv_draw_task_t* n = t->next;
        // Without pixel memory the tasks are not drawn, but they are still freed.
        if(target.data) execute_task(target, t);
        free_task(t);
        t = n;
    }
}

void render_thread_main(void* arg)
{
    LvRenderThread* r = static_cast<LvRenderThread*>(arg);
    for(;;) {
        lv_thread_sync_wait(&r->work);
        // Checked right after waking, because shutdown uses the same signal as a new job.
        if(r->exit) break;
        r->busy = true;
        if(r->job) execute(r->job);
        // Both fields are reset before done is signalled; after that the dispatcher may already be
        // storing the next job.
        r->job = nullptr;
        r->busy = false;
        lv_thread_sync_signal(&r->done);
    }
    // Tells lv_render_deinit that the loop has ended.
    lv_thread_sync_signal(&r->done);
}

} // namespace

void lv_render_init()
{
    LvGlobal& g = lv_global();
    LvRenderThread* r = lv_new<LvRenderThread>();
    // On any failure g.render stays null, which makes lv_draw_layer_dispatch render inline.
    if(lv_thread_sync_init(&r->work) != LV_RESULT_OK || lv_thread_sync_init(&r->done) != LV_RESULT_OK ||
       lv_thread_init(&r->thread, "swdraw", LV_THREAD_PRIO_HIGH, render_thread_main, 4096, r) != LV_RESULT_OK) {
        LV_LOG_WARN("lv_init: no render thread; drawing on the calling thread");
        lv_delete_obj(r);
        return;
    }
    g.render = r;
}

void lv_render_deinit()
{
    LvGlobal& g = lv_global();
    LvRenderThread* r = g.render;
    if(r == nullptr) return;
    // Has to be set before the signal, or the thread would wake, find no job and wait again.
    r->exit = true;
    lv_thread_sync_signal(&r->work);
    lv_thread_sync_wait(&r->done);
    lv_thread_delete(&r->thread);
    lv_thread_sync_delete(&r->work);
    lv_thread_sync_delete(&r->done);
    lv_delete_obj(r);
    g.render = nullptr;
}

// The layer has no buffer yet and is not part of the parent's task list; lv_draw_layer queues it
// once its content has been drawn.
lv_layer_t* lv_draw_layer_create(lv_layer_t* parent, lv_color_format_t cf, const lv_area_t* area)
{
    lv_layer_t* l = static_cast<lv_layer_t*>(lv_malloc_zeroed(sizeof(lv_layer_t)));
    l->parent = parent;
    l->color_format = cf;
    l->buf_area = *area;
    l->_clip_area = *area;
    return l;
}

// Takes over the child layer: it is freed here when it is empty or outside the clip, otherwise
// together with its task. The caller must not use it afterwards.
void lv_draw_layer(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords)
{
    // For this call the descriptor's src carries the layer, not an image.
    lv_layer_t* child = static_cast<lv_layer_t*>(const_cast<void*>(dsc->src));
    lv_area_t clipped;
    if(!lv_area_intersect(&clipped, coords, &layer->_clip_area) || child->draw_task_head == nullptr) {
        free_layer(child);
        return;
    }
    lv_draw_task_t* t = new_task(layer, DrawTaskKind::Layer, coords);
    t->image = *dsc;
    t->child = child;
}

void lv_draw_mask_rect(lv_layer_t* layer, const lv_area_t* area, int32_t radius)
{
    lv_draw_task_t* t = new_task(layer, DrawTaskKind::MaskRect, area);
    // Replaces the current clip with the layer's full area, so the mask task is not limited to
    // what was being drawn.
    t->clip = layer->buf_area;
    t->radius = radius;
}

void lv_draw_layer_dispatch(lv_layer_t* layer)
{
    if(layer->draw_task_head == nullptr) return;
    LvGlobal& g = lv_global();
    // A busy thread means the call comes from the render thread itself, which would wait forever
    // for its own done signal.
    if(g.render == nullptr || g.render->busy) {
        execute(layer);
        return;
    }
    g.render->job = layer;
    lv_thread_sync_signal(&g.render->work);
    // Blocks until the job is finished, which lets callers keep the layer on their stack, as
    // render_area does.
    lv_thread_sync_wait(&g.render->done);
}

extern "C" {

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc)
{
    lv_memzero(dsc, sizeof(*dsc));
    dsc->bg_opa = LV_OPA_COVER;
    dsc->bg_color = lv_color_white();
    dsc->border_opa = LV_OPA_COVER;
    dsc->border_side = LV_BORDER_SIDE_FULL;
}

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc)
{
    lv_memzero(dsc, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->color = lv_color_black();
    dsc->font = LV_FONT_DEFAULT;
}

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc)
{
    lv_memzero(dsc, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    // Zeroing alone would leave a scale of 0, so unscaled has to be set explicitly.
    dsc->scale_x = LV_SCALE_NONE;
    dsc->scale_y = LV_SCALE_NONE;
    dsc->antialias = true;
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords)
{
    LV_ASSERT(layer != nullptr && dsc != nullptr && coords != nullptr);
    lv_area_t clipped;
    if(!lv_area_intersect(&clipped, coords, &layer->_clip_area)) return;
    bool has_bg = dsc->bg_opa > LV_OPA_MIN;
    if(dsc->bg_grad.dir != LV_GRAD_DIR_NONE) {
        bool any = false;
        // With a gradient the background is worth drawing only if at least one stop is visible.
        for(int i = 0; i < dsc->bg_grad.stops_count; i++) any = any || dsc->bg_grad.stops[i].opa > LV_OPA_MIN;
        has_bg = has_bg && any;
    }
    // The fill is queued before the border, so the border ends up on top.
    if(has_bg) new_task(layer, DrawTaskKind::Fill, coords)->rect = *dsc;
    if(dsc->border_width > 0 && dsc->border_opa > LV_OPA_MIN && dsc->border_side != LV_BORDER_SIDE_NONE)
        new_task(layer, DrawTaskKind::Border, coords)->rect = *dsc;
}

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords)
{
    LV_ASSERT(layer != nullptr && dsc != nullptr && coords != nullptr);
    if(dsc->text == nullptr || dsc->text[0] == '\0' || dsc->opa <= LV_OPA_MIN || dsc->font == nullptr) return;
    lv_area_t clipped;
    if(!lv_area_intersect(&clipped, coords, &layer->_clip_area)) return;
    lv_draw_task_t* t = new_task(layer, DrawTaskKind::Label, coords);
    t->label = *dsc;
    // The task keeps its own copy, so the caller may change or free the string before rendering;
    // free_task releases it.
    t->text = lv_strdup(dsc->text);
    t->label.text = t->text;
}

void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords)
{
    LV_ASSERT(layer != nullptr && dsc != nullptr && coords != nullptr);
    if(dsc->src == nullptr || dsc->opa <= LV_OPA_MIN) return;
    lv_area_t clipped;
    if(!lv_area_intersect(&clipped, coords, &layer->_clip_area)) return;
    lv_draw_task_t* t = new_task(layer, DrawTaskKind::Image, coords);
    t->image = *dsc;
    // Sources other than paths keep the caller's pointer, which must stay valid until the layer
    // has been dispatched.
    if(lv_image_src_get_type(dsc->src) == LV_IMAGE_SRC_FILE) {
        /* Paths are copied: the task may outlive the caller's string. */
        t->text = lv_strdup(static_cast<const char*>(dsc->src));
        t->image.src = t->text;
    }
}

} // extern "C"
