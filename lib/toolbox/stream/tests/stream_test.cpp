/* The generic stream functions, over a stream kind made here that records what it is asked. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <stream.h>
#include <tizo_test.h>

namespace {

// base must stay the first member, because rec casts the Stream pointer back to this type. data
// and reads point to vectors owned by the test, which must outlive the stream; freeing it deletes
// only this struct.
struct RecordingStream {
    Stream base;
    std::vector<uint8_t>* data;
    size_t position;
    std::vector<size_t>* reads;
    size_t write_limit; /* total bytes it accepts */
    size_t written;
    bool seek_fails;
};

RecordingStream* rec(Stream* s) {
    return reinterpret_cast<RecordingStream*>(s);
}

// The entries are positional and must follow the member order of StreamVTable.
const StreamVTable kRecordingVTable = {
    [](Stream* s) { delete rec(s); },
    [](Stream* s) { return rec(s)->position >= rec(s)->data->size(); },
    [](Stream* s) {
        rec(s)->data->clear();
        rec(s)->position = 0;
        return true;
    },
    [](Stream* s, int32_t offset, StreamOffset type) {
        if(rec(s)->seek_fails) return false;
        rec(s)->position = (size_t)offset;
        return type == StreamOffsetFromStart;
    },
    [](Stream* s) { return rec(s)->position; },
    [](Stream* s) { return rec(s)->data->size(); },
    [](Stream* s, const uint8_t* data, size_t size) {
        RecordingStream* r = rec(s);
        // Takes only what is left of the write limit: with 700, the first chunk of 512 fits and
        // the second is cut to 188.
        size_t n = std::min(size, r->write_limit - r->written);
        if(r->position + n > r->data->size()) r->data->resize(r->position + n);
        memcpy(r->data->data() + r->position, data, n);
        r->position += n;
        r->written += n;
        return n;
    },
    [](Stream* s, uint8_t* data, size_t size) {
        RecordingStream* r = rec(s);
        size_t n = std::min(size, r->data->size() - r->position);
        memcpy(data, r->data->data() + r->position, n);
        r->position += n;
        // Records the size asked for, not the size delivered, so a test can see how a copy splits
        // its requests.
        r->reads->push_back(size);
        return n;
    },
    [](Stream*, size_t, StreamWriteCB, const void*) { return false; },
};

Stream* make(std::vector<uint8_t>* data, std::vector<size_t>* reads, size_t write_limit = SIZE_MAX) {
    RecordingStream* r = new RecordingStream{{&kRecordingVTable}, data, 0, reads, write_limit, 0, false};
    return &r->base;
}

std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for(size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7);
    return v;
}

} // namespace

TEST(Stream, CopyGoesInChunksOf512AndStopsAtAShortOne) {
    TizoTestResult r = tizo_test_run([] {
        std::vector<uint8_t> source = bytes(1300), target;
        std::vector<size_t> reads, unused;
        Stream* from = make(&source, &reads);
        Stream* to = make(&target, &unused);
        EXPECT_EQ(stream_copy(from, to, 1300), 1300u);
        // 1300 = 512 + 512 + 276, the last request being only what remains.
        EXPECT_EQ(reads, (std::vector<size_t>{512, 512, 276}));
        EXPECT_EQ(target, source);

        /* The source ends early: the short chunk is not counted. */
        reads.clear();
        EXPECT_TRUE(stream_rewind(from));
        std::vector<uint8_t> target2;
        Stream* to2 = make(&target2, &unused);
        // The third request asks for 512 and gets the remaining 276, so it is dropped and only 2 *
        // 512 = 1024 counts.
        EXPECT_EQ(stream_copy(from, to2, 2000), 1024u);

        /* The target takes only part of a chunk. */
        EXPECT_TRUE(stream_rewind(from));
        std::vector<uint8_t> target3;
        Stream* to3 = make(&target3, &unused, 700);
        EXPECT_EQ(stream_copy(from, to3, 1300), 512u);

        /* Copy full rewinds both first; a failed rewind copies nothing. */
        std::vector<uint8_t> target4 = bytes(50);
        Stream* to4 = make(&target4, &unused);
        // Both streams are away from their start here, the source at 1024 after the cut-off copy;
        // without the rewind the target would keep its first 30 bytes.
        stream_seek(to4, 30, StreamOffsetFromStart);
        EXPECT_EQ(stream_copy_full(from, to4), 1300u);
        EXPECT_EQ(target4, source);
        // The source rewinds and the target does not, which is enough to give 0.
        rec(to4)->seek_fails = true;
        EXPECT_EQ(stream_copy_full(from, to4), 0u);

        EXPECT_TRUE(stream_clean(to4));
        EXPECT_EQ(stream_size(to4), 0u);
        EXPECT_TRUE(stream_eof(to4));
        for(Stream* s : {from, to, to2, to3, to4}) stream_free(s);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_TIZO_CRASH(stream_size(nullptr), "tizo_check failed");
}
