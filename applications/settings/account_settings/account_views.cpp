/* The account settings' pairing-code and account views, one class each for the front and the
 * back. */
#include "account_settings_i.h"

#include <anim_player.h>
#include <countdown.h>
#include <image.h>
#include <label.h>
#include <settings_view_parts.h>
#include <tizo_hal_rtc.h>
#include <widget_module.h>

#include <string>

using namespace widget_module;

// Builds the pairing-code and account screens, each as one struct shared by a front and a back
// widget class. The alloc functions create an instance, LVGL runs that class's constructor to lay
// out the children, and the set_state functions later fill the widgets the constructor stored in
// the struct. A pairing view switches between a spinner while no code is there and the code, with
// a countdown if its expiry can be counted. The countdown's end reaches the owner through the
// stored callback, and set_state must run again before another end is reported.
struct LinkPinView {
    Widget base;
    Label* code_label;
    AnimPlayer* loading_spinner;
    Countdown* code_timer;
    Widget* front_lock; /* null on the back */
    LinkPinViewCallback callback;
    void* context;
    /* The countdown calls back every second while it stands at zero: one call per code. */
    bool ended;
};

// Filled by both constructors with the same label role, so account_info_view_set_state needs no
// front or back case.
struct AccountInfoView {
    Widget base;
    Label* email_label;
};

namespace {

constexpr const char* kCodeFont = "/ext/shared/fonts/mivo_bold_10.font";
constexpr const char* kSpinner = "/ext/shared/animations/spinner_front_8x8.anim";
constexpr const char* kImages = "/ext/apps_assets/account_settings/images/";
constexpr uint32_t kCountdownGrey = 0xA0A0A0;
constexpr uint32_t kHintGrey = 0x888888;
constexpr uint32_t kConnectedGreen = 0x22C55E;
constexpr uint32_t kScrollMs = 3000;
// Serves twice: as the least width of the code's box, and as the widest code that may share the
// front with both the lock and a running countdown.
constexpr int32_t kCodeWidth = 36;

// The file name is relative to kImages. The picture is centred or pinned by align, and y then
// shifts it vertically in pixels, as with the back lock's -1.
void picture(Widget* parent, const char* name, lv_align_t align, int32_t y) {
    Image* image = image_alloc(parent);
    std::string path = std::string(kImages) + name;
    image_set_source(image, path.c_str());
    lv_obj_align(&image_get_base(image)->obj, align, 0, y);
}

/* The code label and the spinner, one of them shown, in a box 36 px wide that grows with a
 * code wider than that rather than cut it; the code hidden until one comes. */
void code_and_spinner(LinkPinView* view, Widget* parent, int32_t height, int32_t code_y) {
    // The box takes its width from its visible child, and the minimum set next keeps it at 36 px
    // when the spinner or a short code is inside, so the neighbours do not move when one replaces
    // the other.
    Widget* holder = settings_view_box(parent, LV_SIZE_CONTENT, height);
    lv_obj_set_style_min_width(&holder->obj, kCodeWidth, 0);
    settings_view_flex(&holder->obj, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, 0);
    view->code_label = label_alloc(holder);
    label_set_font(view->code_label, kCodeFont);
    label_set_text(view->code_label, "");
    label_set_text_color(view->code_label, color_hex_to_rgb(0xFFFFFF));
    lv_obj_set_style_translate_y(&label_get_base(view->code_label)->obj, code_y, 0);
    widget_set_visible(label_get_base(view->code_label), false);
    // The spinner starts visible and the code hidden, the same picture that set_state gives for a
    // null code. Its 8 px leave 28 in the box, so the left margin comes to 28 / 2 - 4 = 10 px.
    view->loading_spinner = anim_player_alloc(holder);
    anim_player_set_source(view->loading_spinner, kSpinner);
    /* Centred in the box, 4 px to the left. */
    lv_obj_set_style_margin_left(&anim_player_get_base(view->loading_spinner)->obj, (kCodeWidth - 8) / 2 - 4, 0);
}

void on_countdown_end(void* context) {
    LinkPinView* view = static_cast<LinkPinView*>(context);
    if(view->ended) return;
    // Set before the callback runs, because the callback may call link_pin_view_set_state, which
    // clears the flag for the next code. Setting it afterwards would swallow that code's end.
    view->ended = true;
    if(view->callback) view->callback(view->context);
}

// Passes the view as the callback's context, which on_countdown_end casts back. The countdown
// stays hidden until set_state has an expiry worth counting.
Countdown* countdown(LinkPinView* view, Widget* parent) {
    Countdown* c = countdown_alloc(parent);
    countdown_set_text_color(c, color_hex_to_rgb(kCountdownGrey));
    countdown_set_callback(c, on_countdown_end, view);
    widget_set_visible(countdown_get_base(c), false);
    return c;
}

void link_pin_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    // The cast works only while base is the first member of LinkPinView and the LVGL object comes
    // first in Widget. The same holds for the other three constructors.
    LinkPinView* view = reinterpret_cast<LinkPinView*>(obj);
    settings_view_flex(settings_view_plain(obj), LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, 2);
    // Only the front stores its lock. A non-null front_lock is how set_state knows that it must
    // make room for a wide code.
    view->front_lock = settings_view_box(&view->base, 12, LV_SIZE_CONTENT);
    picture(view->front_lock, "lock_front_12x12.image", LV_ALIGN_RIGHT_MID, 0);
    code_and_spinner(view, &view->base, LV_PCT(100), 0);
    // Takes all the width that the lock and the code leave, so the countdown aligned inside it
    // stays at the right edge whatever the code's width. With the lock and a 36 px code, 72 - 12 -
    // 2 - 36 - 2 = 20 px remain.
    Widget* rest = settings_view_box(&view->base, LV_SIZE_CONTENT, LV_PCT(100));
    lv_obj_set_flex_grow(&rest->obj, 1);
    view->code_timer = countdown(view, rest);
    lv_obj_align(&countdown_get_base(view->code_timer)->obj, LV_ALIGN_RIGHT_MID, 0, 0);
}

void link_pin_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    // front_lock is not set here: it is null because LVGL clears an instance's memory before the
    // constructors run.
    LinkPinView* view = reinterpret_cast<LinkPinView*>(obj);
    settings_view_flex(settings_view_plain(obj), LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, 5);
    // The row takes 40 % of the height and lines its children up at the bottom. The hint below
    // grows into what remains.
    Widget* top = settings_view_box(&view->base, LV_PCT(100), LV_PCT(40));
    settings_view_flex(&top->obj, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, 3);
    Widget* lock = settings_view_box(top, LV_PCT(30), 13);
    picture(lock, "lock_back_11x11.image", LV_ALIGN_BOTTOM_RIGHT, -1);
    code_and_spinner(view, top, 13, 1);
    view->code_timer = countdown(view, top);
    // The host is joined to the text by the preprocessor, so ACCOUNT_SETTINGS_WEB_HOST has to stay
    // a string literal.
    Label* hint = settings_view_text(&view->base, "Enter this code on\n" ACCOUNT_SETTINGS_WEB_HOST, kHintGrey);
    label_set_text_align(hint, TextAlignCenter);
    lv_obj_set_flex_grow(&label_get_base(hint)->obj, 1);
}

void info_front_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    AccountInfoView* view = reinterpret_cast<AccountInfoView*>(obj);
    lv_obj_align(obj, LV_ALIGN_TOP_LEFT, 0, 0);
    settings_view_flex(settings_view_plain(obj), LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, 2);
    Image* image = image_alloc(&view->base);
    image_set_source(image, "/ext/apps_assets/account_settings/images/account_front_ok_8x8.image");
    Widget* column = settings_view_box(&view->base, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    /* The two lines' boxes overlap by two blank rows, so the address's descenders stay on the
     * front's 16 rows. */
    settings_view_flex(&column->obj, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, -2);
    // The column takes the width between the picture and the ">", which gives the address label's
    // 100 % a bounded width. A label as wide as its text would have nothing to scroll.
    lv_obj_set_flex_grow(&column->obj, 1);
    settings_view_text(column, "Connected", kConnectedGreen);
    view->email_label = settings_view_text(column, "", 0xFFFFFF);
    widget_set_width(label_get_base(view->email_label), LV_PCT(100));
    label_set_long_content_mode(view->email_label, LabelLongContentModeScrollCircular, kScrollMs);
    settings_view_text(&view->base, ">", 0xFFFFFF);
}

void info_back_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    AccountInfoView* view = reinterpret_cast<AccountInfoView*>(obj);
    // Replaces the class's full width with 97 %, leaving room beside the card for the 2 px offset
    // set next.
    lv_obj_set_size(obj, LV_PCT(97), LV_SIZE_CONTENT);
    lv_obj_align(obj, LV_ALIGN_TOP_LEFT, 2, 2);
    settings_view_flex(settings_view_plain(obj), LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, 6);
    settings_view_white_card(obj, 5, 5);
    Image* image = image_alloc(&view->base);
    image_set_source(image, "/ext/apps_assets/account_settings/images/account_back_11x11.image");
    settings_view_black_picture(image);
    Widget* column = settings_view_box(&view->base, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    settings_view_flex(&column->obj, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, 2);
    lv_obj_set_flex_grow(&column->obj, 1);
    settings_view_text(column, "Connected", 0x000000);
    view->email_label = settings_view_text(column, "", 0x000000);
    widget_set_width(label_get_base(view->email_label), LV_PCT(100));
    label_set_long_content_mode(view->email_label, LabelLongContentModeScrollCircular, kScrollMs);
    settings_view_text(&view->base, ">", 0x000000);
}

} // namespace

extern "C" {

// None of the four classes has a destructor: the structs own nothing but child widgets, and LVGL
// deletes those together with their parent.
const lv_obj_class_t link_pin_view_front_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    link_pin_front_constructor, nullptr, nullptr, "widget-link-pin-front", LV_PCT(100), LV_PCT(100), LinkPinView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t link_pin_view_back_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    link_pin_back_constructor, nullptr, nullptr, "widget-link-pin-back", LV_PCT(100), LV_PCT(100), LinkPinView,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t account_info_view_front_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    info_front_constructor, nullptr, nullptr, "widget-account-info-front", LV_PCT(100), LV_SIZE_CONTENT,
    AccountInfoView, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t account_info_view_back_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    info_back_constructor, nullptr, nullptr, "widget-account-info-back", LV_PCT(100), LV_SIZE_CONTENT,
    AccountInfoView, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

} // extern "C"

LinkPinView* link_pin_view_front_alloc(Widget* parent) {
    return create_as<LinkPinView>(&link_pin_view_front_lvgl_class, parent);
}

LinkPinView* link_pin_view_back_alloc(Widget* parent) {
    return create_as<LinkPinView>(&link_pin_view_back_lvgl_class, parent);
}

// Deletes the child widgets too. Deleting the parent also deletes the view, so it must not be
// freed again after that.
void link_pin_view_free(LinkPinView* view) {
    lv_obj_delete(obj_of(view));
}

// The callback outlives a change of code: set_state leaves it in place, and null turns the report
// off.
void link_pin_view_set_callback(LinkPinView* view, LinkPinViewCallback callback, void* context) {
    obj_of(view);
    view->callback = callback;
    view->context = context;
}

// A null code means that one is awaited and shows the spinner; any other string, even an empty
// one, is shown as the code. Each call starts afresh, whatever the view showed before.
void link_pin_view_set_state(LinkPinView* view, const char* code, time_t expires_at) {
    obj_of(view);
    // Stopped before ended is cleared, so the previous code's countdown, perhaps standing at zero,
    // cannot report an end for the new one.
    countdown_stop(view->code_timer);
    view->ended = false;
    // Undoes the hiding a wide code may have caused, also for the path that returns early with the
    // spinner.
    if(view->front_lock) widget_set_visible(view->front_lock, true);
    if(!code) {
        label_set_text(view->code_label, "");
        widget_set_visible(label_get_base(view->code_label), false);
        widget_set_visible(countdown_get_base(view->code_timer), false);
        widget_set_visible(anim_player_get_base(view->loading_spinner), true);
        return;
    }
    widget_set_visible(anim_player_get_base(view->loading_spinner), false);
    label_set_text(view->code_label, code);
    widget_set_visible(label_get_base(view->code_label), true);
    // An expiry that cannot be counted leaves the code up without a countdown. Starting one
    // already at zero would report the end at once.
    bool counts = account_settings_pin_counts_down(expires_at, (time_t)tizo_hal_rtc_get_timestamp());
    widget_set_visible(countdown_get_base(view->code_timer), counts);
    if(counts) countdown_begin(view->code_timer, expires_at, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);
    if(view->front_lock) {
        /* The 72 px front holds the lock, a wide code and the countdown only without the lock. */
        lv_obj_t* label = &label_get_base(view->code_label)->obj;
        // LVGL computes sizes lazily, so without this the width read next would be the one from
        // before the new text.
        lv_obj_update_layout(label);
        widget_set_visible(view->front_lock, !counts || lv_obj_get_width(label) <= kCodeWidth);
    }
}

AccountInfoView* account_info_view_front_alloc(Widget* parent) {
    return create_as<AccountInfoView>(&account_info_view_front_lvgl_class, parent);
}

AccountInfoView* account_info_view_back_alloc(Widget* parent) {
    return create_as<AccountInfoView>(&account_info_view_back_lvgl_class, parent);
}

void account_info_view_free(AccountInfoView* view) {
    lv_obj_delete(obj_of(view));
}

void account_info_view_set_state(AccountInfoView* view, const char* email) {
    obj_of(view);
    // The address must not be null; an empty string is accepted and blanks the line.
    tizo_check(email);
    label_set_text(view->email_label, email);
}
