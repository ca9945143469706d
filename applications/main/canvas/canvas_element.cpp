/* The element records: deep copies, clearing, the growable array, and the arithmetic the
 * application applies to them. */
#include <cstring>
#include <limits>

#include "canvas_app_i.h"

namespace {

// A null stays null, so a record whose optional id or text was never set can still be cloned.
char* dup_or_null(const char* text) {
    return text ? tizo_strdup(text) : nullptr;
}

TizoString* string_copy_or_null(const TizoString* string) {
    return string ? tizo_string_alloc_set(string) : nullptr;
}

void free_text(char** text) {
    if(*text) tizo_free(*text);
    *text = nullptr;
}

void free_string(TizoString** string) {
    if(*string) tizo_string_free(*string);
    *string = nullptr;
}

} // namespace

extern "C" {

size_t canvas_heap_limit(void) {
    return memmgr_budget_input_limit();
}

// Integer division rounds down: with 1024 + 64 = 1088 bytes an element, a share of 100000 bytes
// gives 91 elements.
size_t canvas_elements_limit(void) {
    return canvas_heap_limit() / (CANVAS_ELEMENT_HEAP + CANVAS_ELEMENT_TEXT);
}

void canvas_element_clone(CanvasElement* destination, const CanvasElement* source) {
    tizo_check(destination && source);
    *destination = *source;
    // The assignment above also copied the source's pointers. Every owned one must be replaced by
    // a copy here, or both records would free the same memory. Whatever destination held before is
    // overwritten, not freed.
    destination->id = dup_or_null(source->id);
    switch(source->type) {
    case CanvasElementTypeImage:
        destination->image.file_path = string_copy_or_null(source->image.file_path);
        break;
    case CanvasElementTypeAnimPlayer:
        destination->anim.file_path = string_copy_or_null(source->anim.file_path);
        destination->anim.section = string_copy_or_null(source->anim.section);
        break;
    case CanvasElementTypeText:
        destination->text.text_str = dup_or_null(source->text.text_str);
        destination->text.font_path = dup_or_null(source->text.font_path);
        break;
    // No owned pointers in a countdown, so the assignment has already copied it whole.
    case CanvasElementTypeCountdown:
        break;
    default:
        tizo_crash("Unknown canvas element type");
    }
}

void canvas_element_clear(CanvasElement* element) {
    tizo_check(element);
    free_text(&element->id);
    // The type picks the union member to free, so it must still be intact here. The memset comes
    // last and leaves type 0 (image) with a null path, which makes a second clear harmless.
    switch(element->type) {
    case CanvasElementTypeImage:
        free_string(&element->image.file_path);
        break;
    case CanvasElementTypeAnimPlayer:
        free_string(&element->anim.file_path);
        free_string(&element->anim.section);
        break;
    case CanvasElementTypeText:
        free_text(&element->text.text_str);
        free_text(&element->text.font_path);
        break;
    default:
        break;
    }
    memset(element, 0, sizeof(*element));
}

void canvas_elements_array_init(CanvasElementsArray* array) {
    tizo_check(array);
    memset(array, 0, sizeof(*array));
}

void canvas_elements_array_init_set(CanvasElementsArray* destination, const CanvasElementsArray* source) {
    tizo_check(destination && source);
    canvas_elements_array_init(destination);
    // Source must be a different array: the init above would zero its size and the loop would copy
    // nothing.
    for(size_t i = 0; i < source->size; i++) {
        canvas_element_clone(canvas_elements_array_push_new(destination), &source->items[i]);
    }
}

void canvas_elements_array_clear(CanvasElementsArray* array) {
    tizo_check(array);
    for(size_t i = 0; i < array->size; i++) canvas_element_clear(&array->items[i]);
    if(array->items) tizo_free(array->items);
    canvas_elements_array_init(array);
}

CanvasElement* canvas_elements_array_push_new(CanvasElementsArray* array) {
    tizo_check(array);
    // Capacity goes 4, 8, 16 and so on. Growing may move the storage, so element pointers obtained
    // earlier must not be used after a push.
    if(array->size == array->capacity) {
        size_t capacity = array->capacity ? array->capacity * 2 : 4;
        array->items = static_cast<CanvasElement*>(tizo_realloc(array->items, capacity * sizeof(CanvasElement)));
        array->capacity = capacity;
    }
    CanvasElement* element = &array->items[array->size++];
    // Reused or freshly grown storage holds old bytes. Zeroing it lets the element be cleared even
    // if its builder stops halfway.
    memset(element, 0, sizeof(*element));
    return element;
}

size_t canvas_elements_array_size(const CanvasElementsArray* array) {
    tizo_check(array);
    return array->size;
}

CanvasElement* canvas_elements_array_get(const CanvasElementsArray* array, size_t index) {
    tizo_check(array && index < array->size);
    return &array->items[index];
}

} // extern "C"

// Seconds left to show: -1 for no limit, 0 for already over. With display_until 1000, a now of 990
// gives 10 and a now of 1000 gives 0.
int64_t canvas_element_lifetime(const CanvasElement* element, int64_t now_s) {
    tizo_check(!(element->timeout != 0 && element->display_until > 0));
    if(element->timeout != 0) return element->timeout;
    if(element->display_until > 0) {
        /* A removal time far in the past cannot overflow: both are positive here or now is. */
        if(now_s >= element->display_until) return 0;
        return element->display_until - now_s;
    }
    return -1;
}

// Both 0 (over) and -1 (no limit) become 0 here, so a caller has to tell them apart before
// converting. Huge values saturate instead of wrapping.
uint64_t canvas_lifetime_to_ms(int64_t lifetime_s) {
    if(lifetime_s <= 0) return 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() / 1000u;
    uint64_t seconds = static_cast<uint64_t>(lifetime_s);
    return seconds > kMax ? std::numeric_limits<uint64_t>::max() : seconds * 1000u;
}

uint32_t canvas_scroll_rate_px_per_minute(uint32_t rate_cpm, int32_t text_width_px, size_t characters) {
    if(rate_cpm == 0 || text_width_px <= 0 || characters == 0) return rate_cpm ? rate_cpm : 1;
    // Multiplying before dividing keeps the fraction of the average character width: 60 characters
    // a minute over 150 px and 30 characters is 300 px a minute. The 64-bit product cannot
    // overflow, and the result stays at least 1.
    uint64_t px = static_cast<uint64_t>(rate_cpm) * static_cast<uint64_t>(text_width_px) / characters;
    if(px == 0) return 1;
    return px > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(px);
}

int32_t canvas_font_nudge(const char* font_path, Align align) {
    struct Nudge {
        const char* path;
        int8_t bottom, middle, top;
    };
    static const Nudge kNudges[] = {
        {CANVAS_FONT_SMALL, 0, -1, -2},
        {CANVAS_FONT_MEDIUM, 0, -1, -2},
        {CANVAS_FONT_MEDIUM_CONDENSED, 0, -1, -2},
        {CANVAS_FONT_BIG, 2, 0, -2},
    };
    tizo_check(font_path);
    uint8_t bits = widget_align_to_bitmask(align);
    for(const Nudge& nudge : kNudges) {
        // Paths are compared by content, since the font path is usually a heap copy and not the
        // macro's literal.
        if(strcmp(nudge.path, font_path) != 0) continue;
        // Bottom is tested first, then the vertical centre; an alignment with neither bit takes
        // the top value. The big font gives 2 at the bottom, 0 in the middle and -2 at the top.
        if(bits & AlignBitmaskBottom) return nudge.bottom;
        if(bits & AlignBitmaskVerCenter) return nudge.middle;
        return nudge.top;
    }
    tizo_crash("Unknown canvas font");
}
