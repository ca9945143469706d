/* The tar core, the heatshrink decoder and the gzip decoder over memory, against real peers:
 * GNU tar and gzip, and a heatshrink encoder written here from the bit format. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tizo_test.h>

#include "../heatshrink_i.h"
#include "tar_archive.h"
#include "../tar_archive_i.h"
#include "../ustar_i.h"
#include "heatshrink_encoder.h"
#include "tar_test_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fatal assertion inside the body leaves only the body, and the one here leaves only this
// helper, so the calling test goes on to its later checks either way. The captured log is printed
// only when the body did not finish.
void run(const std::function<void()>& body) {
    TizoTestResult r = tizo_test_run(body);
    ASSERT_TRUE(r.finished) << r.log;
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal. The result is copied into path before the array goes out of scope.
        char name[] = "/tmp/tar_core_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Returns the status of system() as it is: 0 means the command ran and exited with 0, and callers
// compare against nothing else.
int shell(const std::string& command) {
    return std::system(command.c_str());
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so where that
// difference matters the tests call stat first.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

// Bytes from 'a' to 'g', fixed by the seed: std::mt19937 gives the same sequence on each run, so a
// failure can be repeated.
Bytes pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    for(auto& b : data) b = (uint8_t)(rng() % 7 + 'a');
    return data;
}

/* The tar core over a byte vector. */
struct Memory {
    Bytes data;
    size_t position = 0;
    bool closed = false;

    // All or nothing: when fewer than size bytes remain it fails and leaves the position where it
    // was. This is how a truncated archive shows up as UstarErrorRead.
    static int read(void* context, void* out, size_t size) {
        Memory* m = static_cast<Memory*>(context);
        if(m->position + size > m->data.size()) return UstarErrorRead;
        memcpy(out, m->data.data() + m->position, size);
        m->position += size;
        return UstarOk;
    }
    static int write(void* context, const void* in, size_t size) {
        Memory* m = static_cast<Memory*>(context);
        const uint8_t* bytes = static_cast<const uint8_t*>(in);
        // The vector grows only when a write passes its end, so a write after a seek backwards
        // overwrites in place and keeps what follows.
        if(m->position + size > m->data.size()) m->data.resize(m->position + size);
        memcpy(m->data.data() + m->position, bytes, size);
        m->position += size;
        return UstarOk;
    }
    static int seek(void* context, uint64_t position) {
        Memory* m = static_cast<Memory*>(context);
        // A position equal to the size is accepted, as the place just after the last byte; a read
        // of one byte or more from there then fails.
        if(position > m->data.size()) return UstarErrorSeek;
        m->position = (size_t)position;
        return UstarOk;
    }
    static int close(void* context) {
        static_cast<Memory*>(context)->closed = true;
        return UstarOk;
    }
    // The returned callbacks carry a pointer to this object, so it must outlive the Ustar that
    // uses them and stay at the same address.
    UstarIo io() { return UstarIo{read, write, seek, close, this}; }
};

struct Entry {
    char type;
    uint64_t size;
    Bytes data;
};

/* Every entry of an archive by name, data included. */
std::map<std::string, Entry> read_all(Memory& memory, int* end_result) {
    std::map<std::string, Entry> entries;
    Ustar tar;
    UstarIo io = memory.io();
    ustar_init(&tar, &io);
    UstarHeader* header = new UstarHeader;
    int r;
    // Any result other than UstarOk ends the loop and is passed out through end_result, so the
    // caller can tell the regular end, UstarErrorEnd, from a failure.
    while((r = ustar_read_header(&tar, header)) == UstarOk) {
        // The data starts as header->size zero bytes and is filled only for regular files.
        Entry e{header->type, header->size, Bytes(header->size)};
        if(header->type == UstarTypeFile && header->size > 0) {
            /* In two reads, to go through the position bookkeeping. */
            size_t half = header->size / 2;
            // For 1025 bytes the reads are 512 and 513, the second starting on a block boundary;
            // for 1 byte they are 0 and 1, so a read of no bytes must succeed too.
            EXPECT_EQ(ustar_read_data(&tar, e.data.data(), half), UstarOk);
            EXPECT_EQ(ustar_read_data(&tar, e.data.data() + half, header->size - half), UstarOk);
            uint8_t extra;
            // The entry is used up here, so one more byte must be refused rather than taken from
            // the padding or the next header.
            EXPECT_EQ(ustar_read_data(&tar, &extra, 1), UstarErrorBadRequest);
        }
        // Names are kept just as the header gives them, with any leading "./" or trailing "/", and
        // a repeated name replaces the earlier entry.
        entries[header->name] = e;
        ustar_next(&tar);
    }
    delete header;
    *end_result = r;
    return entries;
}

// 60 + 1 + 70 = 131 characters, more than the 100 of the ustar name field. The only "/" to split
// at leaves 60 for the prefix and 70 for the name.
const std::string kLongDir = std::string(60, 'd') + "/" + std::string(70, 'e');
// 226 characters: cut at the last "/", 131 go to the prefix, which holds 155, and 94 to the name,
// which holds 100.
const std::string kLongFile = kLongDir + "/" + std::string(90, 'f') + ".txt"; /* splits into prefix */
const std::string kUnsplittable = std::string(130, 'g') + ".bin"; /* no "/" to split at */

} // namespace

// Writes an archive into memory through the core, saves it and lets GNU tar extract it, then
// compares the extracted tree with the source bytes. Agreement therefore does not depend on our
// own reader.
TEST(Ustar, ArchivesWeWriteAreReadByGnuTar) {
    TempDir dir;
    Bytes big = pattern(70000, 1);
    // One byte short of a block, so the entry needs a single byte of padding; the 70000 bytes
    // above fill 136 blocks and 368 bytes of another.
    Bytes small = pattern(511, 2);
    Memory memory;
    run([&] {
        Ustar tar;
        UstarIo io = memory.io();
        ustar_init(&tar, &io);
        ASSERT_EQ(ustar_write_dir_header(&tar, "top", 0), UstarOk);
        ASSERT_EQ(ustar_write_file_header(&tar, "top/empty", 0, 0), UstarOk);
        // An entry without data is still finished before the next header is written, like the
        // others.
        ASSERT_EQ(ustar_finish_entry(&tar), UstarOk);
        ASSERT_EQ(ustar_write_file_header(&tar, "top/big.bin", big.size(), 1700000000), UstarOk);
        // 40000 is 78 blocks and 64 bytes, so the second write continues in the middle of a block
        // and padding must wait for the end of the entry.
        ASSERT_EQ(ustar_write_data(&tar, big.data(), 40000), UstarOk);
        ASSERT_EQ(ustar_write_data(&tar, big.data() + 40000, big.size() - 40000), UstarOk);
        // The declared 70000 bytes are already written. The refused byte must leave no trace in
        // the archive, or the entries after it would be shifted.
        ASSERT_EQ(ustar_write_data(&tar, big.data(), 1), UstarErrorBadRequest) << "beyond the entry's size";
        ASSERT_EQ(ustar_finish_entry(&tar), UstarOk);
        // The parent of this directory, the part made of 'd', gets no entry of its own; GNU tar
        // creates it while extracting.
        ASSERT_EQ(ustar_write_dir_header(&tar, kLongDir.c_str(), 0), UstarOk);
        ASSERT_EQ(ustar_write_file_header(&tar, kLongFile.c_str(), small.size(), 0), UstarOk);
        ASSERT_EQ(ustar_write_data(&tar, small.data(), small.size()), UstarOk);
        ASSERT_EQ(ustar_finish_entry(&tar), UstarOk);
        ASSERT_EQ(ustar_write_file_header(&tar, kUnsplittable.c_str(), 3, 0), UstarOk);
        ASSERT_EQ(ustar_write_data(&tar, "xyz", 3), UstarOk);
        ASSERT_EQ(ustar_finish_entry(&tar), UstarOk);
        ASSERT_EQ(ustar_finalize(&tar), UstarOk);
        ASSERT_EQ(ustar_close(&tar), UstarOk);
    });
    EXPECT_TRUE(memory.closed);
    // A tar archive is made of whole blocks, so any remainder means padding or an end block was
    // written short.
    EXPECT_EQ(memory.data.size() % USTAR_BLOCK, 0u);
    write_file(dir.path + "/ours.tar", memory.data);
    // Standard error goes to a file because GNU tar can warn and still exit with 0, which the
    // status alone would not show.
    ASSERT_EQ(shell("mkdir " + dir.path + "/out && tar -xf " + dir.path + "/ours.tar -C " + dir.path + "/out 2>" +
                    dir.path + "/err"),
        0)
        << std::string(read_file(dir.path + "/err").begin(), read_file(dir.path + "/err").end());
    EXPECT_TRUE(read_file(dir.path + "/err").empty()) << "GNU tar had warnings";
    struct stat st;
    ASSERT_EQ(stat((dir.path + "/out/top").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // stat proves that the file exists; read_file would give the same empty result for a missing
    // one.
    ASSERT_EQ(stat((dir.path + "/out/top/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(read_file(dir.path + "/out/top/big.bin"), big);
    EXPECT_EQ(read_file(dir.path + "/out/" + kLongFile), small);
    EXPECT_EQ(read_file(dir.path + "/out/" + kUnsplittable), (Bytes{'x', 'y', 'z'}));
}

// GNU tar packs one source tree in several formats and read_all must find the same names and
// contents in each. The formats differ mainly in how they store the long names.
TEST(Ustar, ArchivesOfGnuTarInEachFormatAreRead) {
    TempDir dir;
    std::string src = dir.path + "/src";
    Bytes content = pattern(5000, 3);
    Bytes long_content = pattern(1025, 4);
    std::string deep = src + "/" + kLongDir;
    ASSERT_EQ(shell("mkdir -p '" + deep + "' '" + src + "/emptydir'"), 0);
    write_file(src + "/plain.txt", content);
    write_file(src + "/empty", {});
    write_file(src + "/" + kLongFile, long_content);
    write_file(src + "/" + kUnsplittable, {'q'});
    // "posix" is GNU tar's other name for the pax format. The gnu format puts long names in
    // records of its own, while ustar has only the prefix and name fields.
    for(const char* format : {"gnu", "ustar", "pax", "posix"}) {
        SCOPED_TRACE(format);
        std::string archive = dir.path + "/" + format + ".tar";
        /* ustar cannot hold the unsplittable name; GNU tar then leaves that one file out. */
        int status = shell(std::string("tar --format=") + format + " -cf " + archive + " -C " + src + " . 2>/dev/null");
        bool is_ustar = std::string(format) == "ustar";
        // Leaving a file out makes GNU tar exit with an error, so a nonzero status is accepted for
        // ustar and for no other format.
        ASSERT_TRUE(status == 0 || is_ustar);
        Memory memory;
        memory.data = read_file(archive);
        std::map<std::string, Entry> entries;
        int end_result = 0;
        run([&] { entries = read_all(memory, &end_result); });
        // Reading has to stop at the end marker; a read error here would mean the reader lost its
        // place among the blocks.
        EXPECT_EQ(end_result, UstarErrorEnd);
        // Names start with "./" because tar was given "." to pack. The count is asserted before
        // each lookup because operator[] would quietly insert an entry that is missing.
        ASSERT_TRUE(entries.count("./plain.txt"));
        EXPECT_EQ(entries["./plain.txt"].data, content);
        ASSERT_TRUE(entries.count("./empty"));
        EXPECT_EQ(entries["./empty"].type, UstarTypeFile);
        EXPECT_EQ(entries["./empty"].size, 0u);
        ASSERT_TRUE(entries.count("./emptydir/"));
        EXPECT_EQ(entries["./emptydir/"].type, UstarTypeDirectory);
        ASSERT_TRUE(entries.count("./" + kLongDir + "/"));
        ASSERT_TRUE(entries.count("./" + kLongFile));
        // 1025 bytes are two full blocks and one byte, so the reader has to skip 511 bytes of
        // padding to reach the next header.
        EXPECT_EQ(entries["./" + kLongFile].data, long_content);
        if(!is_ustar) {
            ASSERT_TRUE(entries.count("./" + kUnsplittable));
            EXPECT_EQ(entries["./" + kUnsplittable].data, Bytes{'q'});
        }
    }
}

TEST(Ustar, DamagedArchivesFail) {
    TempDir dir;
    write_file(dir.path + "/a.txt", pattern(2000, 5));
    ASSERT_EQ(shell("tar -cf " + dir.path + "/a.tar -C " + dir.path + " a.txt"), 0);
    Bytes good = read_file(dir.path + "/a.tar");
    run([&] {
        UstarHeader* header = new UstarHeader;
        /* A flipped byte in the header. */
        Memory bad;
        bad.data = good;
        // Byte 10 lies in the name field, after "a.txt", and is 0. It becomes 0x20, which raises
        // the sum of the header bytes by 32 while the stored checksum stays the same.
        bad.data[10] ^= 0x20;
        Ustar tar;
        UstarIo io = bad.io();
        ustar_init(&tar, &io);
        EXPECT_EQ(ustar_read_header(&tar, header), UstarErrorBadChecksum);
        /* Cut inside the data: the header reads, the data does not, and no end marker follows. */
        Memory cut;
        // 1024 bytes keep the header block and the first 512 of the 2000 data bytes.
        cut.data.assign(good.begin(), good.begin() + 1024);
        io = cut.io();
        ustar_init(&tar, &io);
        ASSERT_EQ(ustar_read_header(&tar, header), UstarOk);
        std::vector<uint8_t> data(2000);
        EXPECT_EQ(ustar_read_data(&tar, data.data(), data.size()), UstarErrorRead);
        // The next header would be at 512 + 2048 = 2560, beyond the 1024 bytes left. Whether the
        // seek or the read notices first is up to the reader, so both errors are accepted.
        ustar_next(&tar);
        int r = ustar_read_header(&tar, header);
        EXPECT_TRUE(r == UstarErrorRead || r == UstarErrorSeek) << r;
        delete header;
    });
}

namespace {

using tar_test::fix_checksum;
using tar_test::put_base256;

/* Reads at most 8 headers: a reader that comes back to the same header would go on for ever. */
int read_a_few(Memory& memory, int* headers) {
    // Rewinding here lets a test patch the same Memory and read it again.
    memory.position = 0;
    Ustar tar;
    UstarIo io = memory.io();
    ustar_init(&tar, &io);
    UstarHeader* header = new UstarHeader;
    int r = UstarOk;
    // headers counts the headers read with success, so a bad first one leaves it at 0. Reaching 8
    // returns UstarOk, which fails the callers because they expect an error.
    for(*headers = 0; *headers < 8 && (r = ustar_read_header(&tar, header)) == UstarOk; ++*headers) ustar_next(&tar);
    delete header;
    return r;
}

} // namespace

TEST(Ustar, SizesThatWrapThePositionAreRefused) {
    TempDir dir;
    // With 100 bytes a file takes one header block and one data block, which puts the header of
    // b.txt at 1024.
    write_file(dir.path + "/a.txt", pattern(100, 5));
    write_file(dir.path + "/b.txt", pattern(100, 6));
    ASSERT_EQ(shell("tar --format=ustar -cf " + dir.path + "/plain.tar -C " + dir.path + " a.txt b.txt"), 0);
    /* A name longer than the ustar fields: GNU tar gives it a pax header of its own. */
    const std::string long_name(120, 'p');
    write_file(dir.path + "/" + long_name, pattern(100, 7));
    ASSERT_EQ(shell("tar --format=pax -cf " + dir.path + "/pax.tar -C " + dir.path + " " + long_name), 0);
    const Bytes plain = read_file(dir.path + "/plain.tar");
    const Bytes pax = read_file(dir.path + "/pax.tar");
    run([&] {
        /* Back onto the header itself, and onto the start of the archive from the second entry. */
        const std::pair<size_t, uint64_t> sizes[] = {{0, 0 - (uint64_t)512}, {1024, 0 - (uint64_t)1536}, {0, UINT64_MAX}};
        // Data of the first entry starts at 512, and 512 + (2^64 - 512) wraps to 0; for the
        // second, 1536 + (2^64 - 1536) does the same. UINT64_MAX wraps to 0 when it is rounded up
        // to a whole block.
        for(const auto& c : sizes) {
            Memory m;
            m.data = plain;
            put_base256(m.data, c.first, c.second);
            int headers = 0;
            EXPECT_EQ(read_a_few(m, &headers), UstarErrorBadHeader) << c.second;
            // A bad size at 0 stops the reader before any header is counted; one at 1024 lets
            // a.txt through first, so the count is 1.
            EXPECT_EQ(headers, c.first / 1024) << c.second;
        }
        /* A field wider than 64 bits, and a negative one. */
        Memory wide;
        wide.data = plain;
        put_base256(wide.data, 0, 1);
        // The size field is the 12 bytes from 124 and its last 8 hold 64 bits, so byte 3 adds
        // 2^64. A reader that kept only the low 64 bits would take the size to be 1.
        wide.data[124 + 3] = 1;
        // The checksum must match again after the edit, otherwise the reader would stop at
        // UstarErrorBadChecksum and never look at the size.
        fix_checksum(wide.data, 0);
        int headers = 0;
        EXPECT_EQ(read_a_few(wide, &headers), UstarErrorBadHeader);
        // In the base-256 form a first byte of 0xFF marks a negative number.
        wide.data[124] = 0xFF;
        fix_checksum(wide.data, 0);
        EXPECT_EQ(read_a_few(wide, &headers), UstarErrorBadHeader);

        /* The same through a pax "size" record, added to the extended header. */
        {
            size_t data_at = 512;
            // The leading 29 is the length of the whole record, itself included: 3 for "29 ", 5
            // for "size=", 20 digits and the newline. The value is 2^64 - 512, the first wrapping
            // size from above.
            std::string body = "29 size=18446744073709551104\n";
            Memory m;
            m.data = pax;
            // Type 'x' confirms that the archive opens with the extended header, so its records
            // start in the next block, at 512.
            ASSERT_EQ(m.data[156], 'x');
            uint64_t old_size = strtoull(reinterpret_cast<const char*>(m.data.data() + 124), nullptr, 8);
            // The added record has to fit in the block already there, or it would overwrite the
            // header of the file that follows.
            ASSERT_LE(old_size + body.size(), 512u);
            memcpy(m.data.data() + data_at + old_size, body.data(), body.size());
            // Eleven octal digits and the terminating zero fill the 12 bytes of the field exactly.
            snprintf(reinterpret_cast<char*>(m.data.data() + 124), 12, "%011llo",
                (unsigned long long)(old_size + body.size()));
            fix_checksum(m.data, 0);
            EXPECT_EQ(read_a_few(m, &headers), UstarErrorBadHeader);
            // The extended header only describes the entry after it and is not returned by itself,
            // so nothing has been counted when the size is refused.
            EXPECT_EQ(headers, 0);
            /* One more digit than 64 bits hold. */
            memcpy(m.data.data() + data_at + old_size, "29 size=99999999999999999999\n", body.size());
            // This record is 29 bytes long as well, so the size in the header still holds. The
            // checksum covers only the header block and needs no update.
            EXPECT_EQ(read_a_few(m, &headers), UstarErrorBadHeader);
        }
    });
}

TEST(TarEntryName, OnlyNamesInsideTheDestination) {
    struct Case {
        const char* name;
        bool ok;
        const char* relative;
    };
    // A ".." component is refused even in "a/..", which would stay inside, while "..." and
    // ".hidden" are ordinary names. A lone "/" gives the empty name, but other absolute paths are
    // refused. Refused cases leave relative null.
    const Case cases[] = {
        {"a/b.txt", true, "a/b.txt"},
        {"./a//b/./c", true, "a/b/c"},
        {"dir/", true, "dir"},
        {"/", true, ""},
        {"./", true, ""},
        {".", true, ""},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"/etc/passwd", false},
        {"//x", false},
        {"a\\..\\x", false},
        {"...", true, "..."},
        {"a/.hidden", true, "a/.hidden"},
    };
    run([&] {
        // One string serves all cases, so each accepted name has to replace the previous result
        // and not be appended to it.
        TizoString* relative = tizo_string_alloc();
        for(const Case& c : cases) {
            EXPECT_EQ(tar_archive_entry_name_normalise(c.name, relative), c.ok) << c.name;
            if(c.ok) {
                EXPECT_STREQ(tizo_string_get_cstr(relative), c.relative) << c.name;
            }
        }
        tizo_string_free(relative);
    });
}

namespace {

struct Source {
    Bytes data;
    size_t position = 0;
    // Caps what a single call returns, so that the decoder has to cope with short reads.
    size_t max_read = SIZE_MAX;
    bool fail = false;
    static int32_t read(void* context, uint8_t* buffer, size_t size) {
        Source* s = static_cast<Source*>(context);
        if(s->fail) return -1;
        // At the end of the data n is 0, which is distinct from the -1 of a failure. position must
        // not pass data.size(), or the subtraction would wrap.
        size_t n = std::min({size, s->data.size() - s->position, s->max_read});
        memcpy(buffer, s->data.data() + s->position, n);
        s->position += n;
        return (int32_t)n;
    }
};

// Mixes single random bytes, runs of up to 40 equal bytes and copies of up to 60 bytes from as far
// as 5000 back, so that a compressor meets both literals and matches at many distances.
Bytes varied_data(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data;
    while(data.size() < size) {
        switch(rng() % 3) {
        case 0:
            data.push_back((uint8_t)rng());
            break;
        case 1:
            data.insert(data.end(), rng() % 40 + 1, (uint8_t)rng());
            break;
        default:
            // With 10 bytes or fewer this draw adds nothing and the loop draws again. The check
            // also keeps the modulus below from being 0, which it would be with one byte.
            if(data.size() > 10) {
                size_t from = data.size() - 1 - rng() % std::min<size_t>(data.size() - 1, 5000);
                size_t length = rng() % 60 + 1;
                // Copying byte by byte lets the source run into what was just added: from the last
                // byte, a length of 5 repeats that byte five times.
                for(size_t i = 0; i < length; i++) data.push_back(data[from + i]);
            }
        }
    }
    // The last run or copy may overshoot the size asked for.
    data.resize(size);
    return data;
}

} // namespace

TEST(Heatshrink, DecodesWhatTheEncoderMadeInAnyPieces) {
    struct Params {
        uint8_t window, lookahead;
    };
    // The windows range from 4 to 15, the outermost accepted ones: 3 and 16 are refused at the end
    // of this test.
    const Params params[] = {{4, 3}, {8, 4}, {10, 5}, {11, 10}, {13, 4}, {15, 14}};
    run([&] {
        for(const Params& p : params) {
            SCOPED_TRACE(::testing::Message() << "window " << (int)p.window << " look-ahead " << (int)p.lookahead);
            Bytes original = varied_data(6000 + p.window * 100, p.window);
            Bytes compressed = heatshrink_encode(original, p.window, p.lookahead);
            // A literal costs nine bits, so literals alone would make the output larger than the
            // input. A smaller result shows that the stream holds back-references.
            EXPECT_LT(compressed.size(), original.size());
            HeatshrinkDecoder* d = heatshrink_decoder_alloc(p.window, p.lookahead);
            for(size_t piece : {1u, 7u, 300u}) {
                // The same decoder is used for all piece sizes, so anything left over from the
                // previous round would spoil the next output.
                heatshrink_decoder_reset(d);
                Bytes out;
                size_t in_at = 0;
                uint8_t buffer[97];
                for(;;) {
                    size_t got = 0;
                    // Output is limited to the 97 bytes of the buffer, even for pieces of 300.
                    HeatshrinkPollResult poll = heatshrink_decoder_poll(d, buffer, std::min(piece, sizeof(buffer)), &got);
                    out.insert(out.end(), buffer, buffer + got);
                    // Pending output is drained before more input is offered.
                    if(poll == HeatshrinkPollMore) continue;
                    if(in_at < compressed.size()) {
                        size_t consumed = 0;
                        // The decoder may take less than it is offered, so in_at moves by consumed
                        // and the rest is offered again after the next polls.
                        heatshrink_decoder_sink(d, compressed.data() + in_at, std::min(piece, compressed.size() - in_at), &consumed);
                        in_at += consumed;
                    } else if(heatshrink_decoder_finish(d) == HeatshrinkFinishDone) {
                        break;
                    }
                }
                EXPECT_EQ(out, original) << "pieces of " << piece;
            }
            heatshrink_decoder_free(d);
        }
        EXPECT_FALSE(heatshrink_decoder_params_valid(3, 2));
        EXPECT_FALSE(heatshrink_decoder_params_valid(16, 4));
        EXPECT_FALSE(heatshrink_decoder_params_valid(8, 8));
        EXPECT_FALSE(heatshrink_decoder_params_valid(8, 2));
    });
}

TEST(CompressDecoder, HeatshrinkReadsExactCountsSeeksAndResets) {
    Bytes original = varied_data(50000, 11);
    Source source;
    source.data = heatshrink_encode(original, 11, 4);
    source.max_read = 1000;
    run([&] {
        CompressConfigHeatshrink config = {11, 4, 512};
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, Source::read, &source);
        Bytes out(1234);
        ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), out.size()));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), original.begin()));
        EXPECT_EQ(compress_stream_decoder_tell(d), 1234u);
        ASSERT_TRUE(compress_stream_decoder_seek(d, 40000));
        ASSERT_TRUE(compress_stream_decoder_read(d, out.data(), 1000));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, original.begin() + 40000));
        /* Past the end: fewer than asked is a failure. */
        Bytes rest(original.size() - 41000 + 1);
        // The position is 41000 after the last read, so 9000 bytes remain and 9001 are asked for.
        EXPECT_FALSE(compress_stream_decoder_read(d, rest.data(), rest.size()));

        // The decoder can only read from the source, so the caller rewinds it before the reset.
        source.position = 0;
        ASSERT_TRUE(compress_stream_decoder_reset(d));
        EXPECT_EQ(compress_stream_decoder_tell(d), 0u);
        Bytes all(original.size());
        ASSERT_TRUE(compress_stream_decoder_read(d, all.data(), all.size()));
        EXPECT_EQ(all, original);
        compress_stream_decoder_free(d);

        Source failing;
        failing.fail = true;
        d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, Source::read, &failing);
        EXPECT_FALSE(compress_stream_decoder_read(d, out.data(), 10));
        compress_stream_decoder_free(d);
    });
    /* Backwards is refused, not a crash: the position comes from an archive's content. */
    TizoTestResult back = tizo_test_run([&] {
        // The source was encoded with 11 and 4, so the bytes decoded here mean nothing; only the
        // position matters, and the seek from 8 back to 4.
        CompressConfigHeatshrink config = {8, 4, 64};
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, Source::read, &source);
        source.position = 0;
        uint8_t b[8];
        EXPECT_TRUE(compress_stream_decoder_read(d, b, 8));
        EXPECT_FALSE(compress_stream_decoder_seek(d, 4));
        EXPECT_EQ(compress_stream_decoder_tell(d), 8u);
        compress_stream_decoder_free(d);
    });
    EXPECT_TRUE(back.finished) << back.crash_message << back.log;
    EXPECT_NE(back.log.find("hs_seek: cannot go back from 8 to 4"), std::string::npos) << back.log;
    // Heatshrink needs its config and stops on null, whereas the gzip test below passes null and
    // gets a decoder.
    EXPECT_TIZO_CRASH(compress_stream_decoder_alloc(CompressTypeHeatshrink, nullptr, Source::read, &source),
        "tizo_check failed");
    EXPECT_TIZO_CRASH(compress_stream_decoder_alloc((CompressType)2, nullptr, Source::read, &source), "tizo_check failed");
}

TEST(CompressDecoder, GzipFromGzip) {
    TempDir dir;
    Bytes original = varied_data(300000, 21);
    write_file(dir.path + "/data", original);
    // The -k option keeps the input and puts data.gz beside it.
    ASSERT_EQ(shell("gzip -9 -k " + dir.path + "/data"), 0);
    Source source;
    source.data = read_file(dir.path + "/data.gz");
    ASSERT_GT(source.data.size(), 10u);
    TizoTestResult r = tizo_test_run([&] {
        CompressStreamDecoder* d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &source);
        ASSERT_TRUE(d);
        Bytes out;
        Bytes chunk(4099);
        ASSERT_TRUE(compress_stream_decoder_read(d, chunk.data(), 100));
        out.insert(out.end(), chunk.begin(), chunk.begin() + 100);
        ASSERT_TRUE(compress_stream_decoder_seek(d, 150000));
        EXPECT_EQ(compress_stream_decoder_tell(d), 150000u);
        // A gzip read that reaches the end succeeds with fewer bytes, so the count comes from the
        // change in position. The 150000 bytes left make 36 chunks of 4099 and one of 2436; the
        // read after that returns false and ends the loop.
        for(size_t at = 150000; compress_stream_decoder_read(d, chunk.data(), chunk.size());) {
            size_t now = compress_stream_decoder_tell(d);
            out.insert(out.end(), chunk.begin(), chunk.begin() + (now - at));
            at = now;
        }
        EXPECT_EQ(compress_stream_decoder_tell(d), original.size());
        Bytes expected(original.begin(), original.begin() + 100);
        expected.insert(expected.end(), original.begin() + 150000, original.end());
        EXPECT_EQ(out, expected);

        source.position = 0;
        ASSERT_TRUE(compress_stream_decoder_reset(d));
        // Ten bytes more than the stream holds, to check that the position stops at 300000 and not
        // at the size of the request.
        Bytes all(original.size() + 10);
        ASSERT_TRUE(compress_stream_decoder_read(d, all.data(), all.size()));
        EXPECT_EQ(compress_stream_decoder_tell(d), original.size()) << "the read stops at the end of the data";
        all.resize(original.size());
        EXPECT_EQ(all, original);
        EXPECT_FALSE(compress_stream_decoder_read(d, all.data(), 1));
        // The position is at the end of the data, so 10 lies behind it and the seek is refused.
        EXPECT_FALSE(compress_stream_decoder_seek(d, 10));
        compress_stream_decoder_free(d);

        /* A damaged stream is an error, logged. */
        Source damaged;
        damaged.data = source.data;
        // Forty bytes from 100 on are changed, past the short gzip header and inside the
        // compressed data.
        for(size_t i = 100; i < 140; i++) damaged.data[i] ^= 0x55;
        d = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &damaged);
        bool failed = false;
        // Damaged data can still decode to wrong bytes for a while, so reads are repeated until
        // one fails or the source is used up.
        while(!failed && damaged.position < damaged.data.size()) {
            failed = !compress_stream_decoder_read(d, all.data(), all.size());
        }
        EXPECT_TRUE(failed);
        compress_stream_decoder_free(d);
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("gz_read: inflate returned"), std::string::npos);
}
