/* The file stream through the storage service on an eMMC image. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <stream.h>
#include <toolbox_storage_fixture.h>

using namespace toolbox_test;

namespace {

// Creates the file with the given content, then opens a stream on it; the caller frees the stream.
// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Stream* open_with(Storage* storage, const char* path, const std::string& content, FS_AccessMode access = FSAM_READ_WRITE) {
    EXPECT_TRUE(put_file(storage, path, Bytes(content.begin(), content.end())));
    Stream* stream = file_stream_alloc(storage);
    EXPECT_TRUE(file_stream_open(stream, path, access, FSOM_OPEN_EXISTING));
    return stream;
}

/* Entries of /ext whose name begins with ".scratch". */
int scratch_files(Storage* storage) {
    File* dir = storage_file_alloc(storage);
    int count = 0;
    char name[256];
    if(storage_dir_open(dir, "/ext")) {
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) count += strncmp(name, ".scratch", 8) == 0;
    }
    storage_file_free(dir);
    return count;
}

// Inserts three bytes, so a successful edit leaves the position at its start plus 3; a short write
// returns false and aborts the edit.
bool write_xyz(Stream* stream, const void* context) {
    return stream_write(stream, reinterpret_cast<const uint8_t*>("XYZ"), 3) == 3;
}

// The test bodies run inside run_with_storage, so a crash there shows up as an unfinished run; its
// message and log are printed with the failure.
void expect_finished(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

TEST(FileStream, SeekRules) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        Stream* stream = open_with(storage, "/ext/ten.bin", "0123456789");
        struct Case {
            size_t start;
            int32_t offset;
            StreamOffset type;
            bool result;
            size_t position;
        };
        // A failing seek still moves the position. Past either end it stops at the nearest one:
        // from 5, an offset of -6 would be -1 and gives 0, and +6 would be 11 and gives 10. An
        // offset type outside the enum fails and leaves the position at 0.
        const Case cases[] = {
            {0, -1, StreamOffsetFromEnd, true, 9},
            {0, 1, StreamOffsetFromEnd, false, 10},
            {0, 0, StreamOffsetFromEnd, true, 10},
            {5, -6, StreamOffsetFromCurrent, false, 0},
            {5, 3, StreamOffsetFromCurrent, true, 8},
            {5, 6, StreamOffsetFromCurrent, false, 10},
            {5, -1, StreamOffsetFromStart, false, 0},
            {5, 10, StreamOffsetFromStart, true, 10},
            {5, 4, (StreamOffset)3, false, 0},
        };
        for(const Case& c : cases) {
            // Each case sets its own start, since the seek before it may have left the position
            // elsewhere.
            ASSERT_TRUE(stream_seek(stream, (int32_t)c.start, StreamOffsetFromStart));
            EXPECT_EQ(stream_seek(stream, c.offset, c.type), c.result) << c.start << " " << c.offset << " " << (int)c.type;
            EXPECT_EQ(stream_tell(stream), c.position) << c.start << " " << c.offset << " " << (int)c.type;
        }
        EXPECT_EQ(stream_size(stream), 10u);
        // The last case left the position at 0, so the ten-byte file is not at its end; that comes
        // at offset 10.
        EXPECT_FALSE(stream_eof(stream));
        ASSERT_TRUE(stream_seek(stream, 0, StreamOffsetFromEnd));
        EXPECT_TRUE(stream_eof(stream));
        uint8_t buffer[4];
        stream_rewind(stream);
        EXPECT_EQ(stream_read(stream, buffer, 4), 4u);
        EXPECT_EQ(memcmp(buffer, "0123", 4), 0);
        EXPECT_TRUE(stream_clean(stream));
        EXPECT_EQ(stream_size(stream), 0u);
        stream_free(stream);
        EXPECT_EQ(get_text(storage, "/ext/ten.bin"), "");

        // A failed open leaves the stream allocated: its error can still be read and it must still
        // be freed.
        Stream* missing = file_stream_alloc(storage);
        EXPECT_FALSE(file_stream_open(missing, "/ext/none.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(file_stream_get_error(missing), FSE_NOT_EXIST);
        stream_free(missing);
    });
    expect_finished(r);
}

TEST(FileStream, CopyBetweenFiles) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        // 70000 is 136 chunks of 512 plus 368, so the last chunk is a partial one. The letters
        // repeat every 182 bytes, which does not divide 512, so a chunk swapped with its neighbour
        // would show.
        std::string content(70000, 'q');
        for(size_t i = 0; i < content.size(); i += 7) content[i] = (char)('a' + i % 26);
        Stream* from = open_with(storage, "/ext/from.bin", content, FSAM_READ);
        Stream* to = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(to, "/ext/to.bin", FSAM_WRITE, FSOM_CREATE_NEW));
        // Moves the source off its start so that the copy has to rewind it; from 100 only 69900
        // bytes would be left and the count would not match.
        stream_seek(from, 100, StreamOffsetFromStart);
        EXPECT_EQ(stream_copy_full(from, to), content.size());
        stream_free(from);
        stream_free(to);
        EXPECT_EQ(get_text(storage, "/ext/to.bin"), content);
    });
    expect_finished(r);
}

TEST(FileStream, DeleteAndInsert) {
    struct Case {
        size_t position;
        size_t delete_size;
        bool insert;
        const char* result;
        size_t new_position;
    };
    // The position ends at the start plus the inserted length: in the first row "de" goes, XYZ
    // takes its place at 3 and the position is 6. A delete size past the end is cut to what is
    // there, so 100 at position 4 removes only "ef".
    const Case cases[] = {
        {3, 2, true, "abcXYZf", 6},
        {0, 0, true, "XYZabcdef", 3},
        {6, 0, true, "abcdefXYZ", 9},
        {4, 100, true, "abcdXYZ", 7},
        {1, 3, false, "aef", 1},
        {0, 6, false, "", 0},
    };
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        for(const Case& c : cases) {
            Stream* stream = open_with(storage, "/ext/edit.txt", "abcdef");
            ASSERT_TRUE(stream_seek(stream, (int32_t)c.position, StreamOffsetFromStart));
            EXPECT_TRUE(stream_delete_and_insert(stream, c.delete_size, c.insert ? write_xyz : nullptr, nullptr));
            EXPECT_EQ(stream_tell(stream), c.new_position) << c.result;
            stream_free(stream);
            EXPECT_EQ(get_text(storage, "/ext/edit.txt"), c.result);
            EXPECT_EQ(scratch_files(storage), 0) << c.result;
        }

        /* The callback refuses: the stream is untouched and the scratch file goes. */
        Stream* stream = open_with(storage, "/ext/edit.txt", "abcdef");
        stream_seek(stream, 2, StreamOffsetFromStart);
        EXPECT_FALSE(stream_delete_and_insert(stream, 1, [](Stream*, const void*) { return false; }, nullptr));
        stream_free(stream);
        EXPECT_EQ(get_text(storage, "/ext/edit.txt"), "abcdef");
        EXPECT_EQ(scratch_files(storage), 0);

        /* A scratch name already taken is not reused. */
        ASSERT_TRUE(put_file(storage, "/ext/.scratch.pad", {'k'}));
        stream = open_with(storage, "/ext/edit.txt", "abcdef");
        stream_seek(stream, 3, StreamOffsetFromStart);
        EXPECT_TRUE(stream_delete_and_insert(stream, 2, write_xyz, nullptr));
        stream_free(stream);
        EXPECT_EQ(get_text(storage, "/ext/edit.txt"), "abcXYZf");
        EXPECT_EQ(get_text(storage, "/ext/.scratch.pad"), "k");
        // Removed because the next block expects exactly one scratch file, under this very name.
        storage_simply_remove(storage, "/ext/.scratch.pad");

        /* The copy back fails (the stream cannot be written): the scratch file, the only
         * complete copy of the new content, is kept. */
        stream = open_with(storage, "/ext/edit.txt", "abcdef", FSAM_READ);
        stream_seek(stream, 3, StreamOffsetFromStart);
        EXPECT_FALSE(stream_delete_and_insert(stream, 2, write_xyz, nullptr));
        stream_free(stream);
        EXPECT_EQ(scratch_files(storage), 1);
        EXPECT_EQ(get_text(storage, "/ext/.scratch.pad"), "abcXYZf");
    });
    expect_finished(r);
    // The log is searched after the run because the result that carries it is returned only then.
    EXPECT_NE(r.log.find("the complete content is kept in /ext/.scratch.pad"), std::string::npos);
}

TEST(FileStream, Misuse) {
    // An empty table at an address of its own marks a different kind of stream; all its operations
    // are null, so the open must stop at its check before calling one.
    static const StreamVTable other = {};
    auto open_other_kind = [] {
        Stream stream = {&other};
        file_stream_open(&stream, "/ext/x", FSAM_READ, FSOM_OPEN_EXISTING);
    };
    EXPECT_TIZO_CRASH(open_other_kind(), "tizo_check failed");
    EXPECT_TIZO_CRASH(file_stream_alloc(nullptr), "tizo_check failed");
}
