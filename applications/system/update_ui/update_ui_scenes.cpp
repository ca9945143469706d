/* The screen's three scenes: Download, Prepare and Failure, each built on both displays. */
#include "update_ui_i.h"

#include <anim_player.h>
#include <image.h>
#include <label.h>
#include <progress_bar.h>
#include <toolbox.h>

namespace {

// Builds what the two windows show in each scene and moves between scenes as the update state
// changes. On entry a scene lays out its widgets under gui_lock; Download and Prepare then
// subscribe to the state. The state callback only queues an event, and the scene's handler rereads
// the state on the screen's thread to update the figures, change scene or stop the loop. Download
// leads to Prepare or Failure, Prepare can lead to Failure, and Failure stops the loop after a
// delay or on Back. Exit handlers first cut off the subscription or timer, then free the widgets.
constexpr const char* kDownloadImage = "/ext/apps_assets/update_ui/images/download_back_12x12.image";
constexpr const char* kArrowBackImage = "/ext/apps_assets/update_ui/images/arrow_back_11x11.image";
constexpr const char* kSpinnerFront = "/ext/shared/animations/spinner_front_8x8.anim";
constexpr const char* kSpinnerBack = "/ext/shared/animations/spinner_back_16x16.anim";
constexpr const char* kErrorFront = "/ext/shared/images/error_front_8x8.image";
constexpr const char* kErrorBack = "/ext/shared/images/error_back_11x11.image";
constexpr uint32_t kGrey = 0x888888;
constexpr uint32_t kFailureShownMs = 4000;

// Only the two layouts are freed on exit; the labels and bars sit below them and go with them. The
// percent labels and bars are kept here because show_percent changes them after entry.
struct DownloadScene {
    FlexLayout* front_layout;
    Label* front_percent_label;
    ProgressBar* front_progress_bar;
    FlexLayout* back_layout;
    Label* back_percent_label;
    ProgressBar* back_progress_bar;
    Label* back_detail_label;
    TizoStateSub* update_state_subscription;
};

struct PrepareScene {
    FlexLayout* front_box;
    FlexLayout* back_box;
    TizoStateSub* update_state_subscription;
};

struct FailureScene {
    FlexLayout* front_box;
    FlexLayout* back_box;
    TizoEventLoopTimer* exit_timer;
};

// The cast is unchecked: T has to be the struct whose size the scene's entry at the end of the
// file gives, and the index has to name that same scene.
template <typename T>
T* data_of(UpdateUi* ui, UpdateUiSceneIdx scene) {
    return static_cast<T*>(scene_manager_get_scene_data(ui->scene_manager, scene));
}

// May run on the updater's thread, so it touches neither widgets nor scene data. The item is
// ignored because the handler fetches the state itself when the event comes up.
void on_state(const void* item, void* context) {
    UNUSED(item);
    update_ui_send_state_event(static_cast<UpdateUi*>(context));
}

// Returns a copy, so a handler tests the fields of one state even while the updater sets the next.
// That state may be newer than the one that queued the event.
UpdaterUpdateState current_state(UpdateUi* ui) {
    UpdaterUpdateState state;
    tizo_state_get(updater_get_update_state(ui->updater), &state);
    return state;
}

// The caller keeps the returned handle and has to unsubscribe it in its exit handler, because the
// callback goes on using ui until then.
TizoStateSub* follow_state(UpdateUi* ui) {
    return tizo_state_subscribe(updater_get_update_state(ui->updater), on_state, ui);
}

FlexLayout* layout(Widget* parent, FlexLayoutType type, int32_t spacing) {
    FlexLayout* layout = flex_layout_alloc(parent, type);
    flex_layout_set_spacing(layout, spacing);
    return layout;
}

/* Children of the screen's layouts take their content's size (a flex layout would stretch them
 * across), so that the layouts' alignment places them. */

/* A plain box as wide as its parent, as high as its content, for aligned children. */
Widget* row_box(Widget* parent) {
    Widget* box = widget_alloc(parent);
    widget_set_height_content(box);
    widget_set_scrollbar_mode(box, WidgetScrollBarModeOff);
    return box;
}

// AlignDefault sets no alignment and leaves the placing to the parent's layout. Other values place
// the label within a plain box: in a row_box, AlignLeftMid and AlignRightMid put two labels at
// opposite ends of one line.
Label* label(Widget* parent, const char* text, Align align) {
    Label* label = label_alloc(parent);
    label_set_text(label, text);
    widget_set_size_content(label_get_base(label));
    if(align != AlignDefault) widget_set_align(label_get_base(label), align);
    return label;
}

Image* image(Widget* parent, const char* path) {
    Image* image = image_alloc(parent);
    widget_set_size_content(image_get_base(image));
    image_set_source(image, path);
    return image;
}

// Returns nothing, since no caller needs the player after starting it; it is freed along with the
// layout it sits in.
void spinner(Widget* parent, const char* path) {
    AnimPlayer* player = anim_player_alloc(parent);
    widget_set_size_content(anim_player_get_base(player));
    anim_player_set_source(player, path);
    anim_player_start(player);
}

/* Download. */

void download_enter(void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    DownloadScene* scene = data_of<DownloadScene>(ui, UpdateUiSceneIdxDownload);
    // Held over the building of both displays, because the Gui thread works on the same widget
    // tree.
    gui_lock(ui->gui);
    scene->front_layout = layout(ui->front_scene_window, FlexLayoutTypeColumn, 2);
    Widget* front = flex_layout_get_base(scene->front_layout);
    widget_set_padding(front, 0, 0, 1, 2);
    Widget* front_row = row_box(front);
    label(front_row, "Downloading", AlignLeftMid);
    scene->front_percent_label = label(front_row, "0%", AlignRightMid);
    scene->front_progress_bar = progress_bar_alloc(front);
    widget_set_height(progress_bar_get_base(scene->front_progress_bar), 4);

    scene->back_layout = layout(ui->back_scene_window, FlexLayoutTypeColumn, 8);
    flex_layout_set_align(scene->back_layout, FlexLayoutAlignEnd, FlexLayoutAlignStart, FlexLayoutAlignStart);
    Widget* back = flex_layout_get_base(scene->back_layout);
    widget_set_padding(back, 2, 2, 0, 5);
    Widget* back_header = row_box(back);
    FlexLayout* title = layout(back_header, FlexLayoutTypeRow, 4);
    Widget* title_base = flex_layout_get_base(title);
    // The title row shrinks to its icon and text, so it stays at the left of the header box and
    // leaves the right end of the line to the percent label.
    widget_set_size_content(title_base);
    flex_layout_set_align(title, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignStart);
    Image* icon = image(title_base, kDownloadImage);
    widget_set_padding(image_get_base(icon), 0, 0, 0, 1);
    label(title_base, "Downloading", AlignDefault);
    /* Outside the row's layout, at the right end of the line. */
    scene->back_percent_label = label(back_header, "0%", AlignRightMid);
    scene->back_progress_bar = progress_bar_alloc(back);
    widget_set_height(progress_bar_get_base(scene->back_progress_bar), 8);
    FlexLayout* hint = layout(back, FlexLayoutTypeRow, 2);
    Widget* hint_base = flex_layout_get_base(hint);
    widget_set_height_content(hint_base);
    flex_layout_set_align(hint, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    scene->back_detail_label = label(hint_base, "To cancel update press", AlignDefault);
    label_set_text_color(scene->back_detail_label, color_hex_to_rgb(kGrey));
    label_set_text_font_size(scene->back_detail_label, LabelFontSizeSmall);
    image(hint_base, kArrowBackImage);
    gui_unlock(ui->gui);
    /* The current state arrives at once. */
    scene->update_state_subscription = follow_state(ui);
}

void show_percent(UpdateUi* ui, DownloadScene* scene, const UpdaterUpdateState& state) {
    // A total size of 0 gives 0 instead of a division by zero. The product is formed in 64 bits
    // because 50,000,000 bytes times 100 is 5,000,000,000, more than 32 bits hold. The division
    // rounds down: 1,500,000 of 4,000,000 gives 37, and 100 appears only once the received size
    // reaches the total.
    const uint8_t percent = state.total_size ? (uint8_t)((uint64_t)state.received_size * 100u / state.total_size) : 0;
    gui_lock(ui->gui);
    label_set_text_fmt(scene->front_percent_label, "%hhu%%", percent);
    label_set_text_fmt(scene->back_percent_label, "%hhu%%", percent);
    progress_bar_set_value(scene->front_progress_bar, percent);
    progress_bar_set_value(scene->back_progress_bar, percent);
    gui_unlock(ui->gui);
}

// The order of the tests decides the outcome. The status comes first, so a state that holds both
// DownloadFailure and SessionStop shows the failure rather than just closing the screen. Progress
// comes last, when the state is known to belong to a running download.
bool download_event(const SceneManagerEvent* event, void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    DownloadScene* scene = data_of<DownloadScene>(ui, UpdateUiSceneIdxDownload);
    // Only asks the updater to abort. The screen stays up and keeps handling events until the
    // state reports the abort.
    if(event->type == SceneManagerEventTypeBack) {
        /* The DownloadAbort that follows ends the screen. */
        updater_abort_download(ui->updater);
        return true;
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != UPDATE_UI_EVENT_STATE) return false;
    const UpdaterUpdateState state = current_state(ui);
    if(state.status == UpdaterStatusDownloadAbort) {
        tizo_event_loop_stop(ui->event_loop);
    } else if(state.status == UpdaterStatusDownloadFailure) {
        update_ui_show_failure(ui, "Download failed", "Download failed", "Cannot download file");
    } else if(state.event == UpdaterUpdateEventSessionStop) {
        /* A session that ends without a restart takes its screen with it. */
        tizo_event_loop_stop(ui->event_loop);
    } else if(state.action != UpdaterUpdateActionDownload) {
        scene_manager_replace_current_scene(ui->scene_manager, UpdateUiSceneIdxPrepare);
    } else if(state.event == UpdaterUpdateEventActionProgress) {
        show_percent(ui, scene, state);
    }
    return true;
}

void download_exit(void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    DownloadScene* scene = data_of<DownloadScene>(ui, UpdateUiSceneIdxDownload);
    // Comes first so that state changes stop queuing events for a scene that is being taken down.
    // An event already queued goes to the next scene, which copes because it rereads the state or
    // ignores the event.
    tizo_state_unsubscribe(scene->update_state_subscription);
    gui_lock(ui->gui);
    flex_layout_free(scene->front_layout);
    flex_layout_free(scene->back_layout);
    gui_unlock(ui->gui);
    *scene = {};
}

/* Prepare. */

void prepare_enter(void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    PrepareScene* scene = data_of<PrepareScene>(ui, UpdateUiSceneIdxPrepare);
    gui_lock(ui->gui);
    scene->front_box = layout(ui->front_scene_window, FlexLayoutTypeRow, 2);
    flex_layout_set_align(scene->front_box, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    spinner(flex_layout_get_base(scene->front_box), kSpinnerFront);
    label(flex_layout_get_base(scene->front_box), "Preparing update", AlignDefault);
    scene->back_box = layout(ui->back_scene_window, FlexLayoutTypeColumn, 6);
    flex_layout_set_align(scene->back_box, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    spinner(flex_layout_get_base(scene->back_box), kSpinnerBack);
    label_set_text_align(label(flex_layout_get_base(scene->back_box), "Preparing update...", AlignDefault), TextAlignCenter);
    gui_unlock(ui->gui);
    // After the unlock, for the same reason as in download_enter: the callback may have to wait
    // for room in the queue.
    scene->update_state_subscription = follow_state(ui);
}

bool prepare_event(const SceneManagerEvent* event, void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    // Back is taken but does nothing: this scene offers no way to cancel.
    if(event->type == SceneManagerEventTypeBack) return true;
    if(event->type != SceneManagerEventTypeCustom || event->event != UPDATE_UI_EVENT_STATE) return false;
    const UpdaterUpdateState state = current_state(ui);
    // UpdaterStatusOk and UpdaterStatusMivo let the scene go on; any other status switches to
    // Failure with the updater's own text as the detail line. Testing this before SessionStop
    // means a session that ends with an error shows its reason first. Other changes leave the
    // spinner running.
    if(state.status != UpdaterStatusOk && state.status != UpdaterStatusMivo) {
        update_ui_show_failure(ui, "Update failed", "Update failed", updater_get_status_string(state.status));
    } else if(state.event == UpdaterUpdateEventSessionStop) {
        tizo_event_loop_stop(ui->event_loop);
    }
    return true;
}

void prepare_exit(void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    PrepareScene* scene = data_of<PrepareScene>(ui, UpdateUiSceneIdxPrepare);
    // Ends the subscription before the widgets go, as in download_exit; the handle is then cleared
    // with the rest of the scene data.
    tizo_state_unsubscribe(scene->update_state_subscription);
    gui_lock(ui->gui);
    flex_layout_free(scene->front_box);
    flex_layout_free(scene->back_box);
    gui_unlock(ui->gui);
    *scene = {};
}

/* Failure. */

void on_failure_shown(void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    tizo_event_loop_stop(ui->event_loop);
}

// Expects the preset texts to be filled already, which update_ui_show_failure does before the
// switch. There is no state subscription here, so the SessionStop that may follow a failure does
// not close the screen before the message has had its time.
void failure_enter(void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    FailureScene* scene = data_of<FailureScene>(ui, UpdateUiSceneIdxFailure);
    gui_lock(ui->gui);
    scene->front_box = layout(ui->front_scene_window, FlexLayoutTypeRow, 2);
    flex_layout_set_align(scene->front_box, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    image(flex_layout_get_base(scene->front_box), kErrorFront);
    label(flex_layout_get_base(scene->front_box), tizo_string_get_cstr(ui->failure_preset.front_text), AlignDefault);
    scene->back_box = layout(ui->back_scene_window, FlexLayoutTypeColumn, 3);
    flex_layout_set_align(scene->back_box, FlexLayoutAlignCenter, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    Widget* back = flex_layout_get_base(scene->back_box);
    Image* icon = image(back, kErrorBack);
    widget_set_padding(image_get_base(icon), 0, 0, 0, 7);
    label_set_text_align(label(back, tizo_string_get_cstr(ui->failure_preset.back_primary_text), AlignDefault), TextAlignCenter);
    Label* detail = label(back, tizo_string_get_cstr(ui->failure_preset.back_detail_text), AlignDefault);
    label_set_text_color(detail, color_hex_to_rgb(kGrey));
    label_set_text_font_size(detail, LabelFontSizeSmall);
    label_set_text_align(detail, TextAlignCenter);
    gui_unlock(ui->gui);
    // Started after the layouts are built, so the 4000 ms do not include building them. It fires
    // once; Back can stop the loop earlier.
    scene->exit_timer = tizo_event_loop_timer_alloc(ui->event_loop, on_failure_shown, TizoEventLoopTimerTypeOnce, ui);
    tizo_event_loop_timer_start(scene->exit_timer, kFailureShownMs);
}

bool failure_event(const SceneManagerEvent* event, void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    if(event->type == SceneManagerEventTypeBack) {
        tizo_event_loop_stop(ui->event_loop);
        return true;
    }
    // State events queued before the switch can still arrive. They are reported as handled and
    // otherwise ignored, since the outcome is settled.
    return event->type == SceneManagerEventTypeCustom;
}

void failure_exit(void* context) {
    UpdateUi* ui = static_cast<UpdateUi*>(context);
    FailureScene* scene = data_of<FailureScene>(ui, UpdateUiSceneIdxFailure);
    // Freed before the widgets, and while the event loop it was allocated on still exists:
    // screen_thread frees the scene manager ahead of the loop.
    tizo_event_loop_timer_free(scene->exit_timer);
    gui_lock(ui->gui);
    flex_layout_free(scene->front_box);
    flex_layout_free(scene->back_box);
    gui_unlock(ui->gui);
    *scene = {};
}

// The initialisers go enter, exit, event, size, which is not the order the functions are defined
// in. The size has to match the type that the handlers pass to data_of.
const Scene kDownload = {download_enter, download_exit, download_event, sizeof(DownloadScene)};
const Scene kPrepare = {prepare_enter, prepare_exit, prepare_event, sizeof(PrepareScene)};
const Scene kFailure = {failure_enter, failure_exit, failure_event, sizeof(FailureScene)};

} // namespace

// Indexed by UpdateUiSceneIdx, so the order must follow the enum: 0 is Download, 1 Prepare, 2
// Failure. A new scene needs its entry at its enum value.
const SceneArray update_ui_internal_scenes[UpdateUiSceneIdxCount] = {&kDownload, &kPrepare, &kFailure};
