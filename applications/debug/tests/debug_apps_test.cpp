// The interface tools driven by keys on the GUI test fixture: the texts they show (read from the
// widget tree), what they log, and the audio, desktop and light sensor calls they make.
#include "debug_apps_support.h"

#include <audio.h>
#include <desktop.h>
#include <light_sensor.h>
#include <lottie_service.h>
#include <storage.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace gui_test;
using namespace debug_apps;

// Runs each tool's entry function on its own thread and checks it from outside, through the label
// texts, the log and the recorded service calls. The audio, desktop and light sensor functions are
// defined here in place of the real services: they note the call or hand out fixed values.
// with_records clears the audio and pin records, registers the records the tools open and runs the
// test body inside the GUI fixture. A body then starts a tool, sends keys, compares what it shows,
// and ends it before returning.
extern "C" int32_t dummy_app(void* context);
extern "C" int32_t animation_player_app(void* context);
extern "C" int32_t lottie_player_app(void* context);
extern "C" int32_t gui_test_app(void* context);
extern "C" int32_t input_test_app(void* context);
extern "C" int32_t light_sensor_test_app(void* context);
extern "C" int32_t sound_app(void* context);

/* The services the tools call, recorded. */
namespace {
std::vector<std::string> g_audio;
std::vector<bool> g_pins;
// Indexed by wavelength: the first value is shown as 600nm, the second as 840nm. with_records does
// not reset it, so a test that changes it must put it back.
uint16_t g_raw[2] = {123, 45};
}

extern "C" {
void audio_enable(Audio* audio) {
    g_audio.push_back("enable");
}
void audio_disable(Audio* audio) {
    g_audio.push_back("disable");
}
// Plays nothing and reports success; the path is kept so that tests can compare the exact order of
// enable, play and disable.
bool audio_play_file(Audio* audio, const char* path) {
    g_audio.push_back(std::string("play ") + path);
    return true;
}
void desktop_pin_current_app(Desktop* desktop, bool pin) {
    g_pins.push_back(pin);
}
float light_sensor_get_lux(void) {
    return 12.5f;
}
float light_sensor_get_lux_instant(void) {
    return 13.25f;
}
LightSensorLevel light_sensor_get_light_level(void) {
    return LightSensorLevel{3};
}
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw) {
    *raw = g_raw[wavelength];
    return true;
}
}

namespace {

// Lends its address to the audio and desktop records. The functions above never look at the
// pointer they are given, so any object will do.
int g_record;

// The records are cleared first, so a test sees only its own calls. The checks after the run catch
// a body that hung or crashed, and print the log or the crash message with the failure.
void with_records(const std::function<void(Gui*)>& body) {
    g_audio.clear();
    g_pins.clear();
    TizoTestResult r = run_gui_with_storage([&](Gui* gui) {
        tizo_record_create(RECORD_AUDIO, &g_record);
        tizo_record_create(RECORD_DESKTOP, &g_record);
        body(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

} // namespace

TEST(DebugApps, DummyShowsItsTextStartPlaysAndBackEndsItOnlyWithoutAnArgument) {
    with_records([](Gui* gui) {
        TizoThread* app = start("Dummy", dummy_app, nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Hello There"));
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Hello There"));
        expect_texts_fit(gui);
        key(InputKeyStart);
        // The whole sequence is compared, so a missing disable or a second play would fail too.
        EXPECT_EQ(g_audio, (std::vector<std::string>{"enable", "play /ext/audio/test.snd", "disable"}));
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));

        app = start("Dummy", dummy_app, "bench 4");
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "bench 4"));
        expect_texts_fit(gui);
        key(InputKeyBack);
        EXPECT_FALSE(ended(app)) << "with an argument Back does nothing";
        // Back cannot end it here, so it is stopped as the loader would do it, with signal 0.
        stop(app);
    });
}

TEST(DebugApps, TheAnimationPlayerChoosesItsDisplayFromThePrefix) {
    struct Case {
        const char* argument;
        // The display that shows the hint, which is the one opposite the animation: "back:" puts
        // the animation on the back and the hint on the front. No prefix, "front:" and no argument
        // at all put the hint on the back.
        GuiDisplayId label_on;
    };
    const Case cases[] = {
        {"back:/ext/none.anim", GuiDisplayIdFront},
        {"/ext/none.anim", GuiDisplayIdBack},
        {"front:/ext/none.anim", GuiDisplayIdBack},
        {nullptr, GuiDisplayIdBack},
    };
    with_records([&](Gui* gui) {
        for(const Case& c : cases) {
            TizoThread* app = start("AnimationPlayer", animation_player_app, c.argument);
            EXPECT_TRUE(shows(gui, c.label_on, "Look at other\nscreen")) << (c.argument ? c.argument : "(none)");
            // The display meant for the animation must hold no label at all.
            EXPECT_TRUE(texts(gui, c.label_on == GuiDisplayIdFront ? GuiDisplayIdBack : GuiDisplayIdFront).empty());
            expect_texts_fit(gui);
            key(InputKeyBack);
            EXPECT_TRUE(ended(app));
        }
        // The named files do not exist, so the choice of display is tested without a real
        // animation. The log gathers over all the cases, so this shows that at least one load
        // failed.
        EXPECT_TRUE(logged("Failed to load animation"));
    });
}

// A file that cannot be opened gives an empty string, which the caller turns into a failed
// assertion.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DebugApps, TheLottiePlayerPlaysItsFileOrNamesTheOneItCannotLoad) {
    const std::string sweep = read_all(std::string(TAVRIK_TEST_ASSETS_DIR) + "/lottie/sweep_64x32.json");
    const std::string wave = read_all(std::string(TAVRIK_ASSETS_DIR) + "/apps_assets/lottie_player/wave.json");
    ASSERT_FALSE(sweep.empty());
    ASSERT_FALSE(wave.empty()) << "the build lays the default animation out for the eMMC";
    with_records([&](Gui* gui) {
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/sweep.json", sweep.data(), sweep.size()));
        // The parent comes first in the list, as the inner folder is made inside it.
        for(const char* dir : {"/ext/apps_assets", "/ext/apps_assets/lottie_player"}) storage_simply_mkdir(storage, dir);
        ASSERT_TRUE(storage_simply_write_entire_file(
            storage, "/ext/apps_assets/lottie_player/wave.json", wave.data(), wave.size()));
        tizo_record_close(RECORD_STORAGE);
        tizo_thread_start(tizo_thread_alloc_ex("LottieSrv", 32768, lottie_srv, nullptr));
        /* Up, and staying: what the service holds from here on is its own. */
        tizo_record_open(RECORD_LOTTIE);
        tizo_record_close(RECORD_LOTTIE);
        tizo_test_heap_mark();

        /* The default: the wave, whose slot Up and Down move. */
        TizoThread* app = start("Lottie Player", lottie_player_app, nullptr);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Playing animation:\n/ext/apps_assets/lottie_player/wave.json"));
        expect_texts_fit(gui);
        for(int i = 0; i < 5; i++) key(InputKeyUp);
        key(InputKeyDown);
        // Must come before the run with the sweep: the log is searched from its beginning, and
        // that run writes this very message.
        EXPECT_FALSE(logged("Failed to override slot"));
        const std::vector<uint8_t> frame = display_frame(gui, GuiDisplayIdFront);
        // Only asks for at least one byte that is not zero, so it proves that something is drawn
        // without fixing the picture.
        EXPECT_NE(std::count(frame.begin(), frame.end(), 0), (long)frame.size()) << "the dots are drawn";
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));

        app = start("Lottie Player", lottie_player_app, "/ext/sweep.json");
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Playing animation:\n/ext/sweep.json"));
        key(InputKeyUp);
        /* The sweep has no "wave_offset" slot. */
        EXPECT_TRUE(logged("Failed to override slot"));
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));

        app = start("Lottie Player", lottie_player_app, "/ext/none.json");
        // A failed load leaves the tool running with the message on screen, and Back still ends
        // it.
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Failed to load:\n/ext/none.json"));
        expect_texts_fit(gui);
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}

TEST(DebugApps, TheGuiTestLogsEveryChangeOfItsRows) {
    with_records([](Gui* gui) {
        TizoThread* app = start("Gui Test", gui_test_app, nullptr);
        expect_texts_fit(gui);
        /* Into the Mode row's editor, one up, out again; Up to the next row, and twice up there. */
        for(InputKey k : {InputKeyOk, InputKeyUp, InputKeyOk, InputKeyUp, InputKeyOk, InputKeyUp, InputKeyUp, InputKeyOk}) key(k);
        EXPECT_TRUE(logged("Mode set: Tx")) << tizo_test_log_so_far();
        EXPECT_TRUE(logged("Channel set: 2480")) << tizo_test_log_so_far();
        expect_texts_fit(gui);
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
    });
}

TEST(DebugApps, TheInputTestCountsKeysShowsTheSwitchAndKeepsTheDesktopPinned) {
    with_records([](Gui* gui) {
        TizoThread* app = start("Input Test", input_test_app, nullptr);
        // Checked before any key is sent: the pin is set on starting, and the false at the end of
        // the test must come from leaving.
        EXPECT_EQ(g_pins, std::vector<bool>{true});
        EXPECT_TRUE(shows(gui, GuiDisplayIdFront, "Look at back display"));
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "OK: 0   Start: 0\nEncoder: 0\nSwitch: --"));
        // Up counts +1 and Down -1, so two up and one down leave the encoder at 1, while OK and
        // Start count one each.
        for(InputKey k : {InputKeyUp, InputKeyUp, InputKeyDown, InputKeyOk, InputKeyStart}) key(k);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "OK: 1   Start: 1\nEncoder: 1\nSwitch: --"));
        // The switch line shows the key that came last and leaves the counters alone.
        key(InputKeyMivo);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "OK: 1   Start: 1\nEncoder: 1\nSwitch: InputKeyMivo"));
        /* The longest key name, whole on the back. */
        key(InputKeySettings);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "OK: 1   Start: 1\nEncoder: 1\nSwitch: InputKeySettings"));
        expect_texts_fit(gui);
        // A short Back sets the counters to zero and the switch to "--" but keeps the tool
        // running; only the long one further down ends it.
        key(InputKeyBack);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "OK: 0   Start: 0\nEncoder: 0\nSwitch: --"));
        EXPECT_FALSE(ended(app, 100));
        key(InputKeyBack, InputTypeLong);
        EXPECT_TRUE(ended(app));
        EXPECT_EQ(g_pins, (std::vector<bool>{true, false}));
    });
}

TEST(DebugApps, TheLightSensorTestShowsItsMeasurementsAndFollowsTheLevel) {
    with_records([](Gui* gui) {
        // Created before the tool starts, so that its events record is there when the tool looks
        // for it.
        TizoPubSub* events = tizo_pubsub_alloc();
        tizo_record_create(RECORD_LIGHT_SENSOR_EVENTS, events);
        TizoThread* app = start("LightSensorTest", light_sensor_test_app, nullptr);
        const std::vector<std::string> expected = {
            "600nm: 123", "840nm: 45", "Lux instant: 13.25", "Lux mean: 12.50", "Light level: 3"};
        // The complete list is compared, so a missing, additional or reordered label fails. The
        // two lux values differ in the fakes, which shows that instant and mean are not swapped.
        EXPECT_EQ(texts(gui, GuiDisplayIdBack), expected);
        expect_texts_fit(gui);
        // No event goes with this change, so the new value can reach the screen only by measuring
        // again. The level works the other way round: the fake still answers 3, so the 7 must come
        // from the event.
        g_raw[0] = 900;
        LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, {7}};
        tizo_pubsub_publish(events, &event);
        settle(100);
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "Light level: 7"));
        EXPECT_TRUE(shows(gui, GuiDisplayIdBack, "600nm: 900")) << "measured every 16 ms";
        key(InputKeyBack);
        EXPECT_TRUE(ended(app));
        // Put back for tests that run later in the same process.
        g_raw[0] = 123;
    });
}

TEST(DebugApps, TheSoundToolOffersOnlySndFilesAndPlaysTheChosenOne) {
    with_records([](Gui* gui) {
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        // "folder.snd" is a directory with a fitting name, so the filter must look at the file
        // type as well. BACK is left empty and OK is not created, which gives the two "No data"
        // rows.
        for(const char* dir : {"/ext/sound", "/ext/sound/START", "/ext/sound/START/folder.snd", "/ext/sound/BACK"}) {
            ASSERT_TRUE(storage_simply_mkdir(storage, dir)) << dir;
        }
        // One real sound and one name that has ".snd" only in its middle. A filter that searched
        // for the extension anywhere would take the second and show it as "notes.snd".
        for(const char* path : {"/ext/sound/START/click.snd", "/ext/sound/START/notes.snd.txt"}) {
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
            storage_file_free(file);
        }
        tizo_record_close(RECORD_STORAGE);

        TizoThread* app = start("Sound", sound_app, nullptr);
        const std::vector<std::string> shown = texts(gui, GuiDisplayIdBack);
        auto count = [&](const std::string& t) { return std::count(shown.begin(), shown.end(), t); };
        EXPECT_EQ(count("click"), 1);
        EXPECT_EQ(count("notes.snd"), 0);
        EXPECT_EQ(count("folder"), 0);
        EXPECT_EQ(count("No data"), 2) << "an empty and a missing folder";
        EXPECT_EQ(count("Hold 'Back' to exit"), 1);
        expect_texts_fit(gui);

        // The tool reacts to the press itself, so the type is given here; the helper's default, a
        // short press, would play nothing.
        key(InputKeyStart, InputTypePress);
        EXPECT_EQ(g_audio, (std::vector<std::string>{"enable", "play /ext/sound/START/click.snd", "disable"}));
        key(InputKeyBack, InputTypePress);
        key(InputKeyOk, InputTypePress);
        // Still the three calls of the first sound: the placeholder returns before the audio is
        // even enabled. The Back press has not ended the tool either, which the long one below
        // does.
        EXPECT_EQ(g_audio.size(), 3u) << "the placeholder plays nothing";
        key(InputKeyBack, InputTypeLong);
        EXPECT_TRUE(ended(app));
    });
}
