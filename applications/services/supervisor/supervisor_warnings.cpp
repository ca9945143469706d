/* The warning table and its full-screen labels on the System layer of both displays. */
#include "supervisor_i.h"

#include <toolbox.h>

namespace {

// Keeps a bit mask of active warnings and shows the most urgent one on both displays, with the
// table's order as the order of urgency. supervisor_update_warning changes a bit, asks
// supervisor_shown_warning which row wins, and copies that row's key rules and texts into the
// SupervisorGui under gui_lock. supervisor_set_texts can then replace the texts in place, as for a
// countdown, until the next update writes the row's own again. supervisor_input_callback works
// from the copied input_locked and ok_callback, and turns an OK press into an event for the
// supervisor's queue.
constexpr uint32_t kFrontScrollMs = 3000;

struct WarningRow {
    const char* front;
    const char* back;
    bool input_locked;
    SupervisorOkCallback ok_callback;
};

// Indexed by SupervisorWarningType, so the rows must stand in the enumerators' order. An earlier
// row hides a later one: a damaged card covers "Battery low".
const WarningRow kWarnings[SupervisorWarningTypeCount] = {
    {"Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<", true, nullptr},
    {"Connect charger\nPower off in 30 sec.", "Battery critical\nPlease connect charger\nPower off in 30 sec.", false,
        nullptr},
    {"No partitions\nPress OK to format", "Incorrect partitions\nPress OK to format\nDevice will reboot", true,
        supervisor_ok_make_filesystems},
    {"Backup corrupted\nPress OK to format", "Backup partition corrupted\nPress OK to format\nDevice will reboot", true,
        supervisor_ok_format_backup},
    {"Partition corrupted\nPress OK to format", "Main partition corrupted\nPress OK to format\nDevice will reboot", true,
        supervisor_ok_format_external},
    {"Battery low", "Battery low", false, nullptr},
    {"Intercom error\nReboot device", "Intercom error\nPlease reboot the device", true, nullptr},
};

// The caller holds gui_lock. With a front 72 wide, the padding takes 36 on either side, and the
// doubled width of 144 leaves 72 for the text.
Label* make_label(SupervisorGui* gui, GuiDisplayId display) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui->gui, GuiLayerIdSystem), display);
    Label* label = label_alloc(root);
    Widget* base = label_get_base(label);
    int32_t width = lv_obj_get_width(&root->obj);
    int32_t height = lv_obj_get_height(&root->obj);
    /* Half the display on every side of the text: its background covers the whole display. */
    widget_set_padding(base, width / 2, width / 2, height / 2, height / 2);
    widget_set_align(base, AlignCenter);
    widget_set_background_color(base, color_hexa_to_rgb(0x000000E5));
    label_set_text_align(label, TextAlignCenter);
    if(display == GuiDisplayIdBack) {
        label_set_line_spacing(label, 4);
        return label;
    }
    /* The front's lines may run a few pixels past its 72: they sway to and fro within it, and
     * two lines a row closer together keep a descender on its 16 rows. */
    widget_set_width(base, width * 2);
    label_set_long_content_mode(label, LabelLongContentModeScroll, kFrontScrollMs);
    label_set_line_spacing(label, -2);
    return label;
}

} // namespace

// The lowest set bit wins: a mask of 0x22 (bits 1 and 5) gives row 1, the charger warning. An
// empty mask gives SupervisorWarningTypeCount, which is no valid index into kWarnings.
SupervisorWarningType supervisor_shown_warning(SupervisorGui* gui) {
    uint32_t warnings = __atomic_load_n(&gui->current_warnings, __ATOMIC_RELAXED);
    for(uint8_t type = 0; type < SupervisorWarningTypeCount; type++) {
        if(warnings & (1u << type)) return static_cast<SupervisorWarningType>(type);
    }
    return SupervisorWarningTypeCount;
}

void supervisor_update_warning(SupervisorGui* gui, SupervisorWarningType type, bool active) {
    tizo_check(type < SupervisorWarningTypeCount);
    gui_lock(gui->gui);
    if(active) {
        __atomic_fetch_or(&gui->current_warnings, 1u << type, __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_and(&gui->current_warnings, ~(1u << type), __ATOMIC_RELAXED);
    }
    // The winner need not be the type just changed: clearing an urgent warning uncovers the next
    // one still set.
    SupervisorWarningType shown = supervisor_shown_warning(gui);
    if(shown == SupervisorWarningTypeCount) {
        // Taken by reference, so that the pointer in gui->labels is cleared along with the label
        // and the next warning allocates a new one.
        for(auto& label : gui->labels) {
            if(label) label_free(label);
            label = nullptr;
        }
        gui->input_locked = false;
        gui->ok_callback = nullptr;
    } else {
        const WarningRow& row = kWarnings[shown];
        gui->input_locked = row.input_locked;
        gui->ok_callback = row.ok_callback;
        for(int d = 0; d < GuiDisplayIdMax; d++) {
            if(!gui->labels[d]) gui->labels[d] = make_label(gui, static_cast<GuiDisplayId>(d));
        }
        label_set_text(gui->labels[GuiDisplayIdFront], row.front);
        label_set_text(gui->labels[GuiDisplayIdBack], row.back);
    }
    gui_unlock(gui->gui);
}

// Does nothing on a display without a label. Which warning is up is not checked here, so the
// caller must know that the texts belong to it.
void supervisor_set_texts(SupervisorGui* gui, const char* front, const char* back) {
    gui_lock(gui->gui);
    if(gui->labels[GuiDisplayIdFront]) label_set_text(gui->labels[GuiDisplayIdFront], front);
    if(gui->labels[GuiDisplayIdBack]) label_set_text(gui->labels[GuiDisplayIdBack], back);
    gui_unlock(gui->gui);
}

bool supervisor_input_callback(const InputEvent* event, void* context) {
    /* Gui thread under gui_lock: the queue is never waited for here, the displays must go on. */
    Supervisor* supervisor = static_cast<Supervisor*>(context);
    SupervisorGui* gui = &supervisor->gui;
    if(gui->ok_callback && event->key == InputKeyOk && event->type == InputTypePress) {
        if(!supervisor_queue_event(supervisor, SupervisorEventTypeOKPressed, 0, 0)) {
            TIZO_LOG_W(SUPERVISOR_TAG, "OK dropped: the event queue is full");
        }
        // The press is consumed even when the queue was full, so it never falls through to a layer
        // below.
        return true;
    }
    return gui->input_locked;
}
