/* The draw body's JSON, read with the network library's getters, into canvas element records. */
#include "api_display_draw.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Text = std::string;

/* A string member as a copy on the runtime heap, or null when absent or not a string. */
char* get_str(struct mg_str json, const char* path) {
    // The library allocates this string itself, so it goes back through mg_free; the copy is what
    // tizo_free may release later.
    char* value = mg_json_get_str(json, path);
    if(!value) return nullptr;
    char* copy = tizo_strdup(value);
    mg_free(value);
    return copy;
}

// Frees its string on each early return of the parsers. Copying is deleted because two holders
// would free the same string twice; release() hands the string over and leaves null, so the
// destructor then does nothing.
struct OwnedStr {
    explicit OwnedStr(char* text) : text(text) {}
    ~OwnedStr() {
        if(text) tizo_free(text);
    }
    OwnedStr(const OwnedStr&) = delete;
    OwnedStr& operator=(const OwnedStr&) = delete;
    char* release() {
        char* t = text;
        text = nullptr;
        return t;
    }
    char* text;
};

/* A number truncated towards zero and kept within [low, high]. */
int64_t truncate_clamped(double value, int64_t low, int64_t high) {
    // The bounds are compared while the value is still a double, since converting one that does
    // not fit an integer is undefined. With the int16_t range, -3.7 gives -3 and 40000 gives
    // 32767.
    double t = std::trunc(value);
    if(t <= static_cast<double>(low)) return low;
    if(t >= static_cast<double>(high)) return high;
    return static_cast<int64_t>(t);
}

/* A signed decimal integer up to the first other character; no digits give 0. */
int64_t decimal_prefix(const char* text) {
    // Digits beyond the 64-bit range stop at its nearest end, as strtoll does.
    return static_cast<int64_t>(strtoll(text, nullptr, 10));
}

int hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "#RRGGBBAA": one leading character, then eight hexadecimal digits. */
bool parse_color(const char* text, Color* color) {
    // The exact length is what keeps the indexes below, up to 8, inside the string. "#FF800040"
    // gives r 255, g 128, b 0 and a 64.
    if(strlen(text) != 9) return false;
    uint8_t bytes[4];
    for(int i = 0; i < 4; i++) {
        int high = hex_digit(text[1 + 2 * i]);
        int low = hex_digit(text[2 + 2 * i]);
        if(high < 0 || low < 0) return false;
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    // Written only once all eight digits have proved good, so a refused text leaves the colour as
    // it was.
    color->r = bytes[0];
    color->g = bytes[1];
    color->b = bytes[2];
    color->a = bytes[3];
    return true;
}

/* An optional colour: absent keeps opaque white. */
bool get_color(struct mg_str json, Color* color) {
    *color = Color{0xFF, 0xFF, 0xFF, 0xFF};
    // A "color" that is not a string also reads as null here and so counts as absent.
    OwnedStr text(get_str(json, "$.color"));
    return !text.text || parse_color(text.text, color);
}

template <typename T>
struct Name {
    const char* text;
    T value;
};

// Exact, case-sensitive match over a whole table. Without a match the value is not touched, so a
// default set beforehand stands.
template <typename T, size_t N>
bool lookup(const Name<T> (&names)[N], const char* text, T* value) {
    for(const auto& name : names) {
        if(strcmp(name.text, text) == 0) {
            *value = name.value;
            return true;
        }
    }
    return false;
}

const Name<Align> kAligns[] = {
    {"top_left", AlignTopLeft},
    {"top_mid", AlignTopMid},
    {"top_right", AlignTopRight},
    {"bottom_left", AlignBottomLeft},
    {"bottom_mid", AlignBottomMid},
    {"bottom_right", AlignBottomRight},
    {"mid_left", AlignLeftMid},
    {"mid_right", AlignRightMid},
    {"center", AlignCenter},
};

const Name<GuiDisplayId> kDisplays[] = {
    {"front", GuiDisplayIdFront},
    {"back", GuiDisplayIdBack},
};

const Name<CanvasElementType> kTypes[] = {
    {"text", CanvasElementTypeText},
    {"image", CanvasElementTypeImage},
    {"animation", CanvasElementTypeAnimPlayer},
    {"countdown", CanvasElementTypeCountdown},
};

// The values are constant strings; parse_text stores a copy, because the element owns its font
// path.
const Name<const char*> kFonts[] = {
    {"small", CANVAS_FONT_SMALL},
    {"medium", CANVAS_FONT_MEDIUM},
    {"medium_condensed", CANVAS_FONT_MEDIUM_CONDENSED},
    {"big", CANVAS_FONT_BIG},
};

/* One whole path component that names no directory above or beside it. */
bool is_plain_component(const char* text, size_t length) {
    // An empty component is refused here, but canonical_relative skips empty ones before asking.
    // Bytes below 0x20 are refused too; UTF-8 bytes above 0x7F pass thanks to the unsigned cast.
    if(length == 0) return false;
    if((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.')) return false;
    for(size_t i = 0; i < length; i++) {
        if(text[i] == '/' || text[i] == '\\' || static_cast<unsigned char>(text[i]) < 0x20) return false;
    }
    return true;
}

/* A path below one folder: empty and "." components dropped, ".." or a back-slash refused, so
 * the result never leaves the folder. */
bool canonical_relative(const char* path, Text* out) {
    out->clear();
    const char* p = path;
    // Takes one component per turn: "/a//./b" becomes "a/b", while "a/../b" is refused outright
    // rather than resolved.
    while(*p) {
        const char* end = strchr(p, '/');
        size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        bool dot = length == 1 && p[0] == '.';
        if(length > 0 && !dot) {
            if(!is_plain_component(p, length)) return false;
            if(!out->empty()) out->push_back('/');
            out->append(p, length);
        }
        p += length;
        if(*p == '/') p++;
    }
    // A path such as "./" leaves no component, so it names no file and is refused.
    return !out->empty();
}

/* "path" (the application's own upload) or "stock_path" (a built-in file, by its last
 * component), exactly one of them, into out; null, or what is wrong. */
const char* file_path(struct mg_str json, const char* application_name, const char* stock_dir, TizoString** out) {
    OwnedStr path(get_str(json, "$.path"));
    OwnedStr stock(get_str(json, "$.stock_path"));
    // True when both are given or neither is. A member that is not a string counts as not given.
    if((path.text != nullptr) == (stock.text != nullptr)) {
        return "exactly one of \"path\" (a file the application uploaded) and \"stock_path\" (a built-in file, "
               "folder/name) is required";
    }
    if(path.text) {
        Text relative;
        // The application name becomes a folder of the path, so it has to be a single plain
        // component as well; a name like ".." would otherwise lead out of the uploads folder. It
        // is checked only here, since a stock path does not use it.
        if(!is_plain_component(application_name, strlen(application_name)) || !canonical_relative(path.text, &relative)) {
            return "\"path\" must name a file inside the application's uploads";
        }
        *out = tizo_string_alloc_printf("%s/%s/%s", API_DISPLAY_USER_ASSETS_DIR, application_name, relative.c_str());
        return nullptr;
    }
    // Only what follows the last slash is used: "icons/sun.png" gives stock_dir followed by
    // "/sun.png". The folder part must be there but does not affect the result, and a trailing
    // slash leaves an empty name, which is refused.
    const char* slash = strrchr(stock.text, '/');
    if(!slash || !is_plain_component(slash + 1, strlen(slash + 1))) return "\"stock_path\" must be folder/name";
    *out = tizo_string_alloc_printf("%s/%s", stock_dir, slash + 1);
    return nullptr;
}

/* What is wrong with an element, for the client: its key and the rule. */
constexpr const char* kBadColor = "\"color\" must be \"#RRGGBBAA\" (eight hexadecimal digits, alpha last)";

// Checks everything before handing any string to the element, so on a refusal the text is still
// freed by its OwnedStr.
const char* parse_text(struct mg_str json, CanvasElement* element) {
    OwnedStr text(get_str(json, "$.text"));
    OwnedStr font(get_str(json, "$.font"));
    const char* font_path = nullptr;
    if(!text.text) return "\"text\" (a string) is required";
    if(!font.text || !lookup(kFonts, font.text, &font_path)) {
        return "\"font\" is required: small, medium, medium_condensed or big";
    }
    if(!get_color(json, &element->text.color)) return kBadColor;
    double number = 0;
    if(mg_json_get_num(json, "$.width", &number)) {
        // Written as a negated comparison, so a value that compares false with everything is
        // refused as well.
        if(!(number >= DBL_EPSILON)) return "\"width\" must be above 0";
        element->text.width = static_cast<uint32_t>(truncate_clamped(number, 0, UINT32_MAX));
    }
    if(mg_json_get_num(json, "$.scroll_rate", &number)) {
        // The small tolerance lets a rounding error just below zero through; the clamp then makes
        // it 0.
        if(!(number >= -DBL_EPSILON)) return "\"scroll_rate\" must not be negative";
        element->text.scroll_rate_cpm = static_cast<uint32_t>(truncate_clamped(number, 0, UINT32_MAX));
    }
    // From here the element owns both strings, and clearing the elements array is what frees them.
    element->text.text_str = text.release();
    element->text.font_path = tizo_strdup(font_path);
    return nullptr;
}

const char* parse_image(struct mg_str json, const char* application_name, CanvasElement* element) {
    return file_path(json, application_name, API_DISPLAY_STOCK_IMAGES_DIR, &element->image.file_path);
}

// The file path is set first and the section next, both owned by the element. A missing "section"
// plays "default", and both flags are off unless given as true.
const char* parse_animation(struct mg_str json, const char* application_name, CanvasElement* element) {
    if(const char* why = file_path(json, application_name, API_DISPLAY_STOCK_ANIMATIONS_DIR, &element->anim.file_path)) {
        return why;
    }
    OwnedStr section(get_str(json, "$.section"));
    element->anim.section = tizo_string_alloc_set_str(section.text ? section.text : "default");
    element->anim.flags = AnimFilePlayFlagNone;
    bool flag = false;
    if(mg_json_get_bool(json, "$.loop", &flag) && flag) {
        element->anim.flags = static_cast<AnimFilePlayFlag>(element->anim.flags | AnimFilePlayFlagLoop);
    }
    // The getter's result is tested before the flag, so a true left over from "loop" does not
    // count when this key is absent.
    if(mg_json_get_bool(json, "$.await_previous_end", &flag) && flag) {
        element->anim.flags = static_cast<AnimFilePlayFlag>(element->anim.flags | AnimFilePlayFlagFinishCurrent);
    }
    return nullptr;
}

const char* parse_countdown(struct mg_str json, CanvasElement* element) {
    if(!get_color(json, &element->countdown.color)) return kBadColor;
    OwnedStr timestamp(get_str(json, "$.timestamp"));
    OwnedStr direction(get_str(json, "$.direction"));
    OwnedStr hours(get_str(json, "$.show_hours"));
    if(!timestamp.text) return "\"timestamp\" (epoch seconds as a string) is required";
    if(!direction.text) return "\"direction\" (time_left or time_since) is required";
    if(!hours.text) return "\"show_hours\" (always or when_non_zero) is required";
    // The timestamp is read leniently: "1700000000abc" gives 1700000000, and text without digits
    // gives 0.
    element->countdown.timestamp = decimal_prefix(timestamp.text);
    // Only the exact "time_since" counts up from the timestamp; any other string is taken as time
    // left. The hours below work alike, falling back to always shown.
    element->countdown.direction = strcmp(direction.text, "time_since") == 0 ? CountdownDirectionTimeSince
                                                                              : CountdownDirectionTimeLeft;
    element->countdown.hours = strcmp(hours.text, "when_non_zero") == 0 ? CountdownShowHourWhenNonZero
                                                                        : CountdownShowHourAlways;
    return nullptr;
}

/* One element object: null, or what is wrong with it (what was set is left for the caller to
 * clear). */
const char* parse_element(struct mg_str json, const char* application_name, CanvasElement* element) {
    // Expects a fresh record from the array: timeout, display_until, x and y are written only when
    // the JSON has them, and the caller reads the id even after a refusal for the type, before it
    // is set here.
    OwnedStr type(get_str(json, "$.type"));
    CanvasElementType element_type;
    if(!type.text || !lookup(kTypes, type.text, &element_type)) {
        return "\"type\" is required: text, image, animation or countdown";
    }
    /* The record's owned members depend on the type: set it first so clearing frees them. */
    element->type = element_type;
    // Stored in the element at once, so that the caller can name the element in its message if a
    // later check fails.
    element->id = get_str(json, "$.id");
    if(!element->id) return "\"id\" (a string) is required";

    double number = 0;
    if(mg_json_get_num(json, "$.timeout", &number)) {
        // A negative timeout clamps to 0 and a fraction such as 0.5 truncates to 0; the check
        // below treats both as no timeout.
        element->timeout = static_cast<uint32_t>(truncate_clamped(number, 0, UINT32_MAX));
    }
    OwnedStr until(get_str(json, "$.display_until"));
    if(until.text) element->display_until = decimal_prefix(until.text);
    // A display_until of 0 or less means no end, matching api_display_element_is_visible, so it
    // does not clash with a timeout.
    if(element->timeout != 0 && element->display_until > 0) return "only one of \"timeout\" and \"display_until\" may be given";

    // Coordinates beyond 16 bits are held at the nearest end instead of wrapping round to the
    // other side.
    if(mg_json_get_num(json, "$.x", &number)) element->x = static_cast<int16_t>(truncate_clamped(number, INT16_MIN, INT16_MAX));
    if(mg_json_get_num(json, "$.y", &number)) element->y = static_cast<int16_t>(truncate_clamped(number, INT16_MIN, INT16_MAX));

    // Set before the lookup, which leaves it alone when "align" is absent; an unknown name is an
    // error, not a fall back to the default.
    element->align = AlignDefault;
    OwnedStr align(get_str(json, "$.align"));
    if(align.text && !lookup(kAligns, align.text, &element->align)) {
        return "\"align\" must be top_left, top_mid, top_right, bottom_left, bottom_mid, bottom_right, mid_left, "
               "mid_right or center";
    }
    element->display = GuiDisplayIdFront;
    OwnedStr display(get_str(json, "$.display"));
    if(display.text && !lookup(kDisplays, display.text, &element->display)) return "\"display\" must be front or back";

    switch(element_type) {
    case CanvasElementTypeText: return parse_text(json, element);
    case CanvasElementTypeImage: return parse_image(json, application_name, element);
    case CanvasElementTypeAnimPlayer: return parse_animation(json, application_name, element);
    case CanvasElementTypeCountdown: return parse_countdown(json, element);
    }
    // Reached only if kTypes gains a type that the switch above does not handle.
    return "\"type\" is required";
}

} // namespace

extern "C" {

// Fills the request from the body in a fixed order: object, name, priority, elements. Only on
// ApiDisplayDrawOk does the request own anything, and then the caller must pass it to
// api_display_draw_request_clear. Each failure releases what was made so far, leaving at most the
// detail text to read.
ApiDisplayDrawStatus api_display_draw_parse(struct mg_str body, ApiDisplayDrawRequest* request) {
    tizo_check(request);
    // Leaves detail empty, which is how the caller tells that a status has no further explanation,
    // and application_name null until the parse succeeds.
    memset(request, 0, sizeof(*request));
    int whole = 0;
    const int start = mg_json_get(body, "$", &whole);
    if(start < 0 || body.buf[start] != '{') {
        snprintf(request->detail, sizeof(request->detail), "the body must be a JSON object");
        return ApiDisplayDrawNotJson;
    }
    OwnedStr name(get_str(body, "$.application_name"));
    if(!name.text) return ApiDisplayDrawMissingApplicationName;

    // Stands when "priority" is absent or not a number.
    request->priority = API_DISPLAY_DEFAULT_PRIORITY;
    double priority = 0;
    if(mg_json_get_num(body, "$.priority", &priority)) {
        // Truncated before the range check: 0.9 becomes 0 and is too low, while 100.9 becomes 100
        // and is accepted.
        int64_t truncated = truncate_clamped(priority, INT32_MIN, INT32_MAX);
        if(truncated < 1) return ApiDisplayDrawPriorityTooLow;
        if(truncated > 100) return ApiDisplayDrawPriorityTooHigh;
        request->priority = static_cast<size_t>(truncated);
    }

    int length = 0;
    int offset = mg_json_get(body, "$.elements", &length);
    // An empty array "[]" has length 2 and passes; it is reported after the loop as having no
    // elements.
    if(offset < 0 || body.buf[offset] != '[' || length <= 1) return ApiDisplayDrawInvalidElementsArray;
    // A view into the body, not a copy: the offsets of mg_json_next below count from the array's
    // opening bracket.
    struct mg_str array = mg_str_n(body.buf + offset, static_cast<size_t>(length));

    // Initialised only now, so the returns above have no array to clear; every failure from here
    // on must clear it.
    canvas_elements_array_init(&request->elements);
    struct mg_str key, value;
    size_t index = 0;
    // mg_json_next returns the offset to go on from, and 0 at the end. In an array the key stays
    // empty, and value is a view of one element.
    for(size_t next = mg_json_next(array, 0, &key, &value); next > 0; next = mg_json_next(array, next, &key, &value)) {
        /* Refused before its records are made: one canvas shows no more. */
        if(index == canvas_elements_limit()) {
            snprintf(request->detail, sizeof(request->detail),
                "elements[%u]: a draw has at most %u elements, as many as the canvas shows at once", (unsigned)index,
                (unsigned)canvas_elements_limit());
            canvas_elements_array_clear(&request->elements);
            return ApiDisplayDrawTooManyElements;
        }
        CanvasElement* element = canvas_elements_array_push_new(&request->elements);
        // The element is already in the array, so one that was only half filled is released along
        // with the others.
        if(const char* why = parse_element(value, name.text, element)) {
            /* By its place, and by its id when it has one. */
            if(element->id) {
                // The message copies the id, so it must be written before the array, which owns
                // the id, is cleared. The precision cuts a long id to 32 bytes, leaving room for
                // the reason.
                snprintf(request->detail, sizeof(request->detail), "elements[%u] (id %.32s): %s", (unsigned)index,
                    element->id, why);
            } else {
                snprintf(request->detail, sizeof(request->detail), "elements[%u]: %s", (unsigned)index, why);
            }
            canvas_elements_array_clear(&request->elements);
            return ApiDisplayDrawInvalidElement;
        }
        index++;
    }
    if(canvas_elements_array_size(&request->elements) == 0) {
        canvas_elements_array_clear(&request->elements);
        return ApiDisplayDrawNoElements;
    }
    // Handed over last, so that on all earlier returns the name is freed by its OwnedStr.
    request->application_name = name.release();
    return ApiDisplayDrawOk;
}

// The counterpart of a successful parse. Zeroing at the end leaves no pointer to the freed name
// behind.
void api_display_draw_request_clear(ApiDisplayDrawRequest* request) {
    tizo_check(request);
    if(request->application_name) tizo_free(request->application_name);
    canvas_elements_array_clear(&request->elements);
    memset(request, 0, sizeof(*request));
}

// The short text sent with the HTTP status; what is wrong with a particular element is in the
// request's detail instead. The switch has no default, so a compiler can warn about a status added
// without a text.
const char* api_display_draw_status_text(ApiDisplayDrawStatus status) {
    switch(status) {
    case ApiDisplayDrawOk: return "OK";
    case ApiDisplayDrawMissingApplicationName: return "Missing application_name";
    case ApiDisplayDrawPriorityTooLow: return "Priority must be >= 1";
    case ApiDisplayDrawPriorityTooHigh: return "Priority must be <= 100";
    case ApiDisplayDrawInvalidElementsArray: return "Missing or invalid elements array";
    case ApiDisplayDrawInvalidElement: return "Bad Request";
    case ApiDisplayDrawNotJson: return "Bad Request";
    case ApiDisplayDrawNoElements: return "Elements array is empty";
    case ApiDisplayDrawTooManyElements: return "Payload Too Large";
    }
    return "Bad Request";
}

// A status added later is answered as 400 unless it gets a case here.
int api_display_draw_status_code(ApiDisplayDrawStatus status) {
    switch(status) {
    case ApiDisplayDrawOk: return 200;
    case ApiDisplayDrawTooManyElements: return 413;
    default: return 400;
    }
}

// Looks at the end time only, not at the timeout. The end second itself is already past: with
// now_s 1000, a display_until of 1000 is hidden and 1001 is visible.
bool api_display_element_is_visible(const CanvasElement* element, int64_t now_s) {
    tizo_check(element);
    return element->display_until <= 0 || element->display_until > now_s;
}

} // extern "C"
