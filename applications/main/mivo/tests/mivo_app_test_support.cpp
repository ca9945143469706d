/*
 * Runs the Mivo application inside a test: run_mivo reads the assets from the host, then within
 * the GUI runtime fills the storage, starts the Lottie and timer threads, calls prepare, starts
 * the application thread and hands body a Rig. Body drives it with press and jump_clock and looks
 * at the scene or at calls(), where the extern "C" functions at the end log the application's
 * requests. The clock offset, the Lottie text and that log are shared by the whole program, so
 * run_mivo sets them anew each time.
 */
#include "mivo_app_test_support.h"

#include <lottie_service.h>
#include <storage.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace mivo_test {

namespace {

/* Records standing in for the services the application opens but these tests do not run. */
int audio_record, loader_record;
// Sum of the jumps of the current run, in milliseconds; run_mivo puts it back to 0.
int64_t clock_offset_ms = 0;

int64_t test_clock_now_ms(void* context) {
    UNUSED(context);
    return clock_now_ms();
}

int32_t timer_thread(void* context) {
    UNUSED(context);
    mivo_timer_test::run_service(test_clock_now_ms, nullptr);
    return 0;
}

// A file that cannot be opened gives an empty string, not an error, since the stream iterator is
// then at its end at once.
std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct AssetFile {
    std::string path; /* on the device */
    std::string data; /* empty for a folder */
    bool is_dir;
};

/* The build's device assets as a first boot puts them under /ext (animations and themes are read
 * through storage), parents before children. */
std::vector<AssetFile> read_device_assets() {
    std::vector<AssetFile> files;
    namespace fs = std::filesystem;
    fs::path root(MIVO_TEST_DEVICE_ASSETS_DIR);
    for(const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // Only the part below the root is kept, put under /ext. The recursive walk yields a folder
        // before what is in it, which gives the parents-first order.
        std::string path = "/ext/" + fs::relative(entry.path(), root).string();
        if(entry.is_directory()) {
            files.push_back({path, "", true});
        } else if(entry.is_regular_file()) {
            files.push_back({path, read_host_file(entry.path().string()), false});
        }
    }
    return files;
}

// Filled by run_mivo before the runtime starts, so put_progress_lottie reads no host file from
// inside it.
std::string& stand_in_lottie() {
    static std::string json;
    return json;
}

} // namespace

void put_progress_lottie() {
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    storage_simply_mkdir(storage, "/ext/apps_assets/mivo/lottie");
    for(const char* path :
        {"/ext/apps_assets/mivo/lottie/progress_mivo_41x16.json", "/ext/apps_assets/mivo/lottie/progress_rest_41x16.json"}) {
        storage_simply_write_entire_file(storage, path, stand_in_lottie().data(), stand_in_lottie().size());
    }
    tizo_record_close(RECORD_STORAGE);
}

Calls& calls() {
    static Calls c;
    return c;
}

// The base, the jumps and the running tick added up: after a jump of 60000, tick 500 gives
// 1750000060500.
int64_t clock_now_ms() {
    return 1750000000000LL + clock_offset_ms + tizo_get_tick();
}

void jump_clock(int64_t ms) {
    clock_offset_ms += ms;
}

TizoTestResult run_mivo(const char* args, const std::function<void(Rig&)>& prepare,
    const std::function<void(Rig&)>& body, TizoTestOptions options) {
    calls() = Calls();
    clock_offset_ms = 0;
    /* Read on the test's own thread, before the runtime starts. */
    stand_in_lottie() = read_host_file(std::string(TAVRIK_TEST_ASSETS_DIR) + "/lottie/sweep_64x32.json");
    std::vector<AssetFile> assets = read_device_assets();
    return gui_test::run_gui_with_storage(
        [&](Gui* gui) {
            Rig rig;
            rig.gui = gui;
            // The records point at plain ints, which will do because the audio and loader
            // functions below only check the handle and never look behind it.
            tizo_record_create(RECORD_AUDIO, &audio_record);
            tizo_record_create(RECORD_LOADER, &loader_record);
            Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
            /* The image is kept between the runs of a program: what a test put there goes. */
            storage_simply_remove_recursive(storage, "/ext/apps_assets/mivo/lottie");
            // Relies on folders standing before their contents in the list, so each write finds
            // its folder made.
            for(const AssetFile& file : assets) {
                if(file.is_dir) {
                    storage_simply_mkdir(storage, file.path.c_str());
                } else {
                    storage_simply_write_entire_file(storage, file.path.c_str(), file.data.data(), file.data.size());
                }
            }
            tizo_record_close(RECORD_STORAGE);
            tizo_thread_start(tizo_thread_alloc_ex("LottieSrv", 32768, lottie_srv, nullptr));
            tizo_thread_start(tizo_thread_alloc_ex("MivoTimer", 2048, timer_thread, nullptr));
            rig.timer = static_cast<MivoTimer*>(tizo_record_open(MIVO_TIMER_RECORD));
            // The application thread does not exist yet, so rig.app and rig.app_thread are still
            // null here. An empty function is skipped, as calling it would throw.
            if(prepare) prepare(rig);
            // Marked after prepare and before the application starts, so what the set-up allocated
            // until now lies before the mark.
            tizo_test_heap_mark();

            rig.app_thread = tizo_thread_alloc_ex("Mivo", 4096, mivo_app, const_cast<char*>(args));
            tizo_thread_start(rig.app_thread);
            rig.app = static_cast<MivoApp*>(tizo_record_open(MIVO_APP_RECORD));
            /* Held open, the record would keep the application from ending. */
            tizo_record_close(MIVO_APP_RECORD);
            gui_test::settle(100);
            body(rig);
            // Null when body has already seen the application out through wait_for_exit; a signal
            // would then go to a freed thread.
            if(rig.app_thread) {
                tizo_thread_signal(rig.app_thread, LOADER_SIGNAL_STOP, nullptr);
                wait_for_exit(rig);
            }
        },
        options);
}

uint32_t current_scene(const Rig& rig) {
    if(!rig.app) return SCENE_MANAGER_NO_SCENE;
    return scene_manager_get_current_scene_id(rig.app->scene_manager);
}

// Looks first and sleeps after, so a timeout of 0 still checks once; 5000 gives 501 checks, at 0,
// 10 and so on up to 5000.
bool wait_for_scene(const Rig& rig, uint32_t scene, uint32_t timeout_ms) {
    for(uint32_t waited = 0; waited <= timeout_ms; waited += 10) {
        if(current_scene(rig) == scene) return true;
        tizo_delay_ms(10);
    }
    return false;
}

// Polls the state so that join is called only on a stopped thread and a hung application gives
// false instead of blocking. Success frees the thread and clears both pointers, which run_mivo and
// current_scene rely on; a timeout leaves the rig as it was. Needs rig.app_thread to be set.
bool wait_for_exit(Rig& rig, uint32_t timeout_ms) {
    for(uint32_t waited = 0; waited <= timeout_ms; waited += 10) {
        if(tizo_thread_get_state(rig.app_thread) == TizoThreadStateStopped) {
            tizo_thread_join(rig.app_thread);
            tizo_thread_free(rig.app_thread);
            rig.app_thread = nullptr;
            rig.app = nullptr;
            return true;
        }
        tizo_delay_ms(10);
    }
    return false;
}

void press(InputKey key) {
    gui_test::publish(key, InputTypeShort);
    gui_test::settle(50);
}

// Minutes become milliseconds in 32 bits: 25 gives 1500000, and 71582 is the largest that fits.
// Fields not set here stay zero.
MivoTimerPreset interval_preset(uint32_t work_min, uint32_t rest_min, uint32_t cycles, bool autostart) {
    MivoTimerPreset preset = {};
    snprintf(preset.app_config.theme_name, sizeof(preset.app_config.theme_name), "mivo");
    preset.timer_config.mode = MivoTimerModeInterval;
    preset.timer_config.interval.work_time_ms = work_min * 60000;
    preset.timer_config.interval.rest_time_ms = rest_min * 60000;
    preset.timer_config.interval.cycles_count = cycles;
    preset.timer_config.interval.is_autostart_enabled = autostart;
    return preset;
}

// Takes milliseconds, where interval_preset takes minutes: 90000 is a minute and a half.
MivoTimerPreset simple_preset(uint32_t total_ms) {
    MivoTimerPreset preset = {};
    snprintf(preset.app_config.theme_name, sizeof(preset.app_config.theme_name), "mivo");
    preset.timer_config.mode = MivoTimerModeSimple;
    preset.timer_config.simple.total_time_ms = total_ms;
    return preset;
}

} // namespace mivo_test

/* The calls of the services these tests do not run, recorded. */
extern "C" {

// Counts up here and down in audio_disable, so balanced calls end at 0 and a value above 0 means
// audio is still held.
void audio_enable(Audio* audio) {
    tizo_check(audio);
    mivo_test::calls().audio_holders++;
}

void audio_disable(Audio* audio) {
    tizo_check(audio);
    mivo_test::calls().audio_holders--;
}

// The path is copied into a string, so the caller's buffer need not outlive the call. The answer
// is always true: the application sees no failed playback.
bool audio_play_file(Audio* audio, const char* path) {
    tizo_check(audio && path);
    mivo_test::calls().sounds.emplace_back(path);
    return true;
}

// Each request is appended, so a test can check the order as well as the values.
bool loader_set_priority(Loader* loader, size_t priority) {
    tizo_check(loader);
    mivo_test::calls().priorities.push_back(priority);
    return true;
}

void front_display_set_blanked(FrontDisplaySrv* srv, bool is_blanked) {
    tizo_check(srv);
    mivo_test::calls().blanking.push_back(is_blanked);
}

} // extern "C"
