#include "gui_test_support.h"

#include <font_registry.h>
#include <png.h>
#include <storage_test_support.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace gui_test {

namespace {

TizoPubSub* input_events = nullptr;
/* Records standing in for the services the GUI opens; it never looks inside them. */
int power_record, front_record, back_record;

int32_t gui_thread_body(void* context) {
    return gui_srv(context);
}

bool write_png(const std::string& path, const std::vector<uint8_t>& frame, int w, int h, bool grey) {
    std::vector<uint8_t> rows(frame.size());
    for(size_t i = 0; i < frame.size(); i += grey ? 1 : 3) {
        if(grey) {
            rows[i] = frame[i];
        } else {
            rows[i] = frame[i + 2];
            rows[i + 1] = frame[i + 1];
            rows[i + 2] = frame[i];
        }
    }
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w;
    img.height = (png_uint_32)h;
    img.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    return png_image_write_to_file(&img, path.c_str(), 0, rows.data(), 0, nullptr) != 0;
}

bool read_png(const std::string& path, int* w, int* h, bool grey, std::vector<uint8_t>* pixels) {
    png_image img;
    memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    *w = (int)img.width;
    *h = (int)img.height;
    pixels->resize(PNG_IMAGE_SIZE(img));
    bool ok = png_image_finish_read(&img, nullptr, pixels->data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

} // namespace

Frames& frames() {
    static Frames f;
    return f;
}

/* Inside a runtime: the records the GUI opens, the font registry and "Gui", then body; the
 * library is stopped at the end. */
void gui_body(const std::function<void(Gui*)>& body) {
    input_events = tizo_pubsub_alloc();
    tizo_record_create("input_events", input_events);
    tizo_record_create("power", &power_record);
    tizo_record_create(FRONT_DISPLAY_RECORD, &front_record);
    tizo_record_create(BACK_DISPLAY_RECORD, &back_record);
    font_registry_startup();
    TizoThread* thread = tizo_thread_alloc_ex("Gui", 8192, gui_thread_body, nullptr);
    tizo_thread_start(thread);
    Gui* gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    tizo_test_heap_mark();
    body(gui);
    /* The Gui thread must not run a timer while the library goes away. */
    tizo_thread_suspend(tizo_thread_get_id(thread));
    lvgl_test_library_stop();
}

namespace {

struct AnimAsset {
    std::string path; /* on the device, under /ext */
    std::string data;
};

/* Images come from the build's assets through the library's drive; animations are read through
 * storage, where a first boot puts them: the card image gets the build's .anim files, so the
 * screens show what the device shows. */
std::vector<AnimAsset> read_anim_assets() {
    namespace fs = std::filesystem;
    std::vector<AnimAsset> anims;
    const fs::path root(lvgl_test_assets_dir());
    for(const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if(!entry.is_regular_file() || entry.path().extension() != ".anim") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        anims.push_back({"/ext/" + fs::relative(entry.path(), root).string(),
            std::string(std::istreambuf_iterator<char>(in), {})});
    }
    return anims;
}

void put_anim_assets(Storage* storage, const std::vector<AnimAsset>& anims) {
    for(const AnimAsset& anim : anims) {
        for(size_t slash = anim.path.find('/', 5); slash != std::string::npos; slash = anim.path.find('/', slash + 1)) {
            storage_simply_mkdir(storage, anim.path.substr(0, slash).c_str());
        }
        EXPECT_TRUE(storage_simply_write_entire_file(storage, anim.path.c_str(), anim.data.data(), anim.data.size()))
            << anim.path;
    }
}

} // namespace

TizoTestResult run_gui(const std::function<void(Gui*)>& body, TizoTestOptions options) {
    frames() = Frames();
    return tizo_test_run([&] { gui_body(body); }, options);
}

TizoTestResult run_gui_with_storage(const std::function<void(Gui*)>& body, TizoTestOptions options) {
    frames() = Frames();
    /* Every test case starts on a card of its own, as when it runs alone in its program (the
     * plain run starts a program per case, the sanitized one a program for all): a case's
     * screens then never depend on what the cases before it wrote. The runs within one case
     * share it, so a case can boot again and find what it saved. */
    static std::string image;
    static std::string image_case;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string this_case = info ? std::string(info->test_suite_name()) + "." + info->name() : "";
    if(image.empty() || this_case != image_case) {
        image = storage_test::make_image("gui.img");
        image_case = this_case;
    }
    /* Read on the test's own thread, before the runtime starts. */
    const std::vector<AnimAsset> anims = read_anim_assets();
    return storage_test::run_storage(
        image,
        [&](Storage* storage) {
            put_anim_assets(storage, anims);
            gui_body(body);
        },
        options);
}

TizoTestResult run_gui_on_image(const std::string& image, const std::function<void(Gui*)>& body, TizoTestOptions options) {
    frames() = Frames();
    return storage_test::run_storage(image, [&](Storage*) { gui_body(body); }, options);
}

Widget* main_root(Gui* gui, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
}

void expect_free_takes_only_its_object(Widget* root, const std::vector<AllocAndFree>& modules) {
    Widget* parent = widget_alloc(root);
    Widget* sibling = widget_alloc(parent);
    for(const AllocAndFree& m : modules) {
        const size_t free_before = memmgr_get_free_heap();
        m.run(parent);
        EXPECT_EQ(memmgr_get_free_heap(), free_before) << m.module;
        ASSERT_EQ(lv_obj_get_child_count(&parent->obj), 1u) << m.module;
        EXPECT_EQ(lv_obj_get_child(&parent->obj, 0), &sibling->obj) << m.module;
    }
    widget_free(parent);
}

void publish(InputKey key, InputType type) {
    InputEvent event = {(uint8_t)key, (uint8_t)type, 0, 0};
    tizo_pubsub_publish(input_events, &event);
}

void settle(uint32_t ms) {
    tizo_delay_ms(ms);
}

std::vector<uint8_t> display_frame(Gui* gui, GuiDisplayId display) {
    size_t size = display == GuiDisplayIdFront ? FRONT_DISPLAY_FRAME_SIZE : BACK_DISPLAY_L8_FRAME_SIZE;
    gui_lock(gui);
    const uint8_t* buffer = gui_display_get_frame_buffer(gui, display);
    std::vector<uint8_t> frame(buffer, buffer + size);
    gui_unlock(gui);
    return frame;
}

::testing::AssertionResult matches_golden_in(const char* golden_dir, const char* out_dir,
    const std::vector<uint8_t>& frame, int width, int height, bool grey, const std::string& name) {
    std::string path = std::string(golden_dir) + "/golden/" + name + ".png";
    if(frame.size() != (size_t)width * height * (grey ? 1 : 3))
        return ::testing::AssertionFailure() << name << ": no frame of " << width << " x " << height;
    const char* update = getenv("GUI_GOLDEN_UPDATE");
    if(update && (strcmp(update, "all") == 0 || name == update)) {
        if(!write_png(path, frame, width, height, grey)) return ::testing::AssertionFailure() << "cannot write " << path;
        printf("regenerated %s\n", path.c_str());
        return ::testing::AssertionSuccess();
    }
    int w = 0, h = 0;
    std::vector<uint8_t> expected;
    if(!read_png(path, &w, &h, grey, &expected))
        return ::testing::AssertionFailure() << "no fixture " << path << " (GUI_GOLDEN_UPDATE=" << name << " writes it)";
    if(w != width || h != height) return ::testing::AssertionFailure() << path << ": size differs";
    std::vector<uint8_t> actual_rgb(frame.size());
    int differ = 0;
    for(size_t i = 0; i < frame.size(); i += grey ? 1 : 3) {
        bool same = grey ? frame[i] == expected[i]
                         : frame[i] == expected[i + 2] && frame[i + 1] == expected[i + 1] && frame[i + 2] == expected[i];
        if(!same) differ++;
    }
    if(differ == 0) return ::testing::AssertionSuccess();
    std::string actual = std::string(out_dir) + "/" + name + ".actual.png";
    write_png(actual, frame, width, height, grey);
    return ::testing::AssertionFailure() << name << ": " << differ << " pixels differ; the frame is in " << actual;
}

::testing::AssertionResult screen_matches_golden_in(const char* golden_dir, const char* out_dir, Gui* gui,
    GuiDisplayId display, const std::string& name) {
    bool front = display == GuiDisplayIdFront;
    gui_lock(gui);
    const uint8_t* buffer = gui_display_get_frame_buffer(gui, display);
    std::vector<uint8_t> frame(buffer, buffer + (front ? FRONT_DISPLAY_FRAME_SIZE : BACK_DISPLAY_L8_FRAME_SIZE));
    std::vector<std::string> faults = text_faults_locked(gui, display);
    gui_unlock(gui);
    ::testing::AssertionResult picture =
        matches_golden_in(golden_dir, out_dir, frame, front ? 72 : 160, front ? 16 : 80, !front, name);
    if(faults.empty()) return picture;
    ::testing::AssertionResult failed = ::testing::AssertionFailure();
    if(!picture) failed << picture.message() << "\n";
    failed << name << ": texts that cannot be read:";
    for(const std::string& f : faults) failed << "\n  " << f;
    return failed;
}

} // namespace gui_test

/* The services the GUI hands frames to, recording instead of driving a display. */
extern "C" {

void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame_buffer) {
    tizo_check(srv && frame_buffer);
    gui_test::Frames& f = gui_test::frames();
    f.front.assign(frame_buffer, frame_buffer + FRONT_DISPLAY_FRAME_SIZE);
    f.front_draws++;
}

void back_display_draw(BackDisplaySrv* srv, const uint8_t* data) {
    tizo_check(srv && data);
    gui_test::Frames& f = gui_test::frames();
    f.back.assign(data, data + BACK_DISPLAY_L8_FRAME_SIZE);
    f.back_draws++;
}

uint32_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

uint32_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

/* Drive C on the build's assets in place of the storage service. */
void lv_storage_driver_init(void) {
    lvgl_test_host_drive("/ext", lvgl_test_assets_dir());
}

} // extern "C"
