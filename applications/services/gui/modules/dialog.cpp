/*
 * Asks a question with two options and reports the one chosen. The constructor lays out a text
 * block and an options block, side by side or stacked as the theme's flex flow says, and puts the
 * options into a group that holds the selection. Input reaches dialog_input, which passes it to
 * group_input together with activate; activate hands the index of the focused option to the
 * owner's callback. Focus events on an option recolour its label and cursor.
 */
#include "dialog.h"

#include "widget_module_i.h"

using namespace widget_module;

#define DIALOG_OPTION_COUNT 2

// An LVGL object with extra fields. obj has to stay first, because pointers to the object are cast
// to DialogOption and back.
struct DialogOption {
    lv_obj_t obj;
    lv_obj_t* label;
    lv_obj_t* arrow; /* the cursor */
    uint8_t index;
};

struct Dialog {
    Widget base;
    lv_obj_t* text_cont;
    lv_obj_t* text_main;
    lv_obj_t* text_sub;
    lv_obj_t* options_cont;
    lv_group_t* options_group;
    DialogCallback callback;
    void* context;
    DialogOption* options[DIALOG_OPTION_COUNT];
};

namespace {

Dialog* dialog_of(lv_obj_t* obj) {
    return reinterpret_cast<Dialog*>(obj);
}

void activate(lv_obj_t* focused, void* context) {
    Dialog* dialog = static_cast<Dialog*>(context);
    // The group holds nothing but options, which makes this cast valid. Without a callback the
    // choice is dropped.
    if(dialog->callback) dialog->callback(reinterpret_cast<DialogOption*>(focused)->index, dialog->context);
}

bool dialog_input(Widget* instance, const InputEvent* event) {
    Dialog* dialog = dialog_of(&instance->obj);
    return group_input(dialog->options_group, event, activate, dialog);
}

// LVGL focuses the option object, not its children, so the state is passed on to label and cursor,
// whose focused colours depend on it. One handler serves both events: anything but FOCUSED clears
// the state.
void option_focus_cb(lv_event_t* e) {
    DialogOption* option = static_cast<DialogOption*>(lv_event_get_user_data(e));
    set_state({option->label, option->arrow}, LV_STATE_FOCUSED, lv_event_get_code(e) == LV_EVENT_FOCUSED);
}

DialogOption* add_option(Dialog* dialog, uint8_t index) {
    DialogOption* option = reinterpret_cast<DialogOption*>(create(&dialog_option_lvgl_class, dialog->options_cont));
    option->index = index;
    lv_obj_remove_flag(&option->obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(&option->obj, LV_FLEX_FLOW_ROW);
    option->arrow = create(&dialog_cursor_lvgl_class, &option->obj);
    lv_label_set_text(option->arrow, ">");
    option->label = lv_label_create(&option->obj);
    lv_label_set_text(option->label, "");
    lv_label_set_long_mode(option->label, LV_LABEL_LONG_SCROLL);
    lv_obj_add_event_cb(&option->obj, option_focus_cb, LV_EVENT_FOCUSED, option);
    lv_obj_add_event_cb(&option->obj, option_focus_cb, LV_EVENT_DEFOCUSED, option);
    // Has to come last: an empty LVGL group focuses the first object added, so option 0 receives
    // its focus event right here, and the handler needs label and arrow. This also makes option 0
    // the initial selection.
    lv_group_add_obj(dialog->options_group, &option->obj);
    return option;
}

lv_obj_t* container(lv_obj_t* parent, lv_flex_flow_t flow) {
    lv_obj_t* cont = lv_obj_create(parent);
    lv_obj_remove_flag(cont, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(cont, flow);
    return cont;
}

void dialog_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    Dialog* dialog = dialog_of(obj);
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
    dialog->options_group = group_create();
    /* The theme has given the dialog its flow before this constructor runs. */
    bool column = (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) != 0;

    /* The sub text at the end of the question's line, or on a line of its own where both do not
     * fit. */
    dialog->text_cont = container(obj, column ? LV_FLEX_FLOW_ROW_WRAP : LV_FLEX_FLOW_COLUMN);
    // Stacked: the texts take the full width and as much height as they need, with the spare room
    // on a line put between question and sub text.
    if(column) {
        lv_obj_set_size(dialog->text_cont, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_set_style_flex_main_place(dialog->text_cont, LV_FLEX_ALIGN_SPACE_BETWEEN, 0);
    } else {
        /* The full width left beside the options: a row gives its items no less than they ask
         * for, so 100 % would push the options off the display. */
        lv_obj_set_size(dialog->text_cont, LV_PCT(100), LV_PCT(100));
        // Growing replaces the fixed width: the texts get what remains after the options have
        // taken their own.
        lv_obj_set_flex_grow(dialog->text_cont, 1);
        lv_obj_set_style_flex_main_place(dialog->text_cont, LV_FLEX_ALIGN_CENTER, 0);
    }
    dialog->text_main = create(&dialog_text_lvgl_class, dialog->text_cont);
    lv_label_set_long_mode(dialog->text_main, LV_LABEL_LONG_WRAP);
    lv_label_set_text(dialog->text_main, "");
    dialog->text_sub = create(&dialog_text_sub_lvgl_class, dialog->text_cont);
    lv_label_set_long_mode(dialog->text_sub, LV_LABEL_LONG_DOT);
    lv_label_set_text(dialog->text_sub, "");
    // Dots appear only where the text exceeds the label's size, so the height is held to one line;
    // with a free height the label would grow instead. The font is read after creation, when the
    // theme has set it.
    lv_obj_set_height(dialog->text_sub, lv_font_get_line_height(lv_obj_get_style_text_font(dialog->text_sub, 0)));
    // Hidden objects take no part in the layout, so the question has the block to itself until
    // dialog_set_text_sub gives a text.
    lv_obj_add_flag(dialog->text_sub, LV_OBJ_FLAG_HIDDEN);

    dialog->options_cont = container(obj, LV_FLEX_FLOW_COLUMN);
    // Beside the texts the options are as wide as their content; below them they span the dialog.
    lv_obj_set_size(dialog->options_cont, column ? LV_PCT(100) : LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    for(uint8_t i = 0; i < DIALOG_OPTION_COUNT; i++) dialog->options[i] = add_option(dialog, i);

    widget_set_input_feed_callback(&dialog->base, dialog_input);
}

void dialog_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    // The options were deleted before this, as children, and left the group on the way. The group
    // is no object of the tree and needs its own deletion.
    lv_group_delete(dialog_of(obj)->options_group);
}

} // namespace

extern "C" {

const lv_obj_class_t dialog_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, dialog_constructor,
    dialog_destructor, nullptr, "widget-dialog", LV_PCT(100), LV_PCT(100), Dialog, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

// Adds no data or behaviour to the plain label; a class of its own lets a theme tell the question
// from other labels. The sub text and the cursor have theirs for the same use.
const lv_obj_class_t dialog_text_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "dialog-text", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t dialog_text_sub_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "dialog-text-sub", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

// Naming DialogOption as the instance type gives the object room for the fields after obj.
const lv_obj_class_t dialog_option_lvgl_class = WIDGET_MODULE_CLASS(&lv_obj_class, nullptr, nullptr, nullptr,
    "dialog-option", LV_SIZE_CONTENT, LV_SIZE_CONTENT, DialogOption, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t dialog_cursor_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr, nullptr,
    "dialog-cursor", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

Dialog* dialog_alloc(Widget* parent) {
    return create_as<Dialog>(&dialog_lvgl_class, parent);
}

void dialog_free(Dialog* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* dialog_get_base(Dialog* instance) {
    obj_of(instance);
    return &instance->base;
}

void dialog_set_text(Dialog* instance, const char* text) {
    obj_of(instance);
    tizo_check(text);
    lv_label_set_text(instance->text_main, text);
}

// Null hides the line and frees its place, while an empty string leaves a blank line shown.
void dialog_set_text_sub(Dialog* instance, const char* text) {
    obj_of(instance);
    lv_label_set_text(instance->text_sub, text ? text : "");
    lv_obj_set_flag(instance->text_sub, LV_OBJ_FLAG_HIDDEN, text == nullptr);
}

void dialog_set_options(Dialog* instance, const char* option_0, const char* option_1) {
    obj_of(instance);
    tizo_check(option_0 && option_1);
    lv_label_set_text(instance->options[0]->label, option_0);
    lv_label_set_text(instance->options[1]->label, option_1);
}

void dialog_set_option_colors(Dialog* instance, Color color_0, Color color_1) {
    obj_of(instance);
    const Color colors[DIALOG_OPTION_COUNT] = {color_0, color_1};
    for(size_t i = 0; i < DIALOG_OPTION_COUNT; i++) {
        lv_color_t c = lv_color_make(colors[i].r, colors[i].g, colors[i].b);
        // Set for the focused state alone, so an option that is not selected keeps the theme's
        // colour.
        lv_obj_set_style_text_color(instance->options[i]->label, c, LV_STATE_FOCUSED);
        lv_obj_set_style_text_color(instance->options[i]->arrow, c, LV_STATE_FOCUSED);
    }
}

// Moves the focus, which sends the events that recolour both options; the dialog's callback is not
// called.
void dialog_select_option(Dialog* instance, uint8_t index) {
    obj_of(instance);
    tizo_check(index < DIALOG_OPTION_COUNT);
    lv_group_focus_obj(&instance->options[index]->obj);
}

void dialog_set_callback(Dialog* instance, DialogCallback callback, void* context) {
    obj_of(instance);
    instance->callback = callback;
    instance->context = context;
}

} // extern "C"
