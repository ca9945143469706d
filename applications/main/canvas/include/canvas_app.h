/* The canvas application "Canvas" (appid "canvas", entry canvas_app): shows elements that other
 * programs push to the device (images, animations, text lines and countdowns placed on either
 * display, each with a lifetime), owned by one named application at a time. While it runs it
 * publishes the record RECORD_CANVAS; it ends by itself when nothing is left to show, on a
 * short Back, or when the loader stops it.
 *
 * Callers on other threads (the display API) reach it only through canvas_show_elements and
 * canvas_delete_elements, which queue a request and block until the application thread has
 * handled it. The element records here are plain data with deep-copy and clear helpers, so a
 * parser can build them without the application running. */
#pragma once

#include <anim_file.h>
#include <countdown.h>
#include <gui.h>
#include <tizo.h>
#include <toolbox.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CANVAS "CANVAS"

typedef enum {
    CanvasElementTypeImage = 0,
    CanvasElementTypeAnimPlayer = 1,
    CanvasElementTypeText = 2,
    CanvasElementTypeCountdown = 3,
} CanvasElementType;

/* The four fonts a text element may name. */
#define CANVAS_FONT_SMALL "/ext/shared/fonts/mivo_regular_5.font"
#define CANVAS_FONT_MEDIUM "/ext/shared/fonts/mivo_regular_7.font"
#define CANVAS_FONT_MEDIUM_CONDENSED "/ext/shared/fonts/mivo_condensed_7.font"
#define CANVAS_FONT_BIG "/ext/shared/fonts/mivo_bold_10.font"

typedef struct {
    TizoString* file_path;
} CanvasElementImage;

typedef struct {
    TizoString* file_path;
    TizoString* section;
    AnimFilePlayFlag flags;
} CanvasElementAnimPlayer;

typedef struct {
    char* text_str;
    char* font_path; /* one of the CANVAS_FONT_* paths */
    Color color;
    uint32_t width; /* pixels; 0: as wide as the text */
    uint32_t scroll_rate_cpm; /* characters per minute; 0: no scrolling */
} CanvasElementText;

typedef struct {
    int64_t timestamp; /* UTC seconds */
    Color color;
    CountdownDirection direction;
    CountdownShowHour hours;
} CanvasElementCountdown;

/* One element. Owned pointers (id, texts, strings) belong to the record: clear it with
 * canvas_element_clear. An element whose id is already shown updates that element. */
typedef struct {
    char* id;
    uint32_t timeout; /* seconds from now; 0: none */
    int64_t display_until; /* UTC seconds; 0 or negative: none. Never together with timeout. */
    int16_t x; /* the absolute display point where the element's aligned point lies */
    int16_t y;
    GuiDisplayId display;
    Align align;
    CanvasElementType type;
    union {
        CanvasElementImage image;
        CanvasElementAnimPlayer anim;
        CanvasElementText text;
        CanvasElementCountdown countdown;
    };
} CanvasElement;

/* A deep copy of source into destination (which owns nothing yet). */
void canvas_element_clone(CanvasElement* destination, const CanvasElement* source);
/* Frees what the element owns and zeroes it. */
void canvas_element_clear(CanvasElement* element);

/* A growable array of elements that owns them: zero-initialise it (or canvas_elements_array_init)
 * and release it with canvas_elements_array_clear. */
typedef struct {
    CanvasElement* items;
    size_t size;
    size_t capacity;
} CanvasElementsArray;

void canvas_elements_array_init(CanvasElementsArray* array);
/* A deep copy of source into destination (which owns nothing yet). */
void canvas_elements_array_init_set(CanvasElementsArray* destination, const CanvasElementsArray* source);
/* Clears every element and frees the storage; the array is empty and usable again. */
void canvas_elements_array_clear(CanvasElementsArray* array);
/* A new zeroed element at the end, owned by the array. */
CanvasElement* canvas_elements_array_push_new(CanvasElementsArray* array);
size_t canvas_elements_array_size(const CanvasElementsArray* array);
CanvasElement* canvas_elements_array_get(const CanvasElementsArray* array, size_t index);

typedef struct CanvasApp CanvasApp;

/* What the elements one canvas shows may hold of the heap together: a share of the heap. Each
 * element counts CANVAS_ELEMENT_HEAP bytes (its widget and record), its id and text besides, an
 * animation the buffers its file needs to play, and an image what its decoder holds to draw it. A canvas (and a draw) shows at most
 * canvas_elements_limit() elements: as many as fit with CANVAS_ELEMENT_TEXT bytes of id and text
 * each. */
#define CANVAS_ELEMENT_HEAP 1024u
#define CANVAS_ELEMENT_TEXT 64u
size_t canvas_heap_limit(void);
size_t canvas_elements_limit(void);

typedef enum {
    CanvasShowOk = 0,
    /* An element did not apply (its id shows an element of another type): the list stopped
     * there, the elements before it stay. */
    CanvasShowNotApplied,
    /* The canvas would show more than canvas_elements_limit() elements: nothing changed. */
    CanvasShowTooManyElements,
    /* Its elements would hold more than canvas_heap_limit(): nothing changed. */
    CanvasShowTooLarge,
    /* The application was ending (its last element gone, a clear, Back, the loader's stop) as the
     * request came: nothing was shown, and a new start of the application can show it. */
    CanvasShowEnded,
} CanvasShowStatus;

/* Application entry (the application table's row). */
int32_t canvas_app(void* context);

/* Shows a deep copy of elements, in order, for the application app_id at a display priority;
 * the caller keeps its own array. If another application owned the canvas, its elements go
 * first. Ok when every element was applied; a list that would take the canvas past its bounds
 * changes nothing (not even the owner). Blocks until the application thread has handled it. A
 * null canvas, app id or array is a crash. Never on the canvas thread. */
CanvasShowStatus canvas_show_elements_status(
    CanvasApp* canvas, const char* app_id, size_t priority, const CanvasElementsArray* elements);
/* canvas_show_elements_status, true for Ok. */
bool canvas_show_elements(CanvasApp* canvas, const char* app_id, size_t priority, const CanvasElementsArray* elements);

/* Removes everything, and ends the application, when app_id is NULL, when no owner is set or
 * when it names the owner; false (nothing changes) when it names another owner or the
 * application was already ending. Blocks like canvas_show_elements. */
bool canvas_delete_elements(CanvasApp* canvas, const char* app_id);

#ifdef __cplusplus
}
#endif
