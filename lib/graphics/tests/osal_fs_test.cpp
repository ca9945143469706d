// The operating-system layer as the library uses it, and the file system drivers.
#include "osal_std.h"
#include "test_env.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using OsalTest = GfxTest;

TEST_F(OsalTest, InitCreatesTheRenderThread)
{
    // The record is read from its end, so the entry checked is the one created last.
    const std::vector<CreatedThread>& t = test_osal_threads();
    // Stops the test on an empty record, since back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().name, "swdraw");
    EXPECT_EQ(t.back().prio, LV_THREAD_PRIO_HIGH);
    EXPECT_EQ(t.back().stack_size, 4096u);
}

namespace {

// Written by marker_open on whichever thread runs the decoder and read by the test after the
// refresh has returned. A default id stands for no thread, so it doubles as "not opened yet".
std::thread::id open_thread;
const char kPath[] = "X:marker";

lv_result_t marker_info(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc, lv_image_header_t* header)
{
    // The source type is tested first because src is a path string for file sources but a pointer
    // to a descriptor for variables. LV_RESULT_INVALID leaves other sources to the other decoders.
    if(dsc->src_type != LV_IMAGE_SRC_FILE || strcmp(static_cast<const char*>(dsc->src), kPath) != 0) return LV_RESULT_INVALID;
    *header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_L8, 0, 1, 1, 1, 0};
    return LV_RESULT_OK;
}

lv_result_t marker_open(lv_image_decoder_t*, lv_image_decoder_dsc_t* dsc)
{
    open_thread = std::this_thread::get_id();
    // Pixel and buffer are static because dsc->decoded still points at them after this function
    // returns, while the image is being drawn.
    static uint8_t px = 0xFF;
    static lv_draw_buf_t buf;
    lv_draw_buf_init(&buf, 1, 1, LV_COLOR_FORMAT_L8, 1, &px, 1);
    dsc->decoded = &buf;
    return LV_RESULT_OK;
}

} // namespace

TEST_F(OsalTest, DrawingRunsOnTheRenderThreadWhileTheCallerWaits)
{
    TestDisplay* d = make_display(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_image_decoder_t* dec = lv_image_decoder_create();
    lv_image_decoder_set_info_cb(dec, marker_info);
    lv_image_decoder_set_open_cb(dec, marker_open);
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, kPath);
    // Cleared right before the refresh, so an id found afterwards comes from an open during this
    // drawing and not from setting the source.
    open_thread = std::thread::id();
    refresh();
    // Without this check the next one would also pass if the decoder had not been opened, as the
    // empty id differs from the caller's too.
    EXPECT_NE(open_thread, std::thread::id());
    EXPECT_NE(open_thread, std::this_thread::get_id());
    EXPECT_EQ(d->rgb(0, 0), 0xFFFFFFu) << "the frame is complete when the refresh returns";
}

TEST_F(OsalTest, TheGlobalLockCanBeWaitedForWithATimeLimit)
{
    lv_lock();
    // Neither 0 nor 1, so a lambda that did not store its result fails both comparisons. The join
    // before each comparison makes the other thread's write visible here.
    int got = -1;
    // The attempt runs on a second thread because the lock has to be contended: this thread holds
    // it until after the join, so the 10 ms must run out.
    std::thread t([&] { got = lv_lock_timeout(10) == LV_RESULT_OK; });
    t.join();
    EXPECT_EQ(got, 0);
    lv_unlock();
    std::thread t2([&] {
        got = lv_lock_timeout(10) == LV_RESULT_OK;
        // Released on the thread that took it, and just on success. A lock left held by a finished
        // thread would block later users.
        if(got) lv_unlock();
    });
    t2.join();
    EXPECT_EQ(got, 1);
}

namespace {

// A driver together with what its open callback saw. user_data points back at the enclosing
// Recorder, which is how the plain C callback finds its record.
struct Recorder {
    lv_fs_drv_t drv;
    std::string last_path;
    lv_fs_mode_t last_mode;
};

void* rec_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode)
{
    Recorder* r = static_cast<Recorder*>(drv->user_data);
    r->last_path = path;
    r->last_mode = mode;
    // The handle has to be non-null, because a null return from open_cb counts as a failed open.
    // The recorder's own address serves, and rec_close has nothing to free.
    return r;
}

lv_fs_res_t rec_close(lv_fs_drv_t*, void*)
{
    return LV_FS_RES_OK;
}

} // namespace

TEST_F(OsalTest, PathsReachTheirDrives)
{
    Recorder c = {}, a = {};
    for(auto* r : {&c, &a}) {
        // Initialising resets the driver structure, so it must come before the callbacks,
        // user_data and letter are filled in.
        lv_fs_drv_init(&r->drv);
        r->drv.open_cb = rec_open;
        r->drv.close_cb = rec_close;
        r->drv.user_data = r;
    }
    c.drv.letter = 'C';
    a.drv.letter = 'A';
    lv_fs_drv_register(&c.drv);
    lv_fs_drv_register(&a.drv);
    struct Case {
        const char* path;
        Recorder* drive;
        const char* seen;
    };
    // A registered capital letter with a colon picks the drive and is cut off: "C:/ext/x.image"
    // arrives as "/ext/x.image". Paths without such a prefix go whole to drive C, and that
    // includes "c:/lower", since a small letter is not taken as a drive. "B:" has the right form
    // but no driver.
    const Case cases[] = {
        {"/ext/shared/fonts/mivo_regular_7.font", &c, "/ext/shared/fonts/mivo_regular_7.font"},
        {"C:/ext/x.image", &c, "/ext/x.image"},
        {"A:/data/y", &a, "/data/y"},
        {"c:/lower", &c, "c:/lower"},
        {"relative.png", &c, "relative.png"},
        {"B:/nothing", nullptr, nullptr},
    };
    for(const Case& k : cases) {
        // Both records are emptied so that a path left by the previous case cannot satisfy this
        // one.
        c.last_path.clear();
        a.last_path.clear();
        lv_fs_file_t f;
        lv_fs_res_t res = lv_fs_open(&f, k.path, LV_FS_MODE_RD);
        if(k.drive == nullptr) {
            EXPECT_EQ(res, LV_FS_RES_NOT_EX) << k.path;
            EXPECT_TRUE(c.last_path.empty() && a.last_path.empty()) << k.path;
            continue;
        }
        ASSERT_EQ(res, LV_FS_RES_OK) << k.path;
        EXPECT_EQ(k.drive->last_path, k.seen) << k.path;
        EXPECT_EQ(f.drv, &k.drive->drv);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    }
    lv_fs_file_t f;
    // The result is ignored here because the test is about the state in which the failed open
    // leaves f.
    lv_fs_open(&f, "B:/nothing", LV_FS_MODE_RD);
    EXPECT_EQ(lv_fs_read(&f, nullptr, 0, nullptr), LV_FS_RES_INV_PARAM) << "a failed open leaves no driver";
    EXPECT_EQ(lv_fs_get_drv('A'), &a.drv);
    EXPECT_TRUE(lv_fs_is_ready('C'));
    EXPECT_FALSE(lv_fs_is_ready('Q'));
}

TEST_F(OsalTest, ReadSeekTellThroughADriver)
{
    std::string path = ::testing::TempDir() + "fs_test.bin";
    {
        // The inner block ends the stream's life, which flushes and closes the file before the
        // library opens it.
        std::ofstream o(path, std::ios::binary);
        o << "0123456789";
    }
    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, path.c_str(), LV_FS_MODE_RD), LV_FS_RES_OK);
    // Zero-filled and larger than the four bytes read first, so the text stays terminated for the
    // string comparison.
    char buf[8] = {};
    uint32_t br = 0;
    EXPECT_EQ(lv_fs_seek(&f, 3, LV_FS_SEEK_SET), LV_FS_RES_OK);
    EXPECT_EQ(lv_fs_read(&f, buf, 4, &br), LV_FS_RES_OK);
    EXPECT_EQ(br, 4u);
    EXPECT_STREQ(buf, "3456");
    uint32_t pos = 0;
    EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
    // Seek to 3 plus 4 bytes read gives 7, which leaves "789" for the next read.
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(lv_fs_read(&f, buf, 8, &br), LV_FS_RES_OK);
    EXPECT_EQ(br, 3u) << "short reads show in the count";
    EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    EXPECT_NE(lv_fs_open(&f, (path + ".missing").c_str(), LV_FS_MODE_RD), LV_FS_RES_OK);
}

TEST_F(OsalTest, FileExtensions)
{
    // Just the text after the last dot counts, so "b.tar.gz" gives "gz". A dot in a directory
    // name, as in "/ext/a.b/c", is no extension, and a trailing dot gives an empty string rather
    // than null.
    const std::map<std::string, std::string> cases = {
        {"/ext/a.image", "image"}, {"/ext/a.b/c", ""}, {"C:/x.png", "png"}, {"name.", ""}, {"noext", ""},
        {"/a/b.tar.gz", "gz"},
    };
    for(const auto& [path, ext] : cases) EXPECT_STREQ(lv_fs_get_ext(path.c_str()), ext.c_str()) << path;
}
