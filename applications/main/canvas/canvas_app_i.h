/* The canvas application's instance and request types, shared by its thread (canvas_app.cpp)
 * and the calls that queue requests to it (canvas_api.cpp). */
#pragma once

#include <anim_player.h>
#include <display_mirror.h>
#include <image.h>
#include <label.h>
#include <loader.h>

#include "canvas_app.h"

#ifdef __cplusplus

#include <string>
#include <string_view>
#include <unordered_map>

template <typename T>
struct CanvasAllocator {
    using value_type = T;
    CanvasAllocator() = default;
    template <typename U>
    CanvasAllocator(const CanvasAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(tizo_malloc(n * sizeof(T))); }
    void deallocate(T* p, size_t) { tizo_free(p); }
    template <typename U>
    bool operator==(const CanvasAllocator<U>&) const { return true; }
};

using CanvasKey = std::basic_string<char, std::char_traits<char>, CanvasAllocator<char>>;

struct CanvasKeyHash {
    size_t operator()(const CanvasKey& key) const noexcept {
        return std::hash<std::string_view>()(std::string_view(key.data(), key.size()));
    }
};

typedef enum {
    CanvasAppEventUpdate = 0,
    CanvasAppEventClear = 1,
} CanvasAppEventType;

typedef struct {
    CanvasAppEventType type;
    TizoApiLock lock;
    bool* result;
    CanvasShowStatus* status; /* Update only */
    char* app_id; /* owned copy, or none */
    size_t* priority;
    CanvasElementsArray elements; /* owned; Update only */
} CanvasAppQueueEvent;

#define CANVAS_APP_QUEUE_SIZE 8

struct CanvasWidget;

typedef struct {
    CanvasApp* canvas;
    char* id; /* own copy */
    /* A lifetime longer than one loop timer interval runs in several intervals: what is left
     * after the running one. */
    uint64_t remaining_ms;
} CanvasTimeoutContext;

typedef struct CanvasWidget {
    TizoEventLoopTimer* timeout_timer; /* one-shot, or none */
    CanvasTimeoutContext* timeout_context; /* or none */
    CanvasElementType type;
    GuiDisplayId display;
    size_t heap; /* what it counts for of the canvas's share of the heap */
    union {
        Image* image;
        AnimPlayer* anim_player;
        Label* label;
        Countdown* countdown;
    };
} CanvasWidget;

using CanvasWidgets = std::unordered_map<CanvasKey, CanvasWidget, CanvasKeyHash, std::equal_to<CanvasKey>,
    CanvasAllocator<std::pair<const CanvasKey, CanvasWidget>>>;

struct CanvasApp {
    TizoEventLoop* event_loop;
    TizoMessageQueue* event_queue; /* CanvasAppQueueEvent */
    Gui* gui;
    CanvasWidgets* widgets;
    DisplayMirror* display_mirror;
    Loader* loader;
    char* app_id; /* the owner, or none */
};

/* The longest single interval of a lifetime timer. */
#define CANVAS_TIMER_MAX_INTERVAL_MS 0x7FFFFFFFU

/* Effective lifetime of an element at now_s (UTC seconds): seconds, 0 when its removal time has
 * passed, -1 when unlimited. */
int64_t canvas_element_lifetime(const CanvasElement* element, int64_t now_s);
/* Lifetime seconds as milliseconds, without overflow (saturating). */
uint64_t canvas_lifetime_to_ms(int64_t lifetime_s);
/* The pixels per minute that a label takes for a rate in characters per minute, given the
 * width of its text in pixels and the number of characters; at least 1. */
uint32_t canvas_scroll_rate_px_per_minute(uint32_t rate_cpm, int32_t text_width_px, size_t characters);
/* The vertical nudge of a text element's font at an alignment; a font outside the four is a
 * crash. */
int32_t canvas_font_nudge(const char* font_path, Align align);

#endif
