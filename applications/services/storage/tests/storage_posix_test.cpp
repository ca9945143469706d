/* The POSIX file layer: descriptors and stdio streams over storage. */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include <storage_i.h>
#include <storage_posix.h>

#include "storage_test_support.h"

using namespace storage_test;

namespace {

// Numbers start at 0, as none are set aside for standard streams, and each open takes the smallest
// one not in use.
TEST(StoragePosix, DescriptorsAreTheLowestFreeNumbers) {
    std::string image = make_image("fds.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(write_text(storage, "/ext/f", "0123456789"));
        int a = storage_posix_open("/ext/f", O_RDONLY);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(storage_posix_close(a), 0);
        /* The table of descriptors, made at the first open, stays with the layer. */
        tizo_test_heap_mark();
        // One file may be open for reading several times at once, each open with its own
        // descriptor.
        EXPECT_EQ(storage_posix_open("/ext/f", O_RDONLY), 0);
        EXPECT_EQ(storage_posix_open("/ext/f", O_RDONLY), 1);
        EXPECT_EQ(storage_posix_open("/ext/f", O_RDONLY), 2);
        // Frees the middle of 0, 1 and 2, so the next open must fill the gap with 1 and not go on
        // to 3.
        EXPECT_EQ(storage_posix_close(1), 0);
        EXPECT_EQ(storage_posix_open("/ext/f", O_RDONLY), 1);
        for(int fd = 0; fd < 3; fd++) EXPECT_EQ(storage_posix_close(fd), 0);
        /* A descriptor that is not open. */
        char byte;
        // Three ways of not being open: 0 was closed just above, 7 was never handed out, and -1 is
        // out of range.
        EXPECT_EQ(storage_posix_close(0), -1);
        EXPECT_EQ(storage_posix_read(7, &byte, 1), -1);
        EXPECT_EQ(storage_posix_lseek(-1, 0, SEEK_SET), -1);
        EXPECT_EQ(storage_posix_isatty(0), 0);
        /* A failed open takes no descriptor and holds nothing. */
        EXPECT_EQ(storage_posix_open("/ext/missing", O_RDONLY), -1);
        // Getting 0 shows that the failed open just before did not keep a number. O_CREAT makes
        // the missing file.
        EXPECT_EQ(storage_posix_open("/ext/missing", O_WRONLY | O_CREAT), 0);
        EXPECT_EQ(storage_posix_close(0), 0);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

TEST(StoragePosix, FlagsMapOntoOpenModes) {
    std::string image = make_image("flags.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(write_text(storage, "/ext/f", "0123456789"));
        // Appending starts at the end of the ten digits, so the file becomes "0123456789ab".
        int fd = storage_posix_open("/ext/f", O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(storage_posix_write(fd, "ab", 2), 2);
        storage_posix_close(fd);
        /* The table of descriptors, made at the first open, stays with the layer. */
        tizo_test_heap_mark();
        EXPECT_EQ(read_text(storage, "/ext/f"), "0123456789ab");
        fd = storage_posix_open("/ext/f", O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        struct stat st;
        EXPECT_EQ(storage_posix_fstat(fd, &st), 0);
        // The truncation shows at once through the open descriptor, before any write or close.
        EXPECT_EQ(st.st_size, 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(storage_posix_write(fd, "xyz", 3), 3);
        // With three bytes written, one back from the end is 3 - 1 = 2, and one back from there is
        // 1.
        EXPECT_EQ(storage_posix_lseek(fd, -1, SEEK_END), 2);
        EXPECT_EQ(storage_posix_lseek(fd, -1, SEEK_CUR), 1);
        // 1 - 5 would land before the start, so the seek is refused. Neither this nor the unknown
        // origin 42 moves the position, which the read below relies on.
        EXPECT_EQ(storage_posix_lseek(fd, -5, SEEK_CUR), -1);
        EXPECT_EQ(storage_posix_lseek(fd, 0, 42), -1);
        char buffer[4] = {};
        // Three bytes are asked for, but from position 1 only "yz" is left, so the count is 2. The
        // zeroed fourth byte of the buffer ends the string.
        EXPECT_EQ(storage_posix_read(fd, buffer, 3), 2);
        EXPECT_STREQ(buffer, "yz");
        storage_posix_close(fd);
        // O_TRUNC alone does not create a file; the same open succeeds once O_CREAT is added.
        EXPECT_EQ(storage_posix_open("/ext/new", O_RDONLY | O_TRUNC), -1);
        fd = storage_posix_open("/ext/new", O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_EQ(storage_posix_write(fd, "n", 1), 1);
        storage_posix_close(fd);
        EXPECT_EQ(read_text(storage, "/ext/new"), "n");
        /* Writes to the read-only backup volume are refused at the open. */
        EXPECT_EQ(storage_posix_open("/bkp/x", O_WRONLY | O_CREAT), -1);
    });
    ASSERT_TRUE(r.finished) << r.log;
}

// Streams come from storage_posix_fopen, but from there on the C library's own calls are used,
// fclose included.
TEST(StoragePosix, StdioStreams) {
    std::string image = make_image("stdio.img");
    TizoTestResult r = run_storage(image, [&](Storage* storage) {
        EXPECT_EQ(storage_posix_fopen("/ext/missing.json", "r"), nullptr);
        storage_posix_close(storage_posix_open("/ext/made.json", O_WRONLY | O_CREAT));
        /* The table of descriptors, made at the first open, stays with the layer. */
        tizo_test_heap_mark();
        FILE* out = storage_posix_fopen("/ext/anim.json", "w");
        ASSERT_NE(out, nullptr);
        fprintf(out, "{\"v\":%d}", 5);
        // The text may sit in the stream's buffer until now, so a failed write can first show in
        // the result of fclose.
        EXPECT_EQ(fclose(out), 0);
        FILE* append = storage_posix_fopen("/ext/anim.json", "a");
        ASSERT_NE(append, nullptr);
        fputs("\n", append);
        fclose(append);
        FILE* in = storage_posix_fopen("/ext/anim.json", "rb");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(fseek(in, 0, SEEK_END), 0);
        // {"v":5} is 7 bytes and the appended newline makes 8, which also shows that "a" kept the
        // earlier text.
        EXPECT_EQ(ftell(in), 8);
        rewind(in);
        char text[16] = {};
        // Asks for 16 bytes and gets the 8 there are; the zeroed rest of the buffer ends the
        // string.
        EXPECT_EQ(fread(text, 1, sizeof(text), in), 8u);
        EXPECT_STREQ(text, "{\"v\":5}\n");
        fclose(in);
        /* The stream's descriptor went with fclose. */
        EXPECT_EQ(storage_posix_open("/ext/anim.json", O_RDONLY), 0);
        storage_posix_close(0);
        // An unknown mode letter gives null, as a missing file does.
        EXPECT_EQ(storage_posix_fopen("/ext/x", "q"), nullptr);
    });
    ASSERT_TRUE(r.finished) << r.log;
    // Initialising the layer twice is a programming error that stops the program; it is not
    // quietly ignored.
    EXPECT_TIZO_CRASH(storage_posix_api_init(nullptr); storage_posix_api_init(nullptr), "tizo_check failed");
}

} // namespace
