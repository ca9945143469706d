// Every widget module on the display it is made for, in the display's theme, compared with the
// pictures in tests/golden/widget_*.png. GUI_GOLDEN_UPDATE=<picture> (or all) writes a picture
// instead; look at it before checking it in.
#include "gui_test_support.h"

#include <canvas.h>
#include <countdown.h>
#include <dialog.h>
#include <display_mirror.h>
#include <flex_box.h>
#include <image.h>
#include <label.h>
#include <menu.h>
#include <mirror_card.h>
#include <nav_bar.h>
#include <overlap_fader.h>
#include <progress_bar.h>
#include <qr_code.h>
#include <snap_image.h>
#include <submenu.h>
#include <title_card.h>
#include <tizo_hal_rtc.h>
#include <var_item_list.h>

#include <hal_testing.h>

#include <cstring>

using namespace gui_test;

namespace {

const char* const kNoIcon = "/ext/shared/icons/none.png";

/* Renders and compares both displays with widget_<scene>_front.png and widget_<scene>_back.png. */
void expect_scene(Gui* gui, const std::string& scene) {
    // Every test releases the GUI lock before coming here, so the GUI can lay out and draw the new
    // widgets during the wait. A scene called "menu" is compared under the name "widget_menu".
    settle(100);
    expect_screens(gui, "widget_" + scene);
}

// Hands one short press directly to the given widget, so a scene chooses which display's widget
// reacts. The callers hold the GUI lock around it.
void feed(Widget* widget, InputKey key) {
    InputEvent event = {(uint8_t)key, (uint8_t)InputTypeShort, 0, 0};
    widget_input(widget, &event);
}

} // namespace

TEST(WidgetGolden, Menus) {
    TizoTestResult r = run_gui([](Gui* gui) {
        // The lock covers the whole building of both displays, so no frame shows a half-built
        // scene. It has to be released before expect_scene, which waits for the drawing.
        gui_lock(gui);
        Menu* front = menu_alloc(main_root(gui, GuiDisplayIdFront));
        // The three rows pass null, a text and an empty string as their fourth argument, so one
        // picture covers all three forms.
        menu_add_item(front, "Timer", kNoIcon, nullptr, 0, nullptr, nullptr);
        menu_add_item(front, "Sound", kNoIcon, "On", 1, nullptr, nullptr);
        menu_add_item(front, "About", kNoIcon, "", 2, nullptr, nullptr);
        feed(menu_get_base(front), InputKeyUp);
        Menu* back = menu_alloc(main_root(gui, GuiDisplayIdBack));
        menu_add_item(back, "Timer", kNoIcon, nullptr, 0, nullptr, nullptr);
        menu_add_item(back, "Sound", kNoIcon, "On", 1, nullptr, nullptr);
        menu_add_item(back, "Wi-Fi", kNoIcon, "Home", 2, nullptr, nullptr);
        menu_add_item(back, "About", kNoIcon, "", 3, nullptr, nullptr);
        // Fed after the last row is added, so the press acts on the full list of four. The front
        // menu gets the same press with three rows.
        feed(menu_get_base(back), InputKeyUp);
        gui_unlock(gui);
        expect_scene(gui, "menu");
    });
    // Catches a run that stopped before it reached the comparison: no expectation would have
    // failed in it, and without this line the test would pass.
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, Submenus) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Submenu* front = submenu_alloc(main_root(gui, GuiDisplayIdFront));
        // Rows 0 and 2 read "Theme" and row 1 reads "Brightness". The loop counter is also the
        // index that the selection below refers to, so index 1 selects "Brightness".
        for(uint32_t i = 0; i < 3; i++) submenu_add_item(front, i == 1 ? "Brightness" : "Theme", i, nullptr, nullptr);
        submenu_set_selected_item_index(front, 1);
        Submenu* back = submenu_alloc(main_root(gui, GuiDisplayIdBack));
        const char* rows[] = {"Display", "Sound and alerts", "A very long row name that is clipped", "Reset"};
        for(uint32_t i = 0; i < 4; i++) submenu_add_item(back, rows[i], i, nullptr, nullptr);
        // Index 2 is the overlong name, so the picture shows how a text too wide for its row looks
        // while that row is selected.
        submenu_set_selected_item_index(back, 2);
        gui_unlock(gui);
        expect_scene(gui, "submenu");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, Dialogs) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Dialog* front = dialog_alloc(main_root(gui, GuiDisplayIdFront));
        dialog_set_text(front, "Reset?");
        dialog_set_options(front, "No", "Yes");
        dialog_set_option_colors(front, Color{0xFF, 0xFF, 0xFF, 0xFF}, Color{0x40, 0x40, 0xFF, 0xFF});
        // The front dialog chooses an option and sets its colours explicitly, while the back one
        // keeps its defaults and adds a second text. Between them the two pictures cover both ways
        // of setting up a dialog.
        dialog_select_option(front, 1);
        Dialog* back = dialog_alloc(main_root(gui, GuiDisplayIdBack));
        dialog_set_text(back, "Forget this network?");
        dialog_set_text_sub(back, "Home Wi-Fi 5 GHz");
        dialog_set_options(back, "Cancel", "Forget");
        gui_unlock(gui);
        expect_scene(gui, "dialog");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, VarItemLists) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        VarItemList* front = var_item_list_alloc(main_root(gui, GuiDisplayIdFront));
        VarItem* work = var_item_list_add_timebox(front, "Work", 5, 120, 5, nullptr, nullptr);
        var_item_set_value(work, 25);
        var_item_list_add_switch(front, "Sound", nullptr, nullptr);
        Widget* front_base = var_item_list_get_base(front);
        // The picture is taken without leaving the edit state, so it shows the row as it looks
        // while its value is being changed.
        feed(front_base, InputKeyOk); /* editing the first row */

        VarItemList* back = var_item_list_alloc(main_root(gui, GuiDisplayIdBack));
        VarItem* focus = var_item_list_add_timebox(back, "Focus", 5, 240, 5, nullptr, nullptr);
        var_item_set_value(focus, 90);
        VarItem* rounds = var_item_list_add_spinbox(back, "Rounds", "x", 1, 9, 1, nullptr, nullptr);
        var_item_set_flags(rounds, VAR_ITEM_FLAG_INFINITE_AT_MAX);
        // 9 is the upper end of the range given to the spinbox, the one value that the flag set
        // above concerns. A smaller value would leave the flag without a visible effect.
        var_item_set_value(rounds, 9);
        // The array stays in scope until the lambda ends, after the pictures are taken, so for
        // them it does not matter whether the list copies the names or keeps the pointers.
        const char* const levels[] = {"Low", "Mid", "High"};
        var_item_list_add_selector(back, "Volume", nullptr, levels, 3, nullptr, nullptr);
        var_item_list_add_switch(back, "Chime", nullptr, nullptr);
        Widget* back_base = var_item_list_get_base(back);
        // Two presses from the first of the four rows reach "Volume" whichever way Up moves: rows
        // 0, 1, 2 in one direction, or 0, 3, 2 with a wrap in the other. Adding or removing a row
        // breaks this, and OK would then open a different item.
        feed(back_base, InputKeyUp);
        feed(back_base, InputKeyUp);
        feed(back_base, InputKeyOk); /* editing the selector */
        // This press comes after OK, so the picture records what Up does in the edit state and not
        // one more move between rows.
        feed(back_base, InputKeyUp);
        gui_unlock(gui);
        expect_scene(gui, "var_item_list");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, LabelsProgressAndNavBar) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Widget* front_root = main_root(gui, GuiDisplayIdFront);
        Label* time = label_alloc(front_root);
        label_set_text(time, "25:00");
        label_set_text_font_size(time, LabelFontSizeLarge);
        widget_set_pos(label_get_base(time), 2, 0);
        ProgressBar* front_bar = progress_bar_alloc(front_root);
        widget_set_width(progress_bar_get_base(front_bar), 30);
        widget_set_height(progress_bar_get_base(front_bar), 4);
        widget_set_align(progress_bar_get_base(front_bar), AlignRightMid);
        progress_bar_set_value(front_bar, 40);

        Widget* back_root = main_root(gui, GuiDisplayIdBack);
        // The widgets below take the column's base as their parent, so the flex layout stacks them
        // in the order they are allocated: navigation bar, title, centred label, progress bar.
        // Moving an allocation changes the picture.
        FlexBox* column = flex_box_alloc(back_root);
        flex_box_set_flow(column, FlexBoxFlowColumn);
        flex_box_set_spacing(column, 4);
        widget_set_width(flex_box_get_base(column), LV_PCT(100));
        NavBar* nav = nav_bar_alloc(flex_box_get_base(column));
        nav_bar_set_header_text(nav, "Settings");
        nav_bar_push_location(nav, "Settings");
        // The second location is pushed on top of the first, so the bar is drawn with a path of
        // two steps and not just with its header.
        nav_bar_push_location(nav, "Wi-Fi");
        Label* title = label_alloc(flex_box_get_base(column));
        label_set_font(title, "/ext/shared/fonts/mivo_regular_9.font");
        // "#FFFFFF " opens the colour and the next "#" closes it, so "Home" is white, " network"
        // keeps the label's own colour and neither command is drawn. Formatting is switched on
        // only after the text is set, so the scene also covers that order.
        label_set_text(title, "#FFFFFF Home# network");
        label_set_inline_text_color_formatting(title, true);
        Label* centred = label_alloc(flex_box_get_base(column));
        // Centring needs spare width: a label as wide as its own text has none, and the alignment
        // would not show.
        widget_set_width(label_get_base(centred), LV_PCT(100));
        label_set_text_align(centred, TextAlignCenter);
        label_set_text_color(centred, Color{0x80, 0x80, 0x80, 0xFF});
        label_set_text(centred, "centred grey");
        ProgressBar* back_bar = progress_bar_alloc(flex_box_get_base(column));
        widget_set_height(progress_bar_get_base(back_bar), 6);
        progress_bar_set_value(back_bar, 65);
        gui_unlock(gui);
        expect_scene(gui, "labels");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, TitleCardAndQrCode) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        /* The title card and the QR code are made for the back display; the front shows an
         * image that no decoder takes. */
        Image* front = image_alloc(main_root(gui, GuiDisplayIdFront));
        // The refusal is part of what is tested. The image widget stays in place after it, so the
        // front picture shows what a widget without a usable source looks like.
        EXPECT_FALSE(image_set_source(front, "/ext/shared/images/broken.bin"));
        widget_set_align(image_get_base(front), AlignCenter);
        Widget* back_root = main_root(gui, GuiDisplayIdBack);
        TitleCard* back = title_card_alloc(back_root);
        title_card_set_icon(back, kNoIcon);
        title_card_set_title(back, "Pair");
        widget_set_width(title_card_get_base(back), 80);
        widget_set_align(title_card_get_base(back), AlignRightMid);
        QrCode* qr = qr_code_alloc(back_root);
        widget_set_align(qr_code_get_base(qr), AlignLeftMid);
        // Has to come before the update: setting the size creates the pixel buffer that
        // lv_qrcode_update draws the code into, and without a buffer the update fails.
        lv_qrcode_set_size(qr_code_get_qr(qr), 50);
        const char* url = "https://example.com/pair";
        // The length leaves out the terminating zero, so only the characters of the address are
        // encoded. Checking the result reports a failed encoding here and not merely as a picture
        // that differs.
        EXPECT_EQ(lv_qrcode_update(qr_code_get_qr(qr), url, (uint32_t)strlen(url)), LV_RESULT_OK);
        gui_unlock(gui);
        expect_scene(gui, "image_title_qr");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, CanvasCountdownAndMirror) {
    // Declared outside the run, so it is set up before the board is brought up and is destroyed
    // only after run_gui has returned.
    HalTestDataDir data_dir;
    TizoTestResult r = run_gui([](Gui* gui) {
        hal_test_board_up();
        tizo_hal_rtc_init();
        // Read only after the board and the RTC are up, and read once, so both countdowns are set
        // from the same moment.
        time_t now = (time_t)tizo_hal_rtc_get_timestamp();
        gui_lock(gui);
        Widget* front_root = main_root(gui, GuiDisplayIdFront);
        Canvas* canvas = canvas_alloc(front_root, 24, 16);
        canvas_set_line_color(canvas, Color{0x00, 0x80, 0xFF, 0xFF});
        // This line is drawn outside a begin and end pair and the rectangle inside one, so the
        // picture covers both ways of drawing. It runs from corner to corner of the 24 by 16
        // canvas, whose last column is 23 and last row 15.
        canvas_draw_line(canvas, 0, 15, 23, 0);
        canvas_draw_begin(canvas);
        canvas_set_line_color(canvas, Color{0xFF, 0xFF, 0xFF, 0xFF});
        canvas_set_fill_color(canvas, Color{0x20, 0xC0, 0x20, 0xFF});
        canvas_draw_rect(canvas, 2, 2, 8, 6, true);
        canvas_draw_end(canvas);
        Countdown* front_countdown = countdown_alloc(front_root);
        widget_set_align(countdown_get_base(front_countdown), AlignRightMid);
        countdown_set_text_color(front_countdown, Color{0x40, 0xA0, 0xFF, 0xFF});
        // The target lies 25 * 60 = 1500 seconds ahead, less than an hour, so the hour is zero and
        // this mode leaves it out.
        countdown_begin(front_countdown, now + 25 * 60, CountdownDirectionTimeLeft, CountdownShowHourWhenNonZero);

        Widget* back_root = main_root(gui, GuiDisplayIdBack);
        DisplayMirror* mirror = display_mirror_alloc(back_root);
        widget_set_height(display_mirror_get_base(mirror), 50);
        Countdown* back_countdown = countdown_alloc(back_root);
        widget_set_align(countdown_get_base(back_countdown), AlignBottomMid);
        // 3725 seconds are 3600 + 2 * 60 + 5, a start 1 hour, 2 minutes and 5 seconds ago. Hours,
        // minutes and seconds all differ, so a mix-up between them would show in the picture.
        countdown_begin(back_countdown, now - 3725, CountdownDirectionTimeSince, CountdownShowHourAlways);
        gui_unlock(gui);
        expect_scene(gui, "canvas_countdown_mirror");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, SnapshotAndOverlapFader) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Widget* front_root = main_root(gui, GuiDisplayIdFront);
        Label* text = label_alloc(front_root);
        label_set_text(text, "BLUR 12:34");
        label_set_text_color(text, Color{0x30, 0xD0, 0xFF, 0xFF});
        widget_set_align(label_get_base(text), AlignCenter);
        // The label has to reach the screen before it can be captured. The lock is let go for the
        // wait, so the GUI can draw it, and taken again for the capture.
        gui_unlock(gui);
        settle();
        gui_lock(gui);
        /* The frozen, blurred and dimmed copy covers the live label. */
        SnapImage* snap = snap_image_alloc(front_root);
        snap_image_set_effect(snap, SnapImageEffectBlur, 127);
        snap_image_set_effect(snap, SnapImageEffectDim, 64);
        snap_image_capture_display(snap);
        // Changed after the capture on purpose: if the live label showed through, or the copy were
        // taken later than asked, the front picture would read "changed".
        label_set_text(text, "changed");

        Widget* back_root = main_root(gui, GuiDisplayIdBack);
        Widget* stripes = widget_alloc(back_root);
        for(int i = 0; i < 8; i++) {
            Widget* stripe = widget_alloc(stripes);
            widget_set_width(stripe, 6);
            // The stripes start at x 4, 22, 40 and so on up to 4 + 7 * 18 = 130, and the last ends
            // at 135, within the 148 pixels of the fader below. They give it a bright pattern, on
            // which a fade can be seen.
            widget_set_pos(stripe, 4 + i * 18, 0);
            widget_set_background_color(stripe, Color{0xFF, 0xFF, 0xFF, 0xFF});
        }
        Widget* target = widget_alloc(back_root);
        widget_set_width(target, 148);
        widget_set_height(target, 30);
        widget_set_background_color(target, Color{0x00, 0x00, 0x00, 0xFF});
        // Allocated after the stripes and the target, so it is drawn over both. A fader created
        // before them would lie under the stripes it is meant to fade.
        OverlapFader* below = overlap_fader_alloc(back_root);
        widget_set_width(overlap_fader_get_base(below), 148);
        widget_set_height(overlap_fader_get_base(below), 24);
        overlap_fader_align_to(below, target, OverlapFaderSideBottom);
        OverlapFader* left = overlap_fader_alloc(back_root);
        widget_set_width(overlap_fader_get_base(left), 30);
        widget_set_height(overlap_fader_get_base(left), 26);
        Widget* right_target = widget_alloc(back_root);
        widget_set_width(right_target, 40);
        widget_set_height(right_target, 26);
        widget_set_align(right_target, AlignBottomRight);
        // Comes last because the target is created, sized and moved to its corner only after the
        // fader exists. Aligning earlier would have no finished target to go by.
        overlap_fader_align_to(left, right_target, OverlapFaderSideLeft);
        gui_unlock(gui);
        expect_scene(gui, "snapshot_fader");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(WidgetGolden, MirrorCard) {
    TizoTestResult r = run_gui([](Gui* gui) {
        gui_lock(gui);
        Label* front = label_alloc(main_root(gui, GuiDisplayIdFront));
        label_set_text(front, "25:00 WORK");
        label_set_text_color(front, Color{0x20, 0x60, 0xFF, 0xFF});
        widget_set_align(label_get_base(front), AlignCenter);
        MirrorCard* card = mirror_card_alloc(main_root(gui, GuiDisplayIdBack));
        mirror_card_set_header_text(card, "ACTIVE");
        // The footer texts are plain strings handed in here. This "25:00" matches the front label
        // only because both are written that way, so change the two together.
        mirror_card_set_footer_primary_text(card, "25:00");
        mirror_card_set_footer_secondary_text(card, "left");
        gui_unlock(gui);
        expect_scene(gui, "mirror_card");
    });
    EXPECT_TRUE(r.finished) << r.log;
}
