// The storage driver of the graphics library: drive C over a running storage service on an
// eMMC image, reached with plain system paths.
#include <gtest/gtest.h>

#include <lvgl_fs.h>
#include <lvgl_testing.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

namespace {

/* One image for the whole program, partitioned and formatted as a first boot does it. */
const std::string& image() {
    // The static is built on the first call and reused after that, so each run gets the same path.
    static const std::string path = storage_test::make_image("lvgl_fs.img");
    return path;
}

/* Storage on the image, the library with the storage driver, and body with the Storage. */
void run_fs(const std::function<void(Storage*)>& body) {
    // Starts the library before the driver registers with it, and makes the folder the tests write
    // to. A failed ASSERT in body returns from body alone, so the library is still stopped
    // afterwards.
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage* storage) {
        lvgl_test_library_start();
        lv_storage_driver_init();
        storage_simply_mkdir(storage, "/ext/gfx");
        tizo_test_heap_mark();
        body(storage);
        lvgl_test_library_stop();
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Puts the file there through the storage service directly, so the tests check the driver against
// content it did not write itself.
void write(Storage* storage, const char* path, const std::string& text) {
    ASSERT_TRUE(storage_simply_write_entire_file(storage, path, text.data(), text.size()));
}

// Reads from the current position to the end. The buffer is smaller than the test files on purpose
// of the loop: "0123456789" arrives as 7 bytes and then 3, and the short read ends it. A length
// that is a multiple of 7 takes one more read, which returns 0 bytes.
std::string read_all(lv_fs_file_t* f) {
    std::string out;
    char buf[7];
    for(;;) {
        uint32_t br = 0;
        EXPECT_EQ(lv_fs_read(f, buf, sizeof(buf), &br), LV_FS_RES_OK);
        out.append(buf, br);
        if(br < sizeof(buf)) return out;
    }
}

} // namespace

// Covers reading, telling and seeking on one open file, then the same path with a drive letter.
// Reading to the end leaves the position at 10, the length of the text.
TEST(LvglFs, ReadsAndSeeksFilesGivenByPlainPaths) {
    run_fs([](Storage* storage) {
        write(storage, "/ext/gfx/a.txt", "0123456789");
        lv_fs_file_t f;
        ASSERT_EQ(lv_fs_open(&f, "/ext/gfx/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
        EXPECT_EQ(read_all(&f), "0123456789");
        uint32_t pos = 99;
        EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
        EXPECT_EQ(pos, 10u);

        struct Case {
            uint32_t offset;
            lv_fs_whence_t whence;
            uint32_t expected;
        };
        // The order matters, since each seek starts where the one before ended: SET 3 gives 3,
        // then CUR 4 gives 7. From the end, 2 gives 10 - 2 = 8, and 11 is more than the size and
        // gives 0. The last row reaches the default branch of seek_cb, which goes to the start.
        const Case cases[] = {
            {3, LV_FS_SEEK_SET, 3},
            {4, LV_FS_SEEK_CUR, 7},
            {0, LV_FS_SEEK_END, 10},
            {2, LV_FS_SEEK_END, 8},
            {11, LV_FS_SEEK_END, 0},
            {5, (lv_fs_whence_t)3, 0}, /* none of the three, yet a value the type can hold */
        };
        for(const Case& c : cases) {
            EXPECT_EQ(lv_fs_seek(&f, c.offset, c.whence), LV_FS_RES_OK);
            EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
            EXPECT_EQ(pos, c.expected) << c.offset << " from " << (int)c.whence;
        }
        // Reading after a seek shows that the data follows the position and not just the number
        // that tell returns: from 8, "89" is left.
        EXPECT_EQ(lv_fs_seek(&f, 8, LV_FS_SEEK_SET), LV_FS_RES_OK);
        EXPECT_EQ(read_all(&f), "89");
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);

        /* Prefixed with the driver's letter, the rest of the path goes unchanged. */
        ASSERT_EQ(lv_fs_open(&f, "C:/ext/gfx/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
        EXPECT_EQ(read_all(&f), "0123456789");
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        EXPECT_NE(lv_fs_open(&f, "D:/ext/gfx/a.txt", LV_FS_MODE_RD), LV_FS_RES_OK) << "no driver for D";
    });
}

// The driver opens with FSOM_OPEN_EXISTING, so a missing file fails in write mode as well as in
// read mode.
TEST(LvglFs, WritesOnlyExistingFiles) {
    run_fs([](Storage* storage) {
        lv_fs_file_t f;
        EXPECT_NE(lv_fs_open(&f, "/ext/gfx/new.txt", LV_FS_MODE_WR), LV_FS_RES_OK);
        EXPECT_FALSE(storage_file_exists(storage, "/ext/gfx/new.txt")) << "an open never creates a file";
        EXPECT_NE(lv_fs_open(&f, "/ext/gfx/missing.txt", LV_FS_MODE_RD), LV_FS_RES_OK);

        write(storage, "/ext/gfx/b.txt", "abcdef");
        // Both mode bits together differ from LV_FS_MODE_RD, so open_cb asks for read and write
        // access.
        ASSERT_EQ(lv_fs_open(&f, "/ext/gfx/b.txt", (lv_fs_mode_t)(LV_FS_MODE_WR | LV_FS_MODE_RD)), LV_FS_RES_OK);
        // Writing 2 bytes at position 2 replaces "cd" and leaves the rest, which also shows that
        // the open did not truncate the file.
        EXPECT_EQ(lv_fs_seek(&f, 2, LV_FS_SEEK_SET), LV_FS_RES_OK);
        uint32_t bw = 0;
        EXPECT_EQ(lv_fs_write(&f, "XY", 2, &bw), LV_FS_RES_OK);
        EXPECT_EQ(bw, 2u);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        // Zero-filled and longer than the 6 bytes of the file, so the text read into it ends with
        // a null for the string comparison.
        char buf[16] = {};
        storage_simply_read_entire_file(storage, "/ext/gfx/b.txt", buf, sizeof(buf));
        EXPECT_STREQ(buf, "abXYef");

        /* Read-only opens do not keep others from reading. */
        lv_fs_file_t g;
        ASSERT_EQ(lv_fs_open(&f, "/ext/gfx/b.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
        ASSERT_EQ(lv_fs_open(&g, "/ext/gfx/b.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_close(&g), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    });
}

// Reads names until the driver reports the end with LV_FS_RES_OK and an empty name, and checks
// that a missing directory does not open.
TEST(LvglFs, ListsDirectoryNamesUntilAnEmptyOne) {
    run_fs([](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/gfx/dir");
        write(storage, "/ext/gfx/dir/one.font", "1");
        write(storage, "/ext/gfx/dir/two.image", "2");
        lv_fs_dir_t d;
        ASSERT_EQ(lv_fs_dir_open(&d, "/ext/gfx/dir"), LV_FS_RES_OK);
        std::set<std::string> names;
        char name[64];
        // Two names and the empty one need three reads; the limit of five keeps a listing that
        // never ends from hanging the test.
        for(int i = 0; i < 5; i++) {
            ASSERT_EQ(lv_fs_dir_read(&d, name, sizeof(name)), LV_FS_RES_OK);
            if(name[0] == '\0') break;
            names.insert(name);
        }
        // Compared as a set, so the test does not depend on the order in which storage lists the
        // entries.
        EXPECT_EQ(names, (std::set<std::string>{"one.font", "two.image"}));
        EXPECT_EQ(lv_fs_dir_close(&d), LV_FS_RES_OK);
        EXPECT_NE(lv_fs_dir_open(&d, "/ext/gfx/none"), LV_FS_RES_OK);
    });
}
