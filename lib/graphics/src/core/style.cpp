/*
 * Stores style properties in a heap array of property and value pairs that is searched from the
 * front, and answers what a property defaults to, whether children inherit it and whether it
 * affects layout. Setting a property overwrites its entry or grows the array by one, so a property
 * occurs at most once and lookups can stop at the first match. A style has to be initialised
 * before its first use, because setting and resetting read its pointer. The gradient helpers only
 * fill in a descriptor supplied by the caller.
 */
#include "../lv_global_i.h"

namespace {

// Element of the array behind style->props, which holds prop_cnt of these in the order they were
// first set.
struct PropEntry {
    lv_style_prop_t prop;
    lv_style_value_t value;
};

// Bits that can be combined, tested one at a time by the two query functions at the end.
enum : uint8_t {
    kInherit = 0x01,
    kLayout = 0x02,
};

uint8_t prop_flags(lv_style_prop_t prop)
{
    switch(prop) {
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_TEXT_OPA: return kInherit;
        // These change the size of the text as well, so they need a new layout besides being
        // inherited; colour and opacity above do not.
        case LV_STYLE_TEXT_FONT:
        case LV_STYLE_TEXT_LETTER_SPACE:
        case LV_STYLE_TEXT_LINE_SPACE:
        case LV_STYLE_TEXT_ALIGN: return kInherit | kLayout;
        case LV_STYLE_WIDTH:
        case LV_STYLE_HEIGHT:
        case LV_STYLE_MIN_WIDTH:
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MIN_HEIGHT:
        case LV_STYLE_MAX_HEIGHT:
        case LV_STYLE_X:
        case LV_STYLE_Y:
        case LV_STYLE_ALIGN:
        case LV_STYLE_TRANSLATE_X:
        case LV_STYLE_TRANSLATE_Y:
        case LV_STYLE_PAD_TOP:
        case LV_STYLE_PAD_BOTTOM:
        case LV_STYLE_PAD_LEFT:
        case LV_STYLE_PAD_RIGHT:
        case LV_STYLE_PAD_ROW:
        case LV_STYLE_PAD_COLUMN:
        case LV_STYLE_MARGIN_TOP:
        case LV_STYLE_MARGIN_BOTTOM:
        case LV_STYLE_MARGIN_LEFT:
        case LV_STYLE_MARGIN_RIGHT:
        case LV_STYLE_BORDER_WIDTH:
        case LV_STYLE_LAYOUT:
        case LV_STYLE_FLEX_FLOW:
        case LV_STYLE_FLEX_MAIN_PLACE:
        case LV_STYLE_FLEX_CROSS_PLACE:
        case LV_STYLE_FLEX_TRACK_PLACE:
        case LV_STYLE_FLEX_GROW: return kLayout;
        default: return 0;
    }
}

PropEntry* entries(const lv_style_t* style)
{
    return static_cast<PropEntry*>(style->props);
}

} // namespace

extern "C" {

void lv_grad_init_stops(lv_grad_dsc_t* grad, const lv_color_t colors[], const lv_opa_t opa[], const uint8_t fracs[],
                        int num_stops)
{
    LV_ASSERT(num_stops >= 1 && num_stops <= LV_GRADIENT_MAX_STOPS);
    grad->stops_count = (uint8_t)num_stops;
    for(int i = 0; i < num_stops; i++) {
        grad->stops[i].color = colors[i];
        grad->stops[i].opa = opa ? opa[i] : LV_OPA_COVER;
        // Without given positions the stops are spread evenly: three stops get 0, 127 and 255. A
        // single stop is handled apart, as the formula would divide by zero.
        grad->stops[i].frac = fracs ? fracs[i] : (uint8_t)(num_stops == 1 ? 0 : 255 * i / (num_stops - 1));
    }
}

void lv_grad_horizontal_init(lv_grad_dsc_t* dsc)
{
    // Sets the direction only; stops filled in earlier are kept.
    dsc->dir = LV_GRAD_DIR_HOR;
}

void lv_style_init(lv_style_t* style)
{
    style->props = nullptr;
    style->prop_cnt = 0;
}

void lv_style_reset(lv_style_t* style)
{
    lv_free(style->props);
    // Clears the freed pointer, so the style can be filled again and a second reset does not free
    // the old array twice.
    lv_style_init(style);
}

void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value)
{
    LV_ASSERT(prop != LV_STYLE_PROP_INV && prop < LV_STYLE_LAST_BUILT_IN_PROP);
    PropEntry* e = entries(style);
    for(uint8_t i = 0; i < style->prop_cnt; i++) {
        if(e[i].prop == prop) {
            e[i].value = value;
            return;
        }
    }
    // The search loops count in a uint8_t, so 255 entries is the most they can cover.
    LV_ASSERT(style->prop_cnt < 255);
    e = static_cast<PropEntry*>(lv_realloc(style->props, sizeof(PropEntry) * (style->prop_cnt + 1)));
    e[style->prop_cnt].prop = prop;
    e[style->prop_cnt].value = value;
    // The array may have moved while growing, so the new pointer has to be stored.
    style->props = e;
    style->prop_cnt++;
}

// Leaves *value untouched when the property is not set, so callers must check the result before
// reading it.
lv_style_res_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value)
{
    const PropEntry* e = entries(style);
    for(uint8_t i = 0; i < style->prop_cnt; i++) {
        if(e[i].prop == prop) {
            *value = e[i].value;
            return LV_STYLE_RES_FOUND;
        }
    }
    return LV_STYLE_RES_NOT_FOUND;
}

bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop)
{
    PropEntry* e = entries(style);
    for(uint8_t i = 0; i < style->prop_cnt; i++) {
        if(e[i].prop == prop) {
            // Closes the gap and keeps the order: removing index 1 of 4 moves entry 2 to 1 and
            // entry 3 to 2. The array is not shrunk.
            for(uint8_t j = i; j + 1 < style->prop_cnt; j++) e[j] = e[j + 1];
            style->prop_cnt--;
            // Removing the last property frees the array too.
            if(style->prop_cnt == 0) lv_style_reset(style);
            return true;
        }
    }
    return false;
}

bool lv_style_is_empty(const lv_style_t* style)
{
    return style->prop_cnt == 0;
}

lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop)
{
    lv_style_value_t v;
    /* Every byte: a pointer property's default is read as the whole pointer. */
    v.ptr = nullptr;
    switch(prop) {
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MAX_HEIGHT: v.num = LV_COORD_MAX; break;
        case LV_STYLE_BG_COLOR: v.color = lv_color_white(); break;
        case LV_STYLE_BG_GRAD_STOP:
        case LV_STYLE_BG_MAIN_OPA:
        case LV_STYLE_BG_GRAD_OPA:
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_IMAGE_OPA:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_OPA:
        case LV_STYLE_OPA_LAYERED: v.num = LV_OPA_COVER; break;
        case LV_STYLE_BORDER_SIDE: v.num = LV_BORDER_SIDE_FULL; break;
        case LV_STYLE_TEXT_FONT: v.ptr = LV_FONT_DEFAULT; break;
        default: break; /* 0, black, NULL, START, NONE, NORMAL, AUTO */
    }
    return v;
}

bool lv_style_prop_is_inherited(lv_style_prop_t prop)
{
    return (prop_flags(prop) & kInherit) != 0;
}

bool lv_style_prop_affects_layout(lv_style_prop_t prop)
{
    // LV_STYLE_PROP_ANY may stand for a layout property, so it counts as one.
    return prop == LV_STYLE_PROP_ANY || (prop_flags(prop) & kLayout) != 0;
}

} // extern "C"
