// The animation widgets on a running storage service, stepped in virtual time: the player's
// timer and section sequencing, the animation menu's transitions, the animated title card's
// bounce, the animated menu icon and the transition overlay's phases.
#include "gui_test_support.h"

#include <anim_menu.h>
#include <anim_title_card.h>
#include <anim_writer.h>
#include <menu.h>
#include <storage.h>
#include <transition_overlay.h>

#include <anim_player_record.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace gui_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Fills w * h pixels with three bytes each, red first, while the player's canvas and the display
// buffer hold blue first. The duration counts steps of the file's frame rate.
anim_writer::Frame solid(uint8_t w, uint8_t h, uint8_t red, uint8_t duration = 1) {
    anim_writer::Frame f;
    f.duration = duration;
    for(int i = 0; i < w * h; i++) f.rgb.insert(f.rgb.end(), {red, 0, 0});
    return f;
}

/* A file of frames whose red level is the frame's number (10, 20, ...), so a picture tells
 * which frame stands. */
Bytes numbered(uint8_t w, uint8_t h, uint8_t fps, size_t count, const std::vector<anim_writer::Section>& sections = {}) {
    anim_writer::Options options;
    options.width = w;
    options.height = h;
    options.fps = fps;
    std::vector<anim_writer::Frame> frames;
    // Levels start at 10, so 0 stays free to mean that no picture is there. The cast limits the
    // count: frame 25 gets 250, and frame 26 would wrap from 260 to 4.
    for(size_t i = 0; i < count; i++) frames.push_back(solid(w, h, (uint8_t)(10 * (i + 1))));
    std::string error;
    Bytes b = anim_writer::encode(options, frames, sections, &error);
    EXPECT_FALSE(b.empty()) << error;
    return b;
}

// Opens and closes the storage record on each call, so the storage service must be running. The
// mkdir results are ignored because an earlier call may have made the directories already; the
// write is what gets checked.
void put(const char* path, const Bytes& bytes) {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    storage_simply_mkdir(storage, "/ext/shared");
    storage_simply_mkdir(storage, "/ext/shared/animations");
    EXPECT_TRUE(storage_simply_write_entire_file(storage, path, bytes.data(), bytes.size())) << path;
    tizo_record_close(RECORD_STORAGE);
}

/* The red level of the player's picture (its first pixel). */
uint8_t shown(AnimPlayer* player) {
    // The buffer holds blue first, so byte 2 is the red of the first pixel. Without a canvas
    // buffer the result is 0, a level that numbered never uses.
    return player->canvas_buf ? player->canvas_buf[2] : 0;
}

// The two lists can differ in length: infos gets an entry for each step, reds one for each step
// that changed the picture.
struct Steps {
    std::vector<AnimFileFrameInfo> infos;
    std::vector<uint8_t> reds;
};

/* The pictures in the order they stood, each once (a looped single frame may load again). */
std::vector<uint8_t> runs(const std::vector<uint8_t>& reds) {
    // Merges neighbours only, so a picture that comes back later is kept: 10, 20, 20, 10 becomes
    // 10, 20, 10.
    std::vector<uint8_t> out;
    for(uint8_t red : reds)
        if(out.empty() || out.back() != red) out.push_back(red);
    return out;
}

/* The pictures that followed the one on show before (from), each once. */
std::vector<uint8_t> runs_after(const std::vector<uint8_t>& reds, uint8_t from) {
    // Sampling starts before the next step, so the old picture usually leads the list. Only that
    // leading entry goes: with from 40, the samples 40, 50, 60, 40 give 50, 60, 40.
    std::vector<uint8_t> out = runs(reds);
    if(!out.empty() && out.front() == from) out.erase(out.begin());
    return out;
}

// The context is the test's Steps object, which has to outlive the player's use of this callback.
// The info is copied, so the entries stay readable after the step.
void record_step(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    Steps* steps = static_cast<Steps*>(context);
    steps->infos.push_back(*info);
    if(!(info->flags & AnimFileFrameFlagNoChange)) steps->reds.push_back(shown(player));
}

/* The red level the front display shows at the widget's top left corner, read from the frame
 * buffer (RGB888, blue first). */
uint8_t on_screen(Gui* gui, Widget* widget) {
    // Takes the GUI lock itself, so the tests call it with the lock released. The layout is
    // brought up to date first, because otherwise the coordinates could still be those from before
    // the last change.
    gui_lock(gui);
    lv_obj_update_layout(&widget->obj);
    lv_area_t area;
    lv_obj_get_coords(&widget->obj, &area);
    gui_unlock(gui);
    const std::vector<uint8_t> frame = display_frame(gui, GuiDisplayIdFront);
    // Three bytes per pixel, with red last. On a display 72 pixels wide, a widget at (10, 5) reads
    // byte (5 * 72 + 10) * 3 + 2 = 1112.
    return frame[((size_t)area.y1 * FRONT_DISPLAY_WIDTH + (size_t)area.x1) * 3 + 2];
}

/* What the display showed there, sampled every 5 ms of virtual time for ms. */
std::vector<uint8_t> watch(Gui* gui, Widget* widget, uint32_t ms) {
    // At 10 frames per second a picture stands for 100 ms, or about 20 samples, so a single frame
    // cannot slip between two of them. The virtual clock moves on by ms in total.
    std::vector<uint8_t> reds;
    for(uint32_t t = 0; t < ms; t += 5) {
        settle(5);
        reds.push_back(on_screen(gui, widget));
    }
    return reds;
}

} // namespace

// Follows one player from empty to loaded, paused and refused. Each block of checks holds the GUI
// lock, and the lock is released around settle so that the GUI can run its timers.
TEST(AnimWidgets, PlayerTimerSourceAndSteps) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        put("/ext/ten.anim", numbered(4, 2, 10, 4));
        put("/ext/still.anim", numbered(4, 2, 0, 1));
        gui_lock(gui);
        AnimPlayer* player = anim_player_alloc(main_root(gui, GuiDisplayIdFront));
        EXPECT_FALSE(anim_player_start(player)); /* nothing loaded */
        EXPECT_FALSE(anim_player_set_section(player, AnimFilePlayFlagNone, "default"));
        EXPECT_FALSE(anim_player_set_source(player, "/ext/missing.anim"));
        lv_obj_update_layout(player->canvas);
        // A failed load shows the error icon in place of a picture, so the canvas takes the icon's
        // width of 9 instead of a width from a file.
        EXPECT_EQ(lv_obj_get_width(player->canvas), 9); /* the error icon */
        EXPECT_TRUE(anim_player_set_source(player, "/ext/ten.anim"));
        // 10 frames per second give 1000 / 10 = 100 ms per step.
        EXPECT_EQ(player->timer->period, 100u);
        lv_obj_update_layout(player->canvas);
        EXPECT_EQ(lv_obj_get_width(player->canvas), 4);
        EXPECT_EQ(lv_obj_get_height(player->canvas), 2);
        Steps steps;
        anim_player_set_frame_callback(player, record_step, &steps);
        gui_unlock(gui);
        settle(950); /* steps at 0, 100, ... 900 ms */
        gui_lock(gui);
        EXPECT_EQ(steps.infos.size(), 10u);
        // Ten steps over four frames: two full rounds and the first two frames of a third. No
        // section was set, so the whole file loops.
        EXPECT_EQ(steps.reds, (std::vector<uint8_t>{10, 20, 30, 40, 10, 20, 30, 40, 10, 20}));
        // Entry 3 is the fourth frame, the end of the file. It is marked as last and as looping at
        // once, because the next step goes back to the first frame.
        EXPECT_TRUE(steps.infos[3].flags & AnimFileFrameFlagLast);
        EXPECT_TRUE(steps.infos[3].flags & AnimFileFrameFlagLooping);

        /* The same path again does not restart it. */
        AnimFile* file = player->file;
        EXPECT_TRUE(anim_player_set_source(player, "/ext/ten.anim"));
        EXPECT_EQ(player->file, file);
        EXPECT_FALSE(lv_timer_get_paused(player->timer));
        EXPECT_TRUE(anim_player_pause(player));
        // Read while the lock is held, so no step can come between the pause and the count. The
        // 500 ms that follow would have held five more steps.
        size_t paused_at = steps.infos.size();
        gui_unlock(gui);
        settle(500);
        gui_lock(gui);
        EXPECT_EQ(steps.infos.size(), paused_at);

        /* A file without a frame rate would step at every pass of the GUI: it is refused. */
        EXPECT_FALSE(anim_player_set_source(player, "/ext/still.anim"));
        // The refusal also lets go of the file that was loaded before, so the player does not fall
        // back to the old animation.
        EXPECT_EQ(player->file, nullptr);
        EXPECT_TRUE(lv_timer_get_paused(player->timer));
        // A null path empties the player and reports false, the same result as a failed load.
        EXPECT_FALSE(anim_player_set_source(player, nullptr));
        EXPECT_EQ(player->file, nullptr);
        // The player holds a pointer to steps, a local of this body, so it is freed before steps
        // goes out of scope.
        anim_player_free(player);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(AnimWidgets, PlayerSectionsChain) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        // The bounds are inclusive: intro is frames 0 and 1 (red 10 and 20), loop is frames 4 and
        // 5 (red 50 and 60). Frames 2 and 3 belong to no section, so a 30 or 40 in the result
        // would mean that the player ran past the end of the intro.
        put("/ext/sections.anim", numbered(2, 2, 10, 6, {{"intro", 0, 1}, {"loop", 4, 5}}));
        gui_lock(gui);
        AnimPlayer* player = anim_player_alloc(main_root(gui, GuiDisplayIdFront));
        Steps steps;
        anim_player_set_frame_callback(player, record_step, &steps);
        EXPECT_TRUE(anim_player_set_source(player, "/ext/sections.anim"));
        EXPECT_TRUE(anim_player_set_section(player, AnimFilePlayFlagNone, "intro"));
        // FinishCurrent queues the section behind the intro instead of cutting it off, and Loop
        // makes it repeat once it has begun.
        EXPECT_TRUE(anim_player_set_section(
            player, (AnimFilePlayFlag)(AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop), "loop"));
        // An unknown name is refused without disturbing the intro or the loop queued behind it, as
        // the sequence below shows.
        EXPECT_FALSE(anim_player_set_section(player, AnimFilePlayFlagNone, "outro"));
        gui_unlock(gui);
        // Steps fall at 0, 100, ... 700 ms, eight in all, which matches the eight levels expected
        // below.
        settle(750);
        gui_lock(gui);
        /* The intro once, then the loop after it, round and round. */
        EXPECT_EQ(steps.reds, (std::vector<uint8_t>{10, 20, 50, 60, 50, 60, 50, 60}));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A section that ends without a loop leaves its last picture standing: the player stops stepping
 * and the display is not drawn again until another section is set, which plays on the beat the
 * player kept; a frame that lasts several steps is drawn once. */
TEST(AnimWidgets, PlayerRestsAfterAFinishedSection) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        anim_writer::Options options;
        options.width = 2;
        options.height = 2;
        options.fps = 10;
        std::string error;
        // Section bounds count steps, not pictures. The second picture lasts three steps, so the
        // file runs as step 0, steps 1 to 3 and step 4. That makes "once" 0 to 3 with the first
        // two pictures, and "again" step 4 alone with the third.
        Bytes file = anim_writer::encode(options, {solid(2, 2, 10), solid(2, 2, 20, 3), solid(2, 2, 30)},
            {{"once", 0, 3}, {"again", 4, 4}}, &error);
        ASSERT_FALSE(file.empty()) << error;
        put("/ext/once.anim", file);
        gui_lock(gui);
        AnimPlayer* player = anim_player_alloc(main_root(gui, GuiDisplayIdFront));
        Steps steps;
        anim_player_set_frame_callback(player, record_step, &steps);
        EXPECT_TRUE(anim_player_set_source(player, "/ext/once.anim"));
        EXPECT_TRUE(anim_player_set_section(player, AnimFilePlayFlagNone, "once"));
        gui_unlock(gui);
        settle(1000);
        gui_lock(gui);
        // Four steps but two entries: the steps that merely prolong the second picture carry the
        // NoChange flag, and record_step leaves them out of reds.
        EXPECT_EQ(steps.reds, (std::vector<uint8_t>{10, 20}));
        ASSERT_FALSE(steps.infos.empty());
        EXPECT_TRUE(steps.infos.back().flags & AnimFileFrameFlagFinished);
        EXPECT_TRUE(lv_timer_get_paused(player->timer));
        size_t rested_at = steps.infos.size();
        // Both counters are taken under the lock once the player has come to rest. A second of
        // virtual time must then leave them as they are.
        int draws = frames().front_draws;
        gui_unlock(gui);
        settle(1000);
        gui_lock(gui);
        EXPECT_EQ(steps.infos.size(), rested_at);
        EXPECT_EQ(frames().front_draws, draws) << "a picture that stands is not drawn again";

        // The timer's last run marks the beat. After the resume it may have moved on, but only by
        // whole periods of 100 ms; a timer restarted at the moment of the call could leave a
        // remainder.
        uint32_t beat = player->timer->last_run;
        EXPECT_TRUE(anim_player_set_section(player, AnimFilePlayFlagNone, "again"));
        EXPECT_FALSE(lv_timer_get_paused(player->timer));
        EXPECT_EQ((player->timer->last_run - beat) % 100, 0u) << "the steps keep their beat";
        gui_unlock(gui);
        // Long enough for the next beat, at most 100 ms away, and for the display to draw the new
        // picture.
        settle(300);
        gui_lock(gui);
        EXPECT_EQ(steps.reds, (std::vector<uint8_t>{10, 20, 30}));
        EXPECT_GT(frames().front_draws, draws);

        /* Paused by its owner, a new section does not start it. */
        EXPECT_TRUE(anim_player_pause(player));
        // The section is accepted, but a pause by the owner differs from the rest after a finished
        // section: setting a section ends the rest and leaves the pause in force.
        EXPECT_TRUE(anim_player_set_section(player, AnimFilePlayFlagNone, "once"));
        EXPECT_TRUE(lv_timer_get_paused(player->timer));
        anim_player_free(player);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* What the GUI redrew, as the clip areas of a full-screen backdrop's draws. */
std::vector<lv_area_t> g_redrawn;

// The clip area of the layer is the part of the screen being redrawn. The list is filled while the
// GUI draws, so the test reads and clears it under the lock.
void record_redraw(lv_event_t* e) {
    g_redrawn.push_back(lv_event_get_layer(e)->_clip_area);
}

// The three frames are a plain picture, the same with one pixel changed, and an exact repeat. Each
// wait covers one step, so the redrawn areas can be assigned to a single frame.
TEST(AnimWidgets, PlayerRedrawsOnlyWhatAFrameChanges) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        anim_writer::Options options;
        options.width = 4;
        options.height = 2;
        options.fps = 10;
        anim_writer::Frame first = solid(4, 2, 10), second = first;
        // Row 1, column 3 of a picture 4 wide is pixel 7, so its red is byte 21.
        second.rgb[(1 * 4 + 3) * 3] = 99; /* pixel (3, 1) */
        std::string error;
        Bytes file = anim_writer::encode(options, {first, second, second}, {}, &error);
        EXPECT_FALSE(file.empty()) << error;
        put("/ext/spot.anim", file);
        gui_lock(gui);
        // Created before the player, so it lies beneath it, and as large as the display, so a
        // redraw anywhere falls within it.
        lv_obj_t* backdrop = lv_obj_create(reinterpret_cast<lv_obj_t*>(main_root(gui, GuiDisplayIdFront)));
        lv_obj_set_size(backdrop, 72, 16);
        lv_obj_add_event_cb(backdrop, record_redraw, LV_EVENT_DRAW_MAIN, nullptr);
        AnimPlayer* player = anim_player_alloc(main_root(gui, GuiDisplayIdFront));
        // With the picture at (10, 5), its pixel (3, 1) lands at (13, 6) on the display, the
        // position checked below.
        lv_obj_set_pos(reinterpret_cast<lv_obj_t*>(player), 10, 5);
        EXPECT_TRUE(anim_player_set_source(player, "/ext/spot.anim"));
        gui_unlock(gui);
        settle(50); /* the first frame */
        gui_lock(gui);
        lv_area_t canvas;
        lv_obj_get_coords(player->canvas, &canvas);
        EXPECT_EQ(canvas.x1, 10);
        EXPECT_EQ(canvas.y1, 5);
        // The first frame changes the whole picture. Its areas are dropped so that the check below
        // sees the second frame alone.
        g_redrawn.clear();
        gui_unlock(gui);
        // Virtual time goes from 50 to 150 ms, so the step at 100 ms is the only one in between.
        settle(100); /* the second: one pixel changed */
        std::vector<uint8_t> picture = display_frame(gui, GuiDisplayIdFront);
        auto red_at = [&](int x, int y) { return picture[((size_t)y * 72 + x) * 3 + 2]; }; /* B, G, R */
        EXPECT_EQ(red_at(13, 6), 99);
        EXPECT_EQ(red_at(12, 6), 10);
        EXPECT_EQ(red_at(10, 5), 10);
        gui_lock(gui);
        EXPECT_FALSE(g_redrawn.empty());
        // LVGL areas include both ends, so x1 equal to x2 and y1 equal to y2 means exactly one
        // pixel. A redraw of the whole canvas would fail here.
        for(const lv_area_t& a : g_redrawn) {
            EXPECT_EQ(a.x1, 13);
            EXPECT_EQ(a.x2, 13);
            EXPECT_EQ(a.y1, 6);
            EXPECT_EQ(a.y2, 6);
        }
        g_redrawn.clear();
        int draws = frames().front_draws;
        gui_unlock(gui);
        settle(100); /* the third: the same picture */
        gui_lock(gui);
        // The third step does run, at 200 ms, but it finds no difference and marks nothing for
        // redrawing.
        EXPECT_TRUE(g_redrawn.empty());
        EXPECT_EQ(frames().front_draws, draws) << "an unchanged picture is not drawn again";
        anim_player_free(player);
        lv_obj_delete(backdrop);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Key presses go straight into the menu's base widget, and the result is read off the display
// instead of the menu's state. In this way both the order of the pictures and the moments without
// a change are covered.
TEST(AnimWidgets, AnimMenuTransitions) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        /* Options are single frames (red 10, 40 and 70), transitions two frames each. */
        put("/ext/picker.anim", numbered(2, 2, 10, 7,
                                    {{"item-0", 0, 0}, {"transition-0-to-1", 1, 2}, {"item-1", 3, 3},
                                        {"transition-2-to-1", 4, 5}, {"item-2", 6, 6}}));
        gui_lock(gui);
        AnimMenu* menu = anim_menu_alloc(main_root(gui, GuiDisplayIdFront));
        Widget* base = anim_menu_get_base(menu);
        std::vector<size_t> chosen;
        // The lambda captures nothing, so it converts to a plain function pointer; the vector
        // reaches it through the context.
        anim_menu_set_callback(menu, [](size_t index, void* context) {
            static_cast<std::vector<size_t>*>(context)->push_back(index);
        }, &chosen);
        EXPECT_TRUE(anim_menu_set_source(menu, "/ext/picker.anim", 3));
        // Sends a short press and returns whether the menu consumed it. The calls are made with
        // the GUI lock held, since widget_input works directly on the objects.
        auto key = [&](InputKey k) {
            InputEvent event = {(uint8_t)k, (uint8_t)InputTypeShort, 0, 0};
            return widget_input(base, &event);
        };
        gui_unlock(gui);
        settle(250);
        EXPECT_EQ(on_screen(gui, base), 10);
        gui_lock(gui);
        EXPECT_TRUE(key(InputKeyUp)); /* 0 -> 1 through its transition */
        gui_unlock(gui);
        // 10 stands until the next step and is dropped; then come the two transition frames and
        // the single frame of item-1. 350 ms leave room for three steps of 100 ms.
        EXPECT_EQ(runs_after(watch(gui, base, 350), 10), (std::vector<uint8_t>{20, 30, 40}));
        gui_lock(gui);
        EXPECT_TRUE(key(InputKeyUp)); /* 1 -> 2: no transition section, the picture stays */
        gui_unlock(gui);
        EXPECT_EQ(runs(watch(gui, base, 300)), (std::vector<uint8_t>{40})) << "the picture stays";
        gui_lock(gui);
        EXPECT_TRUE(key(InputKeyUp)); /* at the last option: stays, plays nothing new */
        EXPECT_TRUE(key(InputKeyOk));
        // The display still shows 40, the picture of option 1, so the index passed to the callback
        // is the proof that the selection has moved to 2. The Up at the last option did not wrap
        // to 0.
        EXPECT_EQ(chosen, (std::vector<size_t>{2}));
        EXPECT_TRUE(key(InputKeyDown)); /* 2 -> 1: the transition, then item-1 looped */
        gui_unlock(gui);
        // 50 and 60 are the section "transition-2-to-1", and the closing 40 is item-1 again. The
        // leading 40 that runs_after removes is the picture left from before the press.
        EXPECT_EQ(runs_after(watch(gui, base, 450), 40), (std::vector<uint8_t>{50, 60, 40}));
        gui_lock(gui);
        EXPECT_TRUE(key(InputKeyStart));
        // Back is not consumed, so the menu leaves it to whoever handles it next, and no choice is
        // reported.
        EXPECT_FALSE(key(InputKeyBack));
        EXPECT_EQ(chosen, (std::vector<size_t>{2, 1}));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The title and the icon ride on the background animation, so the checks read their vertical shift
// after a known number of background steps.
TEST(AnimWidgets, AnimTitleCardBounces) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        put("/ext/shared/animations/wave_invitation_72x16.anim", numbered(72, 16, 10, 8));
        put("/ext/icon.anim", numbered(8, 8, 10, 2, {{"spin", 0, 1}}));
        gui_lock(gui);
        AnimTitleCard* card = anim_title_card_alloc(main_root(gui, GuiDisplayIdFront));
        lv_obj_t* obj = &anim_title_card_get_base(card)->obj;
        // The parts are reached by their place among the card's children: 0 background, 1 icon, 2
        // title. A change in the order in which the card creates them breaks these casts.
        AnimPlayer* background = reinterpret_cast<AnimPlayer*>(lv_obj_get_child(obj, 0));
        AnimPlayer* icon = reinterpret_cast<AnimPlayer*>(lv_obj_get_child(obj, 1));
        lv_obj_t* title = lv_obj_get_child(obj, 2);
        anim_title_card_set_icon(card, "/ext/icon.anim");
        anim_title_card_set_title(card, "Focus");
        EXPECT_STREQ(lv_label_get_text(title), "Focus");
        // Setting the icon loads it without running it; it waits for a call that names a section.
        EXPECT_TRUE(lv_timer_get_paused(icon->timer));
        EXPECT_TRUE(lv_obj_has_flag(&background->base.obj, LV_OBJ_FLAG_HIDDEN));
        anim_title_card_run_background_anim(card);
        EXPECT_FALSE(lv_obj_has_flag(&background->base.obj, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(gui);
        /* Steps at 0, 100, ... 700 ms; each reports the index it started from, so the last one
         * reports 6, whose entry in the table is 2 px. */
        settle(750);
        gui_lock(gui);
        EXPECT_EQ(lv_obj_get_style_translate_y(title, LV_PART_MAIN), 2);
        EXPECT_EQ(lv_obj_get_style_translate_y(&icon->base.obj, LV_PART_MAIN), 2);
        gui_unlock(gui);
        // Eight frames at 100 ms take 800 ms and 1250 ms have passed by now, so a looping
        // background would still be visible and running.
        settle(500); /* the wave ends once: hidden and paused */
        gui_lock(gui);
        EXPECT_TRUE(lv_obj_has_flag(&background->base.obj, LV_OBJ_FLAG_HIDDEN));
        EXPECT_TRUE(lv_timer_get_paused(background->timer));
        anim_title_card_run_icon_anim(card, "spin");
        EXPECT_FALSE(lv_timer_get_paused(icon->timer));
        // Checked before the bad name is used, so the message found afterwards can only come from
        // "wobble".
        EXPECT_EQ(tizo_test_log_so_far().find("section"), std::string::npos);
        anim_title_card_run_icon_anim(card, "wobble");
        EXPECT_NE(tizo_test_log_so_far().find("icon doesn't have \"wobble\" section"), std::string::npos);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Both rows use the same file, so whether an icon runs depends on the focus alone.
TEST(AnimWidgets, MenuIconAnimatesWhileFocused) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        put("/ext/icon.anim", numbered(8, 8, 10, 2));
        gui_lock(gui);
        Menu* menu = menu_alloc(main_root(gui, GuiDisplayIdBack));
        menu_add_item(menu, "Timer", "/ext/icon.anim", nullptr, 0, nullptr, nullptr);
        menu_add_item(menu, "Sound", "/ext/icon.anim", nullptr, 1, nullptr, nullptr);
        lv_obj_t* base = &menu_get_base(menu)->obj;
        // Child 1 of a row is its animated icon. Child 0 is the one that must stay hidden when the
        // icon is an animation.
        auto icon_of = [&](int32_t row) { return reinterpret_cast<AnimPlayer*>(lv_obj_get_child(lv_obj_get_child(base, row), 1)); };
        EXPECT_EQ(lv_obj_get_class(&icon_of(0)->base.obj), &menu_icon_animated_lvgl_class);
        EXPECT_TRUE(lv_obj_has_flag(lv_obj_get_child(lv_obj_get_child(base, 0), 0), LV_OBJ_FLAG_HIDDEN));
        // The first row added to a group is focused at once, so its icon runs without a key press.
        EXPECT_FALSE(lv_timer_get_paused(icon_of(0)->timer));
        EXPECT_TRUE(lv_timer_get_paused(icon_of(1)->timer));
        // Up moves to the next object in the group, here from row 0 to row 1: the first icon must
        // stop and the second start.
        InputEvent up = {(uint8_t)InputKeyUp, (uint8_t)InputTypeShort, 0, 0};
        widget_input(menu_get_base(menu), &up);
        EXPECT_TRUE(lv_timer_get_paused(icon_of(0)->timer));
        EXPECT_FALSE(lv_timer_get_paused(icon_of(1)->timer));
        EXPECT_TRUE(lv_obj_has_state(&icon_of(1)->base.obj, LV_STATE_FOCUSED));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The overlay covers the old picture in 200 ms and uncovers the new one in 300 ms. The waits place
// the checks at 100, 250 and 600 ms: halfway through covering, early in uncovering, and after the
// end at 500 ms.
TEST(AnimWidgets, TransitionOverlayColorPhases) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        gui_lock(gui);
        Widget* root = main_root(gui, GuiDisplayIdFront);
        TransitionOverlay* overlay = transition_overlay_alloc(root);
        lv_obj_t* obj = &transition_overlay_get_base(overlay)->obj;
        // Child 0 holds the frozen old picture and child 1 the colour that covers it; both are
        // found by the order in which they were created.
        lv_obj_t* snap = lv_obj_get_child(obj, 0);
        lv_obj_t* color = lv_obj_get_child(obj, 1);
        Widget* pressed = widget_alloc(root);
        TransitionOverlayPreset preset = {};
        preset.type = TransitionOverlayTypeColor;
        preset.blend_mode = TransitionOverlayBlendModeNormal;
        preset.timings.in_ms = 200;
        preset.timings.out_ms = 300;
        preset.effect = TransitionOverlayEffectPress;
        preset.color = Color{0, 0, 0, 0xFF};
        transition_overlay_set_preset(overlay, &preset);
        transition_overlay_set_pressed_widget(overlay, pressed);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        // A start without a preceding show has no effect, so no animation may be running
        // afterwards.
        transition_overlay_start(overlay); /* not shown: nothing */
        EXPECT_EQ(lv_anim_count_running(), 0);

        transition_overlay_show(overlay);
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        EXPECT_TRUE(lv_obj_has_flag(color, LV_OBJ_FLAG_HIDDEN));
        transition_overlay_start(overlay);
        EXPECT_FALSE(lv_obj_has_flag(color, LV_OBJ_FLAG_HIDDEN));
        // The colour layer is visible as soon as the overlay starts, but fully transparent, so the
        // first picture does not jump.
        EXPECT_EQ(lv_obj_get_style_bg_opa(color, LV_PART_MAIN), 0);
        gui_unlock(gui);
        settle(100);
        gui_lock(gui);
        EXPECT_FALSE(lv_obj_has_flag(snap, LV_OBJ_FLAG_HIDDEN)); /* still covering */
        EXPECT_GT(lv_obj_get_y(snap), 0); /* pressed down */
        // The widget under the overlay moves down together with the frozen picture, so the two
        // stay in line when one gives way to the other.
        EXPECT_EQ(lv_obj_get_y(&pressed->obj), lv_obj_get_y(snap));
        gui_unlock(gui);
        settle(150);
        gui_lock(gui);
        EXPECT_TRUE(lv_obj_has_flag(snap, LV_OBJ_FLAG_HIDDEN)); /* covered: the old picture is gone */
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(gui);
        settle(350);
        gui_lock(gui);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)); /* uncovered and done */
        // Once finished, the parts are back in their starting state, with the frozen picture
        // unhidden and at y 0, while the overlay as a whole is hidden.
        EXPECT_FALSE(lv_obj_has_flag(snap, LV_OBJ_FLAG_HIDDEN));
        EXPECT_EQ(lv_obj_get_y(snap), 0);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(AnimWidgets, TransitionOverlayMaskTakesMultiplyOrAdd) {
    // Runs the whole scenario for one blend mode and returns the result, so that one call can be
    // expected to finish and the other to crash.
    auto run_mask = [](TransitionOverlayBlendMode mode) {
        return run_gui_with_storage([mode](Gui* gui) {
            // Four frames at 20 per second last 4 * 50 = 200 ms, the sum of the two phases set
            // below.
            put("/ext/mask.anim", numbered(72, 16, 20, 4));
            gui_lock(gui);
            TransitionOverlay* overlay = transition_overlay_alloc(main_root(gui, GuiDisplayIdFront));
            TransitionOverlayPreset preset = {};
            preset.type = TransitionOverlayTypeMask;
            preset.blend_mode = mode;
            preset.timings.in_ms = 100;
            preset.timings.out_ms = 100;
            preset.file_path = "/ext/mask.anim";
            transition_overlay_set_preset(overlay, &preset);
            // Child 2 is the mask player. The preset loads its file but leaves it paused until the
            // overlay starts.
            AnimPlayer* mask = reinterpret_cast<AnimPlayer*>(lv_obj_get_child(&transition_overlay_get_base(overlay)->obj, 2));
            EXPECT_TRUE(lv_timer_get_paused(mask->timer));
            transition_overlay_show(overlay);
            transition_overlay_start(overlay);
            EXPECT_FALSE(lv_timer_get_paused(mask->timer));
            EXPECT_EQ(lv_obj_get_style_blend_mode(&mask->base.obj, LV_PART_MAIN), LV_BLEND_MODE_ADDITIVE);
            gui_unlock(gui);
            settle(300);
            gui_lock(gui);
            EXPECT_TRUE(lv_obj_has_flag(&transition_overlay_get_base(overlay)->obj, LV_OBJ_FLAG_HIDDEN));
            gui_unlock(gui);
        });
    };
    TizoTestResult r = run_mask(TransitionOverlayBlendModeAdd);
    EXPECT_TRUE(r.finished) << r.log;
    // A mask with the normal blend mode is refused by a tizo_check, which ends the run, so the
    // expected result is the crash and its message.
    EXPECT_LVGL_CRASH(run_mask(TransitionOverlayBlendModeNormal), "tizo_check failed");
}

namespace {

/* Read before the runtime starts, on the test's own thread. */
Bytes host_asset(const std::string& name) {
    // A missing file gives an empty result instead of an error, so the caller has to check for
    // that.
    std::ifstream in(std::string(TAVRIK_TEST_ASSETS_DIR) + "/anim/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

/* An 8 x 8 icon of two frames: a square that moves from left to right. */
Bytes icon() {
    anim_writer::Options options;
    options.width = 8;
    options.height = 8;
    options.fps = 10;
    std::vector<anim_writer::Frame> frames(2);
    for(int f = 0; f < 2; f++) {
        for(int y = 0; y < 8; y++)
            for(int x = 0; x < 8; x++) {
                // The square is 3 wide and 4 high: columns 1 to 3 in frame 0 and 4 to 6 in frame
                // 1, rows 2 to 5 in both. It moves by exactly its own width, so the two frames
                // share no lit pixel.
                bool lit = y >= 2 && y < 6 && x >= 1 + 3 * f && x < 4 + 3 * f;
                frames[f].rgb.insert(frames[f].rgb.end(), {(uint8_t)(lit ? 0xFF : 0), (uint8_t)(lit ? 0xC0 : 0), 0});
            }
    }
    std::string error;
    return anim_writer::encode(options, frames, {{"spin", 0, 1}}, &error);
}

} // namespace

// Compares both displays with stored pictures: the title card on the front, a player and a menu on
// the back. The pictures depend on the virtual time at which they are taken, so another wait or
// another frame rate needs new ones.
TEST(AnimWidgetsGolden, TitleCardPlayerAndMenuIcons) {
    Bytes sweep = host_asset("front_sweep_72x16.anim");
    ASSERT_FALSE(sweep.empty());
    // Capturing by reference is enough, because sweep outlives the run, which returns before the
    // test ends.
    TizoTestResult r = run_gui_with_storage([&](Gui* gui) {
        put("/ext/shared/animations/wave_invitation_72x16.anim", sweep);
        put("/ext/sweep.anim", sweep);
        put("/ext/icon.anim", icon());
        gui_lock(gui);
        AnimTitleCard* card = anim_title_card_alloc(main_root(gui, GuiDisplayIdFront));
        anim_title_card_set_icon(card, "/ext/icon.anim");
        anim_title_card_set_title(card, "Focus");
        anim_title_card_run_background_anim(card);
        anim_title_card_run_icon_anim(card, "spin");

        Widget* back_root = main_root(gui, GuiDisplayIdBack);
        AnimPlayer* player = anim_player_alloc(back_root);
        widget_set_align(anim_player_get_base(player), AlignBottomMid);
        EXPECT_TRUE(anim_player_set_source(player, "/ext/sweep.anim"));
        Menu* menu = menu_alloc(back_root);
        widget_set_height(menu_get_base(menu), 56);
        // The first row is focused and its icon runs, while the second rests, so the picture holds
        // both states. The second row also fills the text argument that the first leaves null.
        menu_add_item(menu, "Timer", "/ext/icon.anim", nullptr, 0, nullptr, nullptr);
        menu_add_item(menu, "Sound", "/ext/icon.anim", "On", 1, nullptr, nullptr);
        gui_unlock(gui);
        /* Eight frames of the 30 fps sweep: the wave lifts the title by 2 px at this point. */
        settle(290);
        expect_screens(gui, "widget_anim");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Catches the transition in the middle of covering, when the old screen must still be visible and
// the new text must not show through.
TEST(AnimWidgetsGolden, TransitionOverlayHalfway) {
    TizoTestResult r = run_gui_with_storage([](Gui* gui) {
        gui_lock(gui);
        Widget* root = main_root(gui, GuiDisplayIdFront);
        lv_obj_t* old_screen = lv_label_create(&root->obj);
        lv_label_set_text(old_screen, "OLD SCREEN");
        lv_obj_set_style_text_color(old_screen, lv_color_hex(0x40C0FF), 0);
        lv_obj_center(old_screen);
        gui_unlock(gui);
        // Lets the old screen reach the display before the overlay is made, so that there is a
        // drawn picture to freeze.
        settle();
        gui_lock(gui);
        // Created after the label under the same root, so it lies on top of it.
        TransitionOverlay* overlay = transition_overlay_alloc(root);
        TransitionOverlayPreset preset = {};
        preset.type = TransitionOverlayTypeColor;
        preset.blend_mode = TransitionOverlayBlendModeNormal;
        preset.timings.in_ms = 400;
        preset.timings.out_ms = 400;
        preset.effect = TransitionOverlayEffectPress;
        preset.color = Color{0x00, 0x00, 0x00, 0xFF};
        transition_overlay_set_preset(overlay, &preset);
        transition_overlay_show(overlay);
        /* The application builds the new screen under the frozen one. */
        lv_label_set_text(old_screen, "new");
        transition_overlay_start(overlay);
        gui_unlock(gui);
        // Half of the 400 ms covering phase: the colour is partly opaque and the old picture is
        // pressed down.
        settle(200);
        EXPECT_TRUE(matches_golden(gui, GuiDisplayIdFront, "widget_transition_front"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}
