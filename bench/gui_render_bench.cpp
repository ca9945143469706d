/* Render cost of full frames under the display themes: a scene with labels, a bar and a
 * gradient on the front (72 x 16, RGB888) and on the back (160 x 80, L8), each redrawn whole a
 * number of times. Counted in instructions per frame under callgrind, which is deterministic
 * (the program runs itself under valgrind, with instrumentation on only around the frames). */
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <font_registry.h>
#include <lvgl_testing.h>
#include <lvgl_themes.h>
#include <tizo.h>
#include <tizo_test.h>

#include "bench_checks.h"

namespace {

// Both processes use this value: the one under callgrind draws this many frames, and main divides
// the total by it. It is an integer division, so a total of 1000019 prints as 50000 per frame.
constexpr int kFrames = 20;

// Drops the pixels and reports the flush as done at once. LVGL waits for this report before it
// draws into the buffer again, so without it a redraw would hang.
void flush_ready(lv_display_t* disp, const lv_area_t*, uint8_t*) {
    lv_display_flush_ready(disp);
}

/* The fonts the scene took from the registry, given back once its labels are gone. */
std::vector<const lv_font_t*> g_fonts;

// Every load adds an entry to g_fonts, even for a path loaded before, so release_fonts unloads
// exactly as many times as this loaded.
const lv_font_t* font(const char* path) {
    FontRegistry* registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    g_fonts.push_back(font_registry_load_font(registry, path));
    tizo_record_close(RECORD_FONT_REGISTRY);
    return g_fonts.back();
}

void release_fonts() {
    FontRegistry* registry = static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY));
    for(const lv_font_t* f : g_fonts) font_registry_unload_font(registry, f);
    g_fonts.clear();
    tizo_record_close(RECORD_FONT_REGISTRY);
}

// Everything is created as a child of the screen, so no pointers are kept and measure removes the
// whole scene with one lv_obj_clean. The sizes keep the front's parts side by side: without
// padding, the gradient covers columns 1 to 30 and the bar, 38 wide and one short of the right
// edge, columns 33 to 70.
void build_scene(lv_obj_t* screen, bool front) {
    lv_obj_t* grad = lv_obj_create(screen);
    lv_obj_set_size(grad, front ? 30 : 70, front ? 14 : 30);
    lv_obj_align(grad, LV_ALIGN_TOP_LEFT, 1, 1);
    lv_obj_set_style_radius(grad, front ? 4 : 8, 0);
    // Local styles win over the theme's, so these colours and the full opacity are drawn under
    // either theme.
    lv_obj_set_style_bg_opa(grad, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(grad, lv_color_hex(0xFF2040), 0);
    lv_obj_set_style_bg_grad_color(grad, lv_color_hex(0x2040FF), 0);
    lv_obj_set_style_bg_grad_dir(grad, LV_GRAD_DIR_HOR, 0);

    lv_obj_t* bar = lv_bar_create(screen);
    lv_obj_set_size(bar, front ? 38 : 140, front ? 4 : 8);
    lv_obj_align(bar, LV_ALIGN_BOTTOM_RIGHT, -1, -1);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x333333), 0);
    lv_obj_set_style_radius(bar, 2, 0);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x104224), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    // No range is set, so LVGL's default of 0 to 100 holds and 60 fills 60 % of the bar. With the
    // animation off the value is final at once, and every counted frame draws the same indicator.
    lv_bar_set_value(bar, 60, LV_ANIM_OFF);

    lv_obj_t* time = lv_label_create(screen);
    lv_obj_set_style_text_font(time, font(front ? "/ext/shared/fonts/mivo_regular_7.font"
                                                : "/ext/shared/fonts/mivo_regular_14.font"), 0);
    lv_obj_set_style_text_color(time, lv_color_white(), 0);
    lv_label_set_text(time, "24:59");
    lv_obj_align(time, LV_ALIGN_TOP_RIGHT, -1, 0);
    if(!front) {
        lv_obj_t* text = lv_label_create(screen);
        lv_obj_set_style_text_font(text, font("/ext/shared/fonts/mivo_regular_9.font"), 0);
        lv_obj_set_style_text_color(text, lv_color_hex(0xAAAAAA), 0);
        // The fixed width makes a long text wrap instead of running off the display: 2 + 150 stays
        // inside the 160 columns.
        lv_obj_set_width(text, 150);
        lv_label_set_text(text, "Focus session, then a short break");
        lv_obj_align(text, LV_ALIGN_LEFT_MID, 2, 14);
    }
}

/* Builds the scene and redraws it whole kFrames times, counting only the redraws. */
void measure(bool front) {
    TizoTestResult r = tizo_test_run([front] {
        lvgl_test_library_start();
        lvgl_test_host_drive("/ext", lvgl_test_assets_dir());
        font_registry_startup();
        int32_t w = front ? 72 : 160, h = front ? 16 : 80;
        // Direct mode draws into a buffer of the whole display: 72 x 16 x 3 = 3456 bytes for
        // RGB888, 160 x 80 x 1 = 12800 for L8.
        std::vector<uint8_t> buf((size_t)w * h * (front ? 3 : 1));
        lv_display_t* disp = lv_display_create(w, h);
        lv_display_set_flush_cb(disp, flush_ready);
        // The format must be set before the buffers, since LVGL works out the length of a buffer
        // row from it.
        lv_display_set_color_format(disp, front ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8);
        lv_display_set_buffers(disp, buf.data(), nullptr, (uint32_t)buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT);
        const LvThemeFonts fonts = font_registry_theme_fonts(static_cast<FontRegistry*>(tizo_record_open(RECORD_FONT_REGISTRY)));
        lv_display_set_theme(disp, front ? lv_theme_front_alloc(disp, &fonts) : lv_theme_back_alloc(disp, &fonts));
        /* The registry, the display and its theme (with the fonts it holds) stay for good, as on
         * the device: the heap check counts from here. */
        tizo_test_heap_mark();
        lv_obj_t* screen = lv_display_get_screen_active(disp);
        build_scene(screen, front);
        // One frame before the count starts, so that the pending layout and the work of a first
        // draw stay out of the figure.
        lv_refr_now(disp);
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_ZERO_STATS;
        for(int i = 0; i < kFrames; i++) {
            // LVGL redraws only what is marked as changed. Without this the scene, which never
            // changes, would be drawn in no counted frame.
            lv_obj_invalidate(screen);
            lv_refr_now(disp);
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        // The labels must go before their fonts, as their styles hold the raw font pointers, and
        // both before the library stops.
        lv_obj_clean(screen);
        release_fonts();
        lvgl_test_library_stop();
    });
    // The exit code is how the parent process learns of the failure; the text lands in the log
    // file that run_under_callgrind names.
    if(!r.finished) {
        fprintf(stderr, "%s", r.log.c_str());
        exit(1);
    }
}

/* Instructions counted in a callgrind output file ("summary:" or "totals:" line). */
long long read_total(const std::string& path) {
    // A file that can't be opened yields no lines and so leaves -1, which the caller takes as a
    // failure. If both lines are present, the later one wins. For "summary: 5000000" atoll skips
    // the blank and returns 5000000.
    std::ifstream in(path);
    std::string line;
    long long total = -1;
    while(std::getline(in, line)) {
        if(line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) total = atoll(line.c_str() + line.find(':') + 1);
    }
    return total;
}

// Returns the instructions of all frames together, or -1. mkdtemp writes the directory's name into
// the array in place, and a new directory for each run means that no older output file can be read
// by mistake.
long long run_under_callgrind(const char* self, const char* which) {
    char dir[] = "/tmp/gui_render_bench.XXXXXX";
    if(!mkdtemp(dir)) return -1;
    std::string out = std::string(dir) + "/callgrind.out";
    std::string command = std::string("valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=") + out +
                          " " + self + " measure " + which + " > " + dir + "/log 2>&1";
    int status = system(command.c_str());
    // system returns a wait status, so the exit code is valid only after WIFEXITED; a shell ended
    // by a signal counts as a failure too. The directory is kept on failure for its log, and
    // otherwise removed, with the error code there so that a failed removal doesn't throw.
    long long total = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? read_total(out) : -1;
    std::error_code ignored;
    if(total < 0) fprintf(stderr, "callgrind run failed, see %s/log\n", dir);
    else std::filesystem::remove_all(dir, ignored);
    return total;
}

} // namespace

// Plays two parts: started plainly, it launches itself once per display through
// run_under_callgrind; started with "measure" and a display, it is that child and draws the
// frames.
int main(int argc, char** argv) {
    if(argc == 3 && strcmp(argv[1], "measure") == 0) {
        measure(strcmp(argv[2], "front") == 0);
        return bench_checks_status();
    }
    if(system("valgrind --version > /dev/null 2>&1") != 0) {
        fprintf(stderr, "valgrind is not installed (Debian package valgrind)\n");
        return 1;
    }
    int status = 0;
    for(const char* which : {"front", "back"}) {
        long long total = run_under_callgrind(argv[0], which);
        if(total < 0) {
            status = 1;
            // A failed display doesn't keep the other from being measured, but the exit code stays
            // nonzero.
            continue;
        }
        printf("%s frame (labels, bar, gradient): %lld instructions per frame (callgrind, %d full frames)\n", which,
            total / kFrames, kFrames);
    }
    return status | bench_checks_status();
}
