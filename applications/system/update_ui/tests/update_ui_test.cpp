// The update progress screen as the updater's update state drives it: which scene each session
// shows, its figures, Back, the failure's four seconds, and that no key reaches what lies below;
// its scenes against tests/golden/update_ui_*.png (GUI_GOLDEN_UPDATE=<picture> or all writes
// them; look at them before checking them in).
// The updater is stood in for by its state cell and download queue, set as the service sets them.
#include "gui_test_support.h"

#include <lvgl.h>
#include <update_ui.h>
#include <updater_stand_in.h>

#include <string>
#include <vector>

using namespace gui_test;

namespace {

struct StandIn {
    updater_test::StandIn* updater = nullptr;
    int keys_below = 0;
};

StandIn* g_stand_in;

void start(StandIn* s) {
    g_stand_in = s;
    s->updater = updater_test::stand_in_alloc();
    update_ui_startup();
}

/* As the service reports: an event, and with it the action or the status it names. */
void report(UpdaterUpdateEvent event, UpdaterUpdateAction action, UpdaterStatus status, size_t total = 0, size_t received = 0) {
    UpdaterUpdateState* state = updater_test::state_acquire(g_stand_in->updater);
    state->event = event;
    if(event == UpdaterUpdateEventActionBegin) state->action = action;
    if(event == UpdaterUpdateEventActionBegin || event == UpdaterUpdateEventActionDone) state->status = status;
    if(event == UpdaterUpdateEventActionProgress) {
        state->total_size = total;
        state->received_size = received;
    }
    updater_test::state_release(g_stand_in->updater);
    settle(200);
}

void begin(UpdaterUpdateAction action) {
    report(UpdaterUpdateEventActionBegin, action, UpdaterStatusMivo);
}

void done(UpdaterStatus status) {
    report(UpdaterUpdateEventActionDone, UpdaterUpdateActionNone, status);
}

void collect(lv_obj_t* obj, std::string* out) {
    if(lv_obj_check_type(obj, &lv_label_class) && !lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) {
        *out += std::string(out->empty() ? "" : "|") + lv_label_get_text(obj);
    }
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) collect(lv_obj_get_child(obj, (int32_t)i), out);
}

/* The texts on the System layer of a display, in tree order, joined by "|"; empty without a screen. */
std::string shown(Gui* gui, GuiDisplayId display) {
    std::string out;
    gui_lock(gui);
    collect(&gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display)->obj, &out);
    gui_unlock(gui);
    return out;
}

bool on_main_key(const InputEvent* event, void* context) {
    UNUSED(event);
    UNUSED(context);
    g_stand_in->keys_below++;
    return true;
}

void press(InputKey key) {
    publish(key, InputTypePress);
    publish(key, InputTypeShort);
    publish(key, InputTypeRelease);
    settle(200);
}

void expect_clean(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

} // namespace

TEST(UpdateUi, ADownloadShowsItsProgressAndBackAbortsItWithNoKeyReachingBelow) {
    expect_clean(run_gui_with_storage([](Gui* gui) {
        StandIn s;
        start(&s);
        gui_lock(gui);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), on_main_key, nullptr);
        gui_unlock(gui);
        report(UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "") << "a session alone shows nothing";
        begin(UpdaterUpdateActionDownload);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "Downloading|0%");
        EXPECT_EQ(shown(gui, GuiDisplayIdBack), "Downloading|0%|To cancel update press");
        report(UpdaterUpdateEventActionProgress, UpdaterUpdateActionNone, UpdaterStatusMivo, 4000, 1000);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "Downloading|25%");
        EXPECT_EQ(shown(gui, GuiDisplayIdBack), "Downloading|25%|To cancel update press");
        expect_screens(gui, "update_ui_downloading");
        press(InputKeyOk);
        press(InputKeyBack);
        EXPECT_EQ(s.keys_below, 0) << "the screen takes every key";
        bool abort = false;
        ASSERT_TRUE(updater_test::take_download_request(s.updater, &abort)) << "Back asked for the abort";
        EXPECT_TRUE(abort);
        done(UpdaterStatusDownloadAbort);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "");
        EXPECT_EQ(shown(gui, GuiDisplayIdBack), "");
        report(UpdaterUpdateEventSessionStop, UpdaterUpdateActionNone, UpdaterStatusOk);
        press(InputKeyOk);
        EXPECT_GT(s.keys_below, 0) << "keys go below again once the screen has gone";

        /* The next session has a screen of its own; a failed download shows why for 4 s. */
        report(UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk);
        begin(UpdaterUpdateActionDownload);
        done(UpdaterStatusDownloadFailure);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "Download failed");
        EXPECT_EQ(shown(gui, GuiDisplayIdBack), "Download failed|Cannot download file");
        expect_screens(gui, "update_ui_download_failed");
        report(UpdaterUpdateEventSessionStop, UpdaterUpdateActionNone, UpdaterStatusOk);
        settle(3400);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "Download failed") << "the failure stays its 4 s";
        settle(400);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "");
        gui_lock(gui);
        gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdMain), on_main_key);
        gui_unlock(gui);
    }));
}

TEST(UpdateUi, VerifyingAndUnpackingShowPreparingAndAFailedStepItsReason) {
    expect_clean(run_gui_with_storage([](Gui* gui) {
        StandIn s;
        start(&s);
        report(UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk);
        begin(UpdaterUpdateActionDownload);
        report(UpdaterUpdateEventActionProgress, UpdaterUpdateActionNone, UpdaterStatusMivo, 10, 10);
        done(UpdaterStatusOk);
        begin(UpdaterUpdateActionShaVerification);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "Preparing update");
        EXPECT_EQ(shown(gui, GuiDisplayIdBack), "Preparing update...");
        /* Its spinner is not among the test's assets: no picture of it is taken. */
        expect_texts_fit(gui);
        done(UpdaterStatusOk);
        begin(UpdaterUpdateActionUnpack);
        press(InputKeyBack);
        EXPECT_EQ(updater_test::download_requests(s.updater), 0u)
            << "Back while preparing cancels nothing";
        done(UpdaterStatusUnpackArchiveUnpackFailure);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "Update failed");
        EXPECT_EQ(shown(gui, GuiDisplayIdBack), "Update failed|Failed to unpack tar file");
        expect_screens(gui, "update_ui_update_failed");
        press(InputKeyBack);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "") << "Back ends the failure at once";
        report(UpdaterUpdateEventSessionStop, UpdaterUpdateActionNone, UpdaterStatusUnpackArchiveUnpackFailure);

        /* A session that starts with the preparation (a bundle already unpacked) shows nothing. */
        report(UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk);
        begin(UpdaterUpdateActionInstallationPrepare);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "");
        done(UpdaterStatusOk);
        report(UpdaterUpdateEventSessionStop, UpdaterUpdateActionNone, UpdaterStatusOk);

        /* One that ends in good order without a restart (an automatic update paused meanwhile)
         * takes its screen with it rather than leaving it over the displays. */
        report(UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk);
        begin(UpdaterUpdateActionUnpack);
        done(UpdaterStatusOk);
        begin(UpdaterUpdateActionInstallationPrepare);
        done(UpdaterStatusOk);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "Preparing update");
        report(UpdaterUpdateEventSessionStop, UpdaterUpdateActionNone, UpdaterStatusOk);
        EXPECT_EQ(shown(gui, GuiDisplayIdFront), "");
    }));
}
