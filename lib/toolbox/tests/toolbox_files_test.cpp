/* The toolbox functions that work on files, through the storage service on an eMMC image. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <toolbox.h>

#include "toolbox_storage_fixture.h"

using namespace toolbox_test;

namespace {

// The same seed gives the same bytes on every run, so a failure can be repeated.
Bytes pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    for(auto& b : data) b = (uint8_t)rng();
    return data;
}

// The tools print the digest, a blank and the path; the cut at the first blank keeps the digest.
// Each call writes over the same host file, so the digests are taken one after another.
std::string host_digest(const char* tool, const Bytes& data) {
    std::string path = temp_dir() + "/digest.bin";
    write_host_file(path, data);
    std::string out;
    shell(std::string(tool) + " " + quote(path), &out);
    return out.substr(0, out.find(' '));
}

// A crash in the body ends the run early, and the checks after it never happen. Without this test
// such a run could pass; with it, the crash message and the log are shown.
void expect_finished(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

TEST(FileDigests, Crc32WithProgressAndHashesAgainstHostTools) {
    Bytes big = pattern(100000, 1);
    std::string md5_expected = host_digest("md5sum", big);
    std::string sha_expected = host_digest("sha256sum", big);
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/big.bin", big));
        ASSERT_TRUE(put_file(storage, "/ext/1300.bin", pattern(1300, 2)));
        ASSERT_TRUE(put_file(storage, "/ext/1024.bin", pattern(1024, 3)));
        ASSERT_TRUE(put_file(storage, "/ext/empty.bin", {}));

        struct Case {
            const char* path;
            std::vector<uint8_t> progress;
        };
        // One report for each full 512 bytes, rounded down: 51200 / 1300 is 39 and 102400 / 1300
        // is 78. The last 276 bytes of that file bring no report, so 100 is reached only when the
        // size is a multiple of 512. An empty file reports nothing.
        const Case cases[] = {
            {"/ext/1300.bin", {39, 78}},
            {"/ext/1024.bin", {50, 100}},
            {"/ext/empty.bin", {}},
        };
        File* file = storage_file_alloc(storage);
        for(const Case& c : cases) {
            Bytes content = get_file(storage, c.path);
            ASSERT_TRUE(storage_file_open(file, c.path, FSAM_READ, FSOM_OPEN_EXISTING));
            // Moves off the start on purpose: the CRC must cover the whole file wherever the file
            // stood before. The result is not checked, as 100 lies past the end of the empty file.
            storage_file_seek(file, 100, true);
            std::vector<uint8_t> progress;
            uint32_t crc = crc32_calc_file(
                file, [](uint8_t percent, void* context) { static_cast<std::vector<uint8_t>*>(context)->push_back(percent); },
                &progress);
            EXPECT_EQ(crc, crc32_calc_buffer(0, content.data(), content.size())) << c.path << ", from the start";
            EXPECT_EQ(progress, c.progress) << c.path;
            storage_file_close(file);
        }

        TizoString* text = tizo_string_alloc();
        // Starts as an error, so that FSE_OK below proves the call set it.
        FS_Error error = FSE_INTERNAL;
        EXPECT_TRUE(md5_string_calc_file(file, "/ext/big.bin", text, &error));
        EXPECT_EQ(error, FSE_OK);
        EXPECT_EQ(tizo_string_get_cstr(text), md5_expected);
        // The digest functions open and close the file object themselves, which is why the same
        // one serves for each call here, also after a failure.
        EXPECT_FALSE(storage_file_is_open(file));
        EXPECT_TRUE(sha256_string_calc_file(file, "/ext/big.bin", text, nullptr));
        EXPECT_EQ(tizo_string_get_cstr(text), sha_expected);
        // An empty file is no error: it has the digest of zero bytes.
        EXPECT_TRUE(sha256_string_calc_file(file, "/ext/empty.bin", text, nullptr));
        EXPECT_STREQ(tizo_string_get_cstr(text), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        // Large enough for both calls, as SHA-256 gives 32 bytes and MD5 16.
        uint8_t digest[32];
        EXPECT_FALSE(sha256_calc_file(file, "/ext/missing.bin", digest, &error));
        EXPECT_EQ(error, FSE_NOT_EXIST);
        EXPECT_FALSE(md5_calc_file(file, "/ext/missing.bin", digest, nullptr));
        EXPECT_FALSE(storage_file_is_open(file));
        tizo_string_free(text);
        storage_file_free(file);
    });
    expect_finished(r);
}

TEST(Path, RecursiveCreateDir) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        // Three levels are missing at once and the path ends in "/". The two calls after it find
        // their folders already there, the last being the root of the storage, and must still
        // answer FSE_OK.
        EXPECT_EQ(path_recursive_create_dir(storage, "/ext/a/b/c/"), FSE_OK);
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/a/b/c"));
        EXPECT_EQ(path_recursive_create_dir(storage, "/ext/a/b"), FSE_OK);
        EXPECT_EQ(path_recursive_create_dir(storage, "/ext"), FSE_OK);
        ASSERT_TRUE(put_file(storage, "/ext/a/file", {1}));
        // A file stands where a folder is needed. The call has to fail and leave nothing under the
        // file, and the log names the whole path that was asked for, not the level that failed.
        EXPECT_NE(path_recursive_create_dir(storage, "/ext/a/file/x/y"), FSE_OK);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/a/file/x"));
    });
    expect_finished(r);
    EXPECT_NE(r.log.find("Failed to create directory: /ext/a/file/x/y"), std::string::npos);
}

namespace {

// The work order and the answer of one thread. The test reads made only after the join, and both
// objects live until then.
struct Maker {
    Storage* storage;
    std::string path;
    FS_Error made;
};

// The result goes into made; the thread's own return value is not used.
int32_t make_folders(void* context) {
    Maker* maker = static_cast<Maker*>(context);
    maker->made = path_recursive_create_dir(maker->storage, maker->path.c_str());
    return 0;
}

} // namespace

/* Two clients that need the same new folders at the same moment (two unpacks, two downloads into
 * one new folder) both have them: a folder the other made between a look and the make is done. */
TEST(Path, TwoMakersOfTheSameNewFoldersBothHaveThem) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        for(int round = 0; round < 8; round++) {
            // A new top folder for each round, so that all levels are missing again and the two
            // threads can meet at any of them.
            const std::string path = "/ext/new" + std::to_string(round) + "/x/y";
            // Even rounds give both the same path. Odd ones send the second a level deeper: in
            // round 1, one makes /ext/new1/x/y and the other /ext/new1/x/y/z. FSE_INTERNAL stays
            // in made if a thread never gets to its call.
            Maker a{storage, path, FSE_INTERNAL}, b{storage, path + (round % 2 ? "/z" : ""), FSE_INTERNAL};
            TizoThread* ta = tizo_thread_alloc_ex("MakerA", 8192, make_folders, &a);
            TizoThread* tb = tizo_thread_alloc_ex("MakerB", 8192, make_folders, &b);
            // Both are started before either is joined; a join in between would run them one after
            // the other and test nothing.
            tizo_thread_start(ta);
            tizo_thread_start(tb);
            tizo_thread_join(ta);
            tizo_thread_join(tb);
            tizo_thread_free(ta);
            tizo_thread_free(tb);
            EXPECT_EQ(a.made, FSE_OK) << a.path;
            EXPECT_EQ(b.made, FSE_OK) << b.path;
            // The path of b is that of a or lies below it, so this one look covers both.
            EXPECT_TRUE(storage_dir_exists(storage, b.path.c_str())) << b.path;
        }
    });
    expect_finished(r);
}

namespace {

// Collects the paths in the order of the walk, with "/" added to a directory so that the expected
// lists show the kind too. Without a filter each entry is listed. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::vector<std::string> walk(Storage* storage, const char* path, bool recursive, DirWalkFilterCb filter = nullptr) {
    DirWalk* w = dir_walk_alloc(storage);
    dir_walk_set_recursive(w, recursive);
    dir_walk_set_filter_cb(w, filter, nullptr);
    std::vector<std::string> out;
    EXPECT_TRUE(dir_walk_open(w, path));
    TizoString* entry = tizo_string_alloc();
    FileInfo info;
    DirWalkResult result;
    while((result = dir_walk_read(w, entry, &info)) == DirWalkOK) {
        out.push_back(std::string(tizo_string_get_cstr(entry)) + (file_info_is_dir(&info) ? "/" : ""));
    }
    // The loop ends on any other result than DirWalkOK; only DirWalkLast means that the walk was
    // complete and not cut short by an error.
    EXPECT_EQ(result, DirWalkLast);
    dir_walk_close(w);
    tizo_string_free(entry);
    dir_walk_free(w);
    return out;
}

} // namespace

TEST(DirWalk, DirectoriesBeforeTheirContentsAndFilters) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/w"));
        ASSERT_TRUE(put_file(storage, "/ext/w/a.txt", {}));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/w/d1"));
        ASSERT_TRUE(put_file(storage, "/ext/w/d1/b.txt", {2}));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/w/d1/d2"));
        ASSERT_TRUE(put_file(storage, "/ext/w/d1/d2/c.txt", {3}));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/w/d1/empty"));
        // Made after both subfolders, and expected after them: the walk has to come back to d1 at
        // the place where it left it for d2 and for the empty folder.
        ASSERT_TRUE(put_file(storage, "/ext/w/d1/after.txt", {4}));
        ASSERT_TRUE(put_file(storage, "/ext/w/e.txt", {5}));

        EXPECT_EQ(walk(storage, "/ext/w", true),
            (std::vector<std::string>{"/ext/w/a.txt", "/ext/w/d1/", "/ext/w/d1/b.txt", "/ext/w/d1/d2/",
                "/ext/w/d1/d2/c.txt", "/ext/w/d1/empty/", "/ext/w/d1/after.txt", "/ext/w/e.txt"}));
        // Without recursion d1 is still listed, but nothing below it.
        EXPECT_EQ(walk(storage, "/ext/w", false), (std::vector<std::string>{"/ext/w/a.txt", "/ext/w/d1/", "/ext/w/e.txt"}));
        /* Rejected directories are still walked into. */
        EXPECT_EQ(walk(storage, "/ext/w", true, [](const char*, FileInfo* info, void*) { return !file_info_is_dir(info); }),
            (std::vector<std::string>{"/ext/w/a.txt", "/ext/w/d1/b.txt", "/ext/w/d1/d2/c.txt", "/ext/w/d1/after.txt",
                "/ext/w/e.txt"}));
        // The filter gets the bare name: a full path would begin with "/" and match nothing. The
        // list still holds the full path.
        EXPECT_EQ(walk(storage, "/ext/w", true, [](const char* name, FileInfo*, void*) { return name[0] == 'c'; }),
            (std::vector<std::string>{"/ext/w/d1/d2/c.txt"}));

        DirWalk* w = dir_walk_alloc(storage);
        EXPECT_FALSE(dir_walk_open(w, "/ext/nowhere"));
        EXPECT_EQ(dir_walk_get_error(w), FSE_NOT_EXIST);
        // Close and free are also called after an open that failed.
        dir_walk_close(w);
        dir_walk_free(w);
    });
    expect_finished(r);
}

namespace {

// At namespace scope, so that the lambdas without a capture can use it.
const char* kConfig = "/ext/cfg.json";

} // namespace

TEST(JsonConfig, OpenReadDefaultWriteAndClose) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        /* A missing file: nothing is created until the close, which writes an empty object. */
        JsonConfig* config = json_config_alloc();
        // A missing file is a status of its own and no error: the config can be used from here on.
        EXPECT_EQ(json_config_open(config, kConfig), JsonConfigStatusMissing);
        EXPECT_FALSE(storage_common_exists(storage, kConfig));
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(get_text(storage, kConfig), "{\n}");

        ASSERT_TRUE(put_file(storage, kConfig, Bytes{'{', '"', 'v', '"', ':', '1', '.', '5', ',', '"', 's', '"', ':', '"',
                                                   'x', '"', ',', '"', 'b', '"', ':', 't', 'r', 'u', 'e', '}'}));
        config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, kConfig), JsonConfigStatusOk);
        int32_t i = 0;
        int32_t i_default = 7;
        // The number 1.5 read as an integer is cut to 1 and counts as found, so the default 7 is
        // not used.
        EXPECT_EQ(json_config_read_int(config, "v", &i, &i_default), JsonConfigStatusOk);
        EXPECT_EQ(i, 1);
        float f = 0;
        EXPECT_EQ(json_config_read_number(config, "v", &f, nullptr), JsonConfigStatusOk);
        EXPECT_FLOAT_EQ(f, 1.5f);
        TizoString* s = tizo_string_alloc();
        EXPECT_EQ(json_config_read_str(config, "s", s, "d"), JsonConfigStatusOk);
        EXPECT_STREQ(tizo_string_get_cstr(s), "x");
        bool b = false;
        EXPECT_EQ(json_config_read_bool(config, "b", &b, nullptr), JsonConfigStatusOk);
        EXPECT_TRUE(b);
        EXPECT_EQ(json_config_read_bool(config, "v", &b, nullptr), JsonConfigStatusMissing) << "a number is no boolean";
        EXPECT_TRUE(b);
        /* The wrong kind: without a default the output is left alone; with one it replaces it. */
        i = 99;
        EXPECT_EQ(json_config_read_int(config, "s", &i, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(i, 99);
        EXPECT_EQ(json_config_read_int(config, "b", &i, &i_default), JsonConfigStatusMissing);
        EXPECT_EQ(i, 7);
        EXPECT_EQ(json_config_read_str(config, "missing", s, "dflt"), JsonConfigStatusMissing);
        EXPECT_STREQ(tizo_string_get_cstr(s), "dflt");
        /* A key written twice: one member, at the end, with the last value. */
        EXPECT_EQ(json_config_write_int(config, "v", 3), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_number(config, "v", 0.1f), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_bool(config, "on", false), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        // The first member "v" is gone and stands behind "missing", as its two writes replaced it
        // at the end. "b" was true: the integer read with a default put 7 in its place, without
        // moving it. "missing" came from the string read and its default. The float 0.1f is
        // written as 0.1, without the digits of its rounding error.
        EXPECT_EQ(get_text(storage, kConfig),
            "{\n\t\"s\":\t\"x\",\n\t\"b\":\t7,\n\t\"missing\":\t\"dflt\",\n\t\"v\":\t0.1,\n\t\"on\":\tfalse\n}");
        // The new content goes through this temporary file, which must be gone once the close has
        // succeeded.
        EXPECT_FALSE(storage_common_exists(storage, "/ext/cfg.json.tmp"));

        /* Nothing changed: the file is not rewritten (its own formatting stays). */
        ASSERT_TRUE(put_file(storage, kConfig, Bytes{'{', '"', 'a', '"', ':', '1', '}'}));
        config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, kConfig), JsonConfigStatusOk);
        // The key is there, so the default adds nothing and the close has no change to write. A
        // rewrite would show as line feeds and tabs in the text.
        EXPECT_EQ(json_config_read_int(config, "a", &i, &i_default), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(get_text(storage, kConfig), "{\"a\":1}");

        /* Not JSON, or JSON but no object: replaced by what was written or defaulted since. */
        for(const char* content : {"volume=3", "[1,2]"}) {
            ASSERT_TRUE(put_file(storage, kConfig, Bytes(content, content + strlen(content))));
            config = json_config_alloc();
            // The same answer as for a missing file, so a caller needs no separate path for a file
            // it cannot use.
            EXPECT_EQ(json_config_open(config, kConfig), JsonConfigStatusMissing);
            json_config_write_str(config, "k", "v");
            EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
            EXPECT_EQ(get_text(storage, kConfig), "{\n\t\"k\":\t\"v\"\n}");
        }
        tizo_string_free(s);
    });
    expect_finished(r);
}

TEST(JsonConfig, OneCallFormsAndReadOnlyReads) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        float value = 0;
        float fallback = 0.5f;
        /* A read never creates or changes the file. */
        EXPECT_EQ(json_config_read_single_number(kConfig, "volume", &value, &fallback), JsonConfigStatusMissing);
        EXPECT_FLOAT_EQ(value, 0.5f);
        EXPECT_FALSE(storage_common_exists(storage, kConfig));

        EXPECT_EQ(json_config_write_single_int(kConfig, "n", 5), JsonConfigStatusOk);
        // Each call opens, changes and closes the file by itself, so the members of earlier calls
        // have to be read back and kept.
        EXPECT_EQ(json_config_write_single_number(kConfig, "volume", 0.75f), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_str(kConfig, "name", "desk"), JsonConfigStatusOk);
        std::string written = get_text(storage, kConfig);
        EXPECT_EQ(written, "{\n\t\"n\":\t5,\n\t\"volume\":\t0.75,\n\t\"name\":\t\"desk\"\n}");
        EXPECT_EQ(json_config_read_single_number(kConfig, "volume", &value, &fallback), JsonConfigStatusOk);
        EXPECT_FLOAT_EQ(value, 0.75f);
        EXPECT_EQ(json_config_read_single_number(kConfig, "other", &value, &fallback), JsonConfigStatusMissing);
        EXPECT_FLOAT_EQ(value, 0.5f);
        // This differs from reads on an open config, where a default becomes a member and is
        // written at the close.
        EXPECT_EQ(get_text(storage, kConfig), written) << "the default of a read is not written";

        /* A path the storage refuses. */
        value = 0;
        // A refused path is Error, where an absent file is Missing, yet the default is given in
        // both cases. The value was set back to 0 so that 0.5 can only come from this call.
        EXPECT_EQ(json_config_read_single_number("/nowhere/x.json", "k", &value, &fallback), JsonConfigStatusError);
        EXPECT_FLOAT_EQ(value, 0.5f);
        EXPECT_EQ(json_config_write_single_int("/nowhere/x.json", "k", 1), JsonConfigStatusError);
        // The storage exists here but the folder does not: a write makes no parent folders.
        EXPECT_EQ(json_config_write_single_int("/ext/no_dir/x.json", "k", 1), JsonConfigStatusError);
    });
    expect_finished(r);
}

TEST(JsonConfig, AnInterruptedRewriteLosesNothing) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        const std::string whole = "{\"volume\":0.25,\"name\":\"desk\"}";
        struct Case {
            const char* main; /* NULL: missing */
        };
        /* The cut came while the temporary file was renamed over the file: the file is gone,
         * torn, or zero-filled, and the temporary file is whole. */
        const Case cases[] = {{nullptr}, {"{\"volume\":0.2"}, {"\0\0\0\0"}};
        for(const Case& c : cases) {
            // The round before left a whole file, which would win over the temporary one and hide
            // the case.
            storage_simply_remove(storage, kConfig);
            if(c.main) {
                // strlen gives 0 for the content of zeros, so the minimum of 4 is what puts its
                // four bytes into the file. The torn text is 13 characters long and keeps its own
                // length.
                ASSERT_TRUE(put_file(storage, kConfig, Bytes(c.main, c.main + std::max<size_t>(strlen(c.main), 4))));
            }
            ASSERT_TRUE(put_file(storage, "/ext/cfg.json.tmp", Bytes(whole.begin(), whole.end())));
            float volume = 0;
            // The value comes from the temporary file: none of the three main files can supply
            // 0.25.
            EXPECT_EQ(json_config_read_single_number(kConfig, "volume", &volume, nullptr), JsonConfigStatusOk);
            EXPECT_FLOAT_EQ(volume, 0.25f);
            JsonConfig* config = json_config_alloc();
            EXPECT_EQ(json_config_open(config, kConfig), JsonConfigStatusOk);
            // Nothing was set, yet the close writes: what was recovered from the temporary file
            // goes into the real one, in the usual format, and the temporary file is removed.
            EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
            EXPECT_EQ(get_text(storage, kConfig), "{\n\t\"volume\":\t0.25,\n\t\"name\":\t\"desk\"\n}");
            EXPECT_FALSE(storage_common_exists(storage, "/ext/cfg.json.tmp"));
        }
        /* A whole file wins over a leftover temporary file (a cut while that was written). */
        ASSERT_TRUE(put_file(storage, "/ext/cfg.json.tmp", Bytes{'{', '"'}));
        float volume = 0;
        // The main file is the one the last round restored. The temporary file now holds only the
        // start of an object and must not be taken.
        EXPECT_EQ(json_config_read_single_number(kConfig, "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_FLOAT_EQ(volume, 0.25f);
    });
    expect_finished(r);
}

/* What cannot be the file (one past the size cap, a file under it whose values would take more
 * of the heap than a file may, a folder under its name) is moved aside with what it holds: the
 * open starts empty, the write that follows succeeds, the log says what was in the way. A
 * read-only read leaves it where it is. */
TEST(JsonConfig, WhatIsInTheWayOfTheFileIsKeptAsideAndTheWriteSucceeds) {
    struct Case {
        const char* name;
        const char* path; /* of the damaged entry */
        bool folder;
        const char* aside;
        const char* logged;
        std::string content;
    };
    // The text starts with 21 characters and grows by 2 up to 65533; the closing "]}" makes it
    // 65535, one byte below the cap of 65536. It is refused for the memory its values need and not
    // for its length. It is valid JSON with a volume of 0.75, so the 0.5 expected below shows that
    // it was not taken.
    std::string values = "{\"volume\":0.75,\"a\":[0";
    while(values.size() < 64 * 1024 - 3) values += ",0";
    values += "]}";
    const Case cases[] = {
        {"too large", "/ext/cfg.json", false, "/ext/cfg.json.too_large", "/ext/cfg.json is too large: 65537 bytes",
            std::string(64 * 1024 + 1, ' ')},
        {"too many values", "/ext/cfg.json", false, "/ext/cfg.json.too_large",
            "/ext/cfg.json is too large to take: its 65535 bytes of JSON need more than the 284087 bytes of memory one "
            "input may have",
            values},
        {"folder", "/ext/cfg.json", true, "/ext/cfg.json.in_the_way", "A folder is in the way of /ext/cfg.json", ""},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& big = c.content;
        // A run for each case, so that the log searched afterwards holds the lines of this case
        // alone.
        TizoTestResult r = run_with_storage([&](Storage* storage) {
            storage_simply_remove(storage, kConfig);
            if(c.folder) {
                ASSERT_TRUE(storage_simply_mkdir(storage, c.path));
                // A file inside shows later that the folder was moved with its content and not
                // made anew.
                ASSERT_TRUE(put_file(storage, (std::string(c.path) + "/inside.txt").c_str(), Bytes{'k'}));
            } else {
                ASSERT_TRUE(put_file(storage, c.path, Bytes(big.begin(), big.end())));
            }
            float volume = 0;
            const float fallback = 0.5f;
            // The status is left open here; what counts is that the caller gets its default and
            // that the entry stays in place.
            json_config_read_single_number(kConfig, "volume", &volume, &fallback);
            EXPECT_FLOAT_EQ(volume, 0.5f);
            EXPECT_FALSE(storage_common_exists(storage, c.aside)) << "a read moves nothing";

            // The write is what moves the entry aside. The new file holds just the member written,
            // with nothing carried over from the old one.
            EXPECT_EQ(json_config_write_single_number(kConfig, "volume", 0.25f), JsonConfigStatusOk);
            EXPECT_EQ(get_text(storage, kConfig), "{\n\t\"volume\":\t0.25\n}");
            FileInfo info;
            ASSERT_EQ(storage_common_stat(storage, c.aside, &info), FSE_OK);
            EXPECT_EQ((info.flags & FSF_DIRECTORY) != 0, c.folder);
            if(c.folder) {
                EXPECT_EQ(get_text(storage, (std::string(c.aside) + "/inside.txt").c_str()), "k");
            } else {
                // The size is compared to show that the file was kept whole and not cut to the
                // cap.
                EXPECT_EQ(info.size, big.size());
            }
            EXPECT_FALSE(storage_common_exists(storage, "/ext/cfg.json.tmp"));
            // The first two cases use the same name for what is kept aside, and each begins by
            // expecting that name to be free.
            storage_simply_remove_recursive(storage, c.aside);
        });
        expect_finished(r);
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(std::string("Kept it aside as ") + c.aside), std::string::npos) << r.log;
    }
}

/* A config read while the heap is short of memory for it is a config to read again later, not a
 * damaged one: the open says Error, nothing is moved aside, written over or taken as a default,
 * and once the heap has room the same file reads whole. */
TEST(JsonConfig, AReadWhileTheHeapIsShortKeepsTheFileForALaterRead) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        std::string text = "{\"volume\":0.75,\"name\":\"desk\",\"list\":[1";
        for(int i = 2; i <= 40; i++) text += "," + std::to_string(i);
        text += "]}";
        ASSERT_TRUE(put_file(storage, kConfig, Bytes(text.begin(), text.end())));
        /* For the sizes of the two reads: the text, then its tree. */
        for(size_t spare : {(size_t)64, (size_t)1024}) {
            SCOPED_TRACE(spare);
            // Leaves the reserve and spare bytes free. The text has 149 bytes: 64 spare bytes
            // cannot hold even that, while with 1024 the text fits and the tree of its 40 list
            // values does not.
            void* held = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - spare);
            JsonConfig* config = json_config_alloc();
            EXPECT_EQ(json_config_open(config, kConfig), JsonConfigStatusError);
            // Freeing a config whose open failed reports no error, but it must not write an empty
            // object over the file, which the comparison below would show.
            EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
            float volume = 0;
            const float fallback = 0.5f;
            EXPECT_EQ(json_config_read_single_number(kConfig, "volume", &volume, &fallback), JsonConfigStatusError);
            // A write that went on from an empty object would succeed and lose all other members,
            // so it has to be refused too.
            EXPECT_EQ(json_config_write_single_number(kConfig, "gain", 2), JsonConfigStatusError);
            // Given back before the file is compared and read again. The checks made while it is
            // held are EXPECT, as a failed ASSERT would leave the function without freeing it.
            tizo_free(held);
            EXPECT_EQ(get_text(storage, kConfig), text);
            EXPECT_FALSE(storage_common_exists(storage, "/ext/cfg.json.too_large"));
            EXPECT_EQ(json_config_read_single_number(kConfig, "volume", &volume, &fallback), JsonConfigStatusOk);
            EXPECT_FLOAT_EQ(volume, 0.75f);
        }
    });
    expect_finished(r);
    EXPECT_NE(r.log.find("/ext/cfg.json cannot be read now: the heap is short of memory"), std::string::npos) << r.log;
    // Searched for its absence: being short of memory must not count as a file that is too large.
    EXPECT_EQ(r.log.find("Kept it aside"), std::string::npos) << r.log;
}

TEST(JsonConfig, Misuse) {
    auto read_before_open = [] {
        JsonConfig* config = json_config_alloc();
        int32_t v;
        json_config_read_int(config, "k", &v, nullptr);
    };
    // Reading needs an open config; the message shows that a tizo_check stops the call, and not
    // some later fault.
    EXPECT_TIZO_CRASH(read_before_open(), "tizo_check failed");
    // Opening a config that is already open is a crash as well. The config is not freed, since the
    // second open does not return, and the test asks for crashed where the others ask for
    // finished.
    TizoTestResult r = run_with_storage([](Storage*) {
        JsonConfig* config = json_config_alloc();
        json_config_open(config, kConfig);
        json_config_open(config, kConfig);
    });
    EXPECT_TRUE(r.crashed);
}
