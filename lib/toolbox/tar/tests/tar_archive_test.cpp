/* Tar archives on the storage volumes, against GNU tar, gzip and Python's tarfile as peers. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <tar_archive.h>
#include <toolbox_storage_fixture.h>

#include "heatshrink_encoder.h"
#include "tar_test_blocks.h"

using namespace toolbox_test;

namespace {

// The same size and seed give the same bytes, so a test can call this again for the expected
// content instead of keeping a copy. With five different letters the data still compresses.
Bytes pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    for(auto& b : data) b = (uint8_t)(rng() % 5 + 'a');
    return data;
}

std::string host_path(const std::string& name) {
    return temp_dir() + "/" + name;
}

// The expectation is not fatal, so the log checks that follow a crashed run are still made. The
// crash message and the log are printed with the failure.
void expect_finished(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

bool contains(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

// 80 + 1 + 124 = 205 characters. The name field of a tar header holds 100, and the last part alone
// is longer than that, so splitting the path at a slash does not help: the archive has to carry
// the name in a GNU long-name entry or a pax record.
const std::string kLongName = std::string(80, 'n') + "/" + std::string(120, 'm') + ".dat";

/* A tree on the host and the same tree's expected content, for archives made by GNU tar. */
struct HostTree {
    // Path relative to root, mapped to the expected bytes. The same map drives both the writing of
    // the tree and the comparison in expect_tree.
    std::map<std::string, Bytes> files;
    std::vector<std::string> dirs;
    std::string root;

    explicit HostTree(const std::string& name) : root(host_path(name)) {
        // Parents are listed before their children. No file goes into emptydir, so it appears on
        // the volume only if the archive's folder entry itself is unpacked. The last one is the
        // folder part of kLongName.
        dirs = {"sub", "sub/deeper", "emptydir", std::string(80, 'n')};
        files["top.txt"] = pattern(3000, 1);
        files["empty"] = {};
        files["sub/inner.bin"] = pattern(40000, 2);
        files["sub/deeper/x"] = pattern(1, 3);
        files[kLongName] = pattern(777, 4);
        // The old tree is removed first, since GNU tar packs whatever lies under root and
        // leftovers would end up in the archive.
        shell("rm -rf " + quote(root) + " && mkdir -p " + quote(root));
        for(const auto& d : dirs) shell("mkdir -p " + quote(root + "/" + d));
        for(const auto& [name, data] : files) write_host_file(root + "/" + name, data);
    }
};

/* Checks that the tree unpacked under dir on the volume is the host tree. */
void expect_tree(Storage* storage, const std::string& dir, const HostTree& tree) {
    // Existence is checked apart from the content, so that the entry "empty" cannot pass merely
    // because a missing file reads as no bytes. Additional files under dir are not looked for.
    for(const auto& [name, data] : tree.files) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(storage_file_exists(storage, path.c_str())) << path;
        EXPECT_EQ(get_file(storage, path.c_str()), data) << path;
    }
    for(const auto& d : tree.dirs) {
        std::string path = dir + "/" + d;
        EXPECT_TRUE(storage_dir_exists(storage, path.c_str())) << path;
    }
}

// Opens, unpacks and frees in one go. A failed open skips the unpacking, and the archive is freed
// either way. The result does not say which step failed, and the error text goes with the archive,
// so tests that check tar_archive_get_error do these steps themselves.
bool unpack(Storage* storage, const char* archive_path, TarOpenMode mode, const char* destination,
    TarArchiveNameConverter converter = nullptr) {
    TarArchive* archive = tar_archive_alloc(storage);
    bool ok = tar_archive_open(archive, archive_path, mode) && tar_archive_unpack_to(archive, destination, converter);
    tar_archive_free(archive);
    return ok;
}

} // namespace

// One host tree is packed as GNU and as pax, which store long names differently, then wrapped in
// heatshrink and gzip. Each of the three files is unpacked twice, once with its format named and
// once with it detected, into a folder of its own, and compared with the same tree.
TEST(TarArchive, UnpacksGnuTarArchivesPlainAndCompressed) {
    HostTree tree("gnu_src");
    // Packing "." gives names that start with "./", among them an entry for the root itself, so
    // the reader has to accept an entry that stands for the destination and drop the "." part of
    // the others.
    ASSERT_EQ(shell("tar --format=gnu -cf " + quote(host_path("gnu.tar")) + " -C " + quote(tree.root) + " ."), 0);
    ASSERT_EQ(shell("tar --format=pax -cf " + quote(host_path("pax.tar")) + " -C " + quote(tree.root) + " ."), 0);
    ASSERT_EQ(shell("gzip -c " + quote(host_path("pax.tar")) + " > " + quote(host_path("pax.tar.gz"))), 0);
    // A heatshrink file starts with these seven bytes. The last two are the window and lookahead
    // sizes in bits, and have to be the ones given to heatshrink_encode below, or the decoder
    // would split the stream at the wrong bits.
    Bytes hsds = {'H', 'S', 'D', 'S', 1, 12, 5};
    Bytes compressed = heatshrink_encode(read_host_file(host_path("gnu.tar")), 12, 5);
    hsds.insert(hsds.end(), compressed.begin(), compressed.end());

    // A failing ASSERT inside the lambda returns from the lambda alone. The test then goes on to
    // the checks after the run, so one early failure can bring further ones about the log.
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/gnu.tar", read_host_file(host_path("gnu.tar"))));
        ASSERT_TRUE(put_file(storage, "/ext/pax.tgz", read_host_file(host_path("pax.tar.gz"))));
        ASSERT_TRUE(put_file(storage, "/ext/gnu.hs", hsds));
        struct Case {
            const char* path;
            TarOpenMode mode;
            const char* destination;
        };
        const Case cases[] = {
            {"/ext/gnu.tar", TarOpenModeRead, "/ext/plain"},
            {"/ext/gnu.tar", TarOpenModeReadAuto, "/ext/auto_tar"},
            {"/ext/pax.tgz", TarOpenModeReadGzip, "/ext/gzip"},
            {"/ext/pax.tgz", TarOpenModeReadAuto, "/ext/auto_gzip"},
            {"/ext/gnu.hs", TarOpenModeReadHeatshrink, "/ext/hs"},
            {"/ext/gnu.hs", TarOpenModeReadAuto, "/ext/auto_hs"},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.destination);
            ASSERT_TRUE(storage_simply_mkdir(storage, c.destination));
            EXPECT_TRUE(unpack(storage, c.path, c.mode, c.destination));
            expect_tree(storage, c.destination, tree);
        }
    }, TizoTestOptions{.log_level = TizoLogLevelDebug});
    expect_finished(r);
    // The unpacked trees look the same whichever way the format was chosen. These messages show
    // that detection recognised each of the three formats rather than ending up with the right
    // files by another route.
    EXPECT_TRUE(contains(r.log, "Restoring '/ext/plain'"));
    EXPECT_TRUE(contains(r.log, "Tarball detected"));
    EXPECT_TRUE(contains(r.log, "Gzip detected"));
    EXPECT_TRUE(contains(r.log, "Heatshrink detected"));
    EXPECT_TRUE(contains(r.log, "Extracting 40000 bytes to './sub/inner.bin'"));
}

// One archive object goes through a series of failed opens and is then opened successfully, so a
// failed open must leave it usable.
TEST(TarArchive, OpenFailures) {
    TizoTestResult r = run_with_storage([](Storage* storage) {
        // The file ends after five bytes, before the window and lookahead sizes of the seven-byte
        // header.
        ASSERT_TRUE(put_file(storage, "/ext/short.hs", Bytes{'H', 'S', 'D', 'S', 1}));
        // The header is complete here, but it asks for a window of 20 bits, above the 15 that
        // heatshrink supports.
        ASSERT_TRUE(put_file(storage, "/ext/badparams.hs", Bytes{'H', 'S', 'D', 'S', 1, 20, 4, 0}));
        // Letters from a to e match neither the gzip magic nor "HSDS", so detection has nothing to
        // go by.
        ASSERT_TRUE(put_file(storage, "/ext/noise.bin", pattern(2000, 9)));
        TarArchive* archive = tar_archive_alloc(storage);
        EXPECT_FALSE(tar_archive_open(archive, "/ext/short.hs", TarOpenModeReadHeatshrink));
        // A broken heatshrink file must fail at the open under detection too, unlike noise.bin
        // below, which opens as plain tar and fails at the unpacking.
        EXPECT_FALSE(tar_archive_open(archive, "/ext/short.hs", TarOpenModeReadAuto));
        EXPECT_FALSE(tar_archive_open(archive, "/ext/badparams.hs", TarOpenModeReadHeatshrink));
        EXPECT_FALSE(tar_archive_open(archive, "/ext/missing.tar", TarOpenModeRead));
        EXPECT_FALSE(tar_archive_open(archive, "/ext/missing.tar", TarOpenModeReadAuto));
        // A mode outside the enum is refused with a file that does exist, so the failure cannot
        // come from a missing path.
        EXPECT_FALSE(tar_archive_open(archive, "/ext/noise.bin", (TarOpenMode)'x'));
        /* Anything else is read as plain tar; its first header does not check out. */
        ASSERT_TRUE(tar_archive_open(archive, "/ext/noise.bin", TarOpenModeReadAuto));
        EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext", nullptr));
        tar_archive_free(archive);
        /* Every failed open closed the file again: it can be written now. */
        EXPECT_TRUE(put_file(storage, "/ext/short.hs", {}));
    });
    expect_finished(r);
    EXPECT_TRUE(contains(r.log, "File format cannot be recognized, assuming TAR"));
    EXPECT_TRUE(contains(r.log, "Cannot open file: /ext/missing.tar"));
}

namespace {

/* An archive made with Python's tarfile, which writes any name and type it is given. */
Bytes python_tar(const std::string& script_body) {
    std::string script = host_path("make_tar.py");
    std::string text = "import io, tarfile, sys\n"
                       "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
                       "def add(name, data=b'', kind=tarfile.REGTYPE, link='', size=None):\n"
                       "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                       "    i.size = len(data) if size is None else size\n"
                       "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE and size is None else None)\n" +
                       script_body + "t.close()\n";
    write_host_file(script, Bytes(text.begin(), text.end()));
    std::string out;
    // EXPECT rather than ASSERT, as the fatal form needs a function that returns void. The
    // script's output is shown if Python fails.
    EXPECT_EQ(shell("/usr/bin/python3 " + quote(script) + " " + quote(host_path("made.tar")), &out), 0) << out;
    return read_host_file(host_path("made.tar"));
}

} // namespace

// Separates two outcomes: entries of a type that cannot be written are skipped and the unpack
// still succeeds, while a name that leads out of the destination, or a size beyond the limit, ends
// it with false.
TEST(TarArchive, UnpackSkipsWhatItCannotOrMayNotWrite) {
    // The first entry names the destination itself and must not count as an absolute path. A
    // regular file follows the link and the fifo, to show that unpacking goes on after a skipped
    // entry.
    Bytes mixed = python_tar("add('/', kind=tarfile.DIRTYPE)\n"
                             "add('d', kind=tarfile.DIRTYPE)\n"
                             "add('d/a.txt', b'alpha')\n"
                             "add('d/link', kind=tarfile.SYMTYPE, link='a.txt')\n"
                             "add('fifo', kind=tarfile.FIFOTYPE)\n"
                             "add('b.txt', b'beta')\n");
    // The refused entry stands between two good ones, so that the test can tell what happens
    // before it from what happens after it.
    Bytes dotdot = python_tar("add('ok.txt', b'fine')\nadd('../evil.txt', b'x')\nadd('late.txt', b'y')\n");
    // The name starts harmlessly and climbs out further on: under /ext/dest it would resolve to
    // /ext/evil2.txt. Looking at the start of a name is not enough to catch it.
    Bytes inner_dotdot = python_tar("add('d', kind=tarfile.DIRTYPE)\nadd('d/../../evil2.txt', b'x')\n");
    Bytes absolute = python_tar("add('/ext/abs.txt', b'x')\n");
    Bytes dir_dotdot = python_tar("add('../up', kind=tarfile.DIRTYPE)\n");
    /* A header claiming more than the volume holds, with no data behind it. */
    Bytes huge = python_tar("i = tarfile.TarInfo('huge.bin'); i.size = 5 * 1024**3\n"
                            "t.fileobj.write(i.tobuf(tarfile.USTAR_FORMAT)); t.offset += 512\n");

    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/mixed.tar", mixed));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/m"));
        // True is expected although two entries were left out: skipping an unsupported type is not
        // an error.
        EXPECT_TRUE(unpack(storage, "/ext/mixed.tar", TarOpenModeRead, "/ext/m"));
        EXPECT_EQ(get_text(storage, "/ext/m/d/a.txt"), "alpha");
        EXPECT_EQ(get_text(storage, "/ext/m/b.txt"), "beta");
        EXPECT_FALSE(storage_common_exists(storage, "/ext/m/d/link"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/m/fifo"));

        struct Case {
            const char* name;
            const Bytes* archive;
            const char* must_not_exist;
        };
        // must_not_exist is where the entry would land if its name were simply followed from
        // /ext/dest, or, for huge, the file whose size is refused.
        const Case refused[] = {
            {"dotdot", &dotdot, "/ext/evil.txt"},
            {"inner_dotdot", &inner_dotdot, "/ext/evil2.txt"},
            {"absolute", &absolute, "/ext/abs.txt"},
            {"dir_dotdot", &dir_dotdot, "/ext/up"},
            {"huge", &huge, "/ext/dest/huge.bin"},
        };
        for(const Case& c : refused) {
            SCOPED_TRACE(c.name);
            // Each case starts from an empty destination, so that a file left by one cannot hide
            // or cause a failure in the next.
            storage_simply_remove_recursive(storage, "/ext/dest");
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dest"));
            ASSERT_TRUE(put_file(storage, "/ext/refused.tar", *c.archive));
            EXPECT_FALSE(unpack(storage, "/ext/refused.tar", TarOpenModeRead, "/ext/dest"));
            EXPECT_FALSE(storage_common_exists(storage, c.must_not_exist));
            // An absolute name could also go wrong by being joined to the destination, which would
            // put the file here instead of at /ext/abs.txt.
            EXPECT_FALSE(storage_common_exists(storage, "/ext/dest/abs.txt"));
        }
        /* Entries before the refused one were unpacked; unpacking stopped there. */
        ASSERT_TRUE(put_file(storage, "/ext/refused.tar", dotdot));
        EXPECT_FALSE(unpack(storage, "/ext/refused.tar", TarOpenModeRead, "/ext/dest"));
        EXPECT_EQ(get_text(storage, "/ext/dest/ok.txt"), "fine");
        EXPECT_FALSE(storage_common_exists(storage, "/ext/dest/late.txt"));
    });
    expect_finished(r);
    EXPECT_TRUE(contains(r.log, "not extracting unsupported type \"d/link\""));
    EXPECT_TRUE(contains(r.log, "not extracting unsupported type \"fifo\""));
    EXPECT_TRUE(contains(r.log, "Refusing entry \"../evil.txt\""));
    EXPECT_TRUE(contains(r.log, "exceed the unpack limit"));
}

// Two kinds of hostile input: a size that makes the position arithmetic wrap round, and archives
// whose content is far larger than they are. The expected limit is computed from the real size of
// each archive, since the exact output of gzip is not fixed.
TEST(TarArchive, CraftedSizesAndArchivesThatUnpackAThousandfoldAreRefused) {
    const std::string src = host_path("crafted_src");
    ASSERT_EQ(shell("rm -rf " + quote(src) + " && mkdir -p " + quote(src)), 0);
    write_host_file(src + "/a.txt", Bytes{'a', 'l', 'p', 'h', 'a'});
    write_host_file(src + "/b.txt", Bytes{'b', 'e', 't', 'a'});
    ASSERT_EQ(shell("tar --format=ustar -cf " + quote(host_path("ab.tar")) + " -C " + quote(src) + " a.txt b.txt"), 0);
    /* The second entry (an unsupported type, skipped) claims a size that brings the next
     * header back onto itself. */
    Bytes wrapped = read_host_file(host_path("ab.tar"));
    // The header and the padded data block of a.txt take bytes 0 to 1023, so the header of b.txt
    // is at 1024. The size written there is 2^64 - 512, and 1024 + 512 + (2^64 - 512) wraps to
    // 1024 again. Such a number does not fit the octal form of the field, hence base 256.
    tar_test::put_base256(wrapped, 1024, 0 - (uint64_t)512, 'S');
    write_host_file(host_path("wrapped.tar"), wrapped);
    ASSERT_EQ(shell("gzip -c " + quote(host_path("wrapped.tar")) + " > " + quote(host_path("wrapped.tgz"))), 0);
    // Other window and lookahead sizes than in the first test, again matched by the call to
    // heatshrink_encode.
    Bytes hsds = {'H', 'S', 'D', 'S', 1, 10, 4};
    Bytes compressed = heatshrink_encode(wrapped, 10, 4);
    hsds.insert(hsds.end(), compressed.begin(), compressed.end());
    /* 2 MiB of zeros in a couple of KiB. */
    ASSERT_EQ(shell("head -c 2097152 /dev/zero > " + quote(src + "/zeros") + " && tar -czf " +
                    quote(host_path("bomb.tgz")) + " -C " + quote(src) + " zeros"),
        0);
    const Bytes bomb = read_host_file(host_path("bomb.tgz"));
    // Checks the premise of the test: 2097152 / 512 = 4096, so the archive has to be smaller than
    // 4096 bytes for its one file to exceed the limit.
    ASSERT_LT(bomb.size() * TAR_ARCHIVE_DEFAULT_RATIO, 2097152u);

    /* Some kilobytes that do not shrink, then two runs of 3 MiB of zeros: 512 times the archive's
     * size lies between the first run's end and the second's. */
    constexpr uint64_t kPad = 4096, kRun = 3u * 1024 * 1024;
    const std::string runs = host_path("two_runs_src");
    ASSERT_EQ(shell("rm -rf " + quote(runs) + " && mkdir -p " + quote(runs) + " && head -c " + std::to_string(kPad) +
                    " /dev/urandom > " + quote(runs + "/pad") + " && head -c " + std::to_string(kRun) +
                    " /dev/zero > " + quote(runs + "/z1") + " && cp " + quote(runs + "/z1") + " " +
                    quote(runs + "/z2") + " && tar -czf " + quote(host_path("two_runs.tgz")) + " -C " + quote(runs) +
                    " pad z1 z2"),
        0);
    const Bytes two_runs = read_host_file(host_path("two_runs.tgz"));
    const uint64_t two_runs_limit = two_runs.size() * TAR_ARCHIVE_DEFAULT_RATIO;
    // The limit has to fall between the two sums, 3149824 and 6295552 bytes, which means an
    // archive of more than 6152 and fewer than 12296 bytes. Outside that range the refusal would
    // come at z1 or not at all, and the test would prove nothing about the running total.
    ASSERT_GT(two_runs_limit, kPad + kRun);
    ASSERT_LT(two_runs_limit, kPad + 2 * kRun);

    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/wrapped.tar", wrapped));
        ASSERT_TRUE(put_file(storage, "/ext/wrapped.tgz", read_host_file(host_path("wrapped.tgz"))));
        ASSERT_TRUE(put_file(storage, "/ext/wrapped.hs", hsds));
        // The same crafted bytes go through the plain, gzip and heatshrink readers, as the wrapped
        // size has to be caught in each of them.
        for(const char* path : {"/ext/wrapped.tar", "/ext/wrapped.tgz", "/ext/wrapped.hs"}) {
            SCOPED_TRACE(path);
            storage_simply_remove_recursive(storage, "/ext/w");
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/w"));
            // If the sum were allowed to wrap, the reader would arrive at the same header again
            // and again. The unpack has to end, and end with false.
            EXPECT_FALSE(unpack(storage, path, TarOpenModeReadAuto, "/ext/w"));
            // The entry before the crafted one is unpacked and stays.
            EXPECT_EQ(get_text(storage, "/ext/w/a.txt"), "alpha");
        }

        ASSERT_TRUE(put_file(storage, "/ext/bomb.tgz", bomb));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/z"));
        EXPECT_FALSE(unpack(storage, "/ext/bomb.tgz", TarOpenModeReadAuto, "/ext/z"));
        // The size in the header is enough to refuse the entry, so not even an empty file is made
        // for it.
        EXPECT_FALSE(storage_common_exists(storage, "/ext/z/zeros"));
        /* The bound counts every file unpacked: each of the two runs of zeros fits in it, both
         * do not, and unpacking stops at the second. */
        ASSERT_TRUE(put_file(storage, "/ext/two_runs.tgz", two_runs));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/two_runs.tgz", TarOpenModeReadAuto));
        EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext/t", nullptr));
        // What has been unpacked when z2 is reached: pad and z1. The message then gives the bytes
        // left, limit - written, beside the whole limit. For zeros in bomb.tgz, which is the first
        // entry, the wording has no such part.
        const uint64_t written = kPad + kRun;
        EXPECT_EQ(std::string(tar_archive_get_error(archive)),
            "Refusing entry \"z2\": " + std::to_string(kRun) + " bytes exceed the " +
                std::to_string(two_runs_limit - written) + " bytes left of the unpack limit of " +
                std::to_string(two_runs_limit) + " bytes (512 times the archive's size)");
        tar_archive_free(archive);
        FileInfo info;
        // z1 was complete before the refusal and is kept at its full size.
        ASSERT_EQ(storage_common_stat(storage, "/ext/t/z1", &info), FSE_OK);
        EXPECT_EQ(info.size, kRun);
        EXPECT_FALSE(storage_common_exists(storage, "/ext/t/z2"));
    });
    expect_finished(r);
    EXPECT_TRUE(contains(r.log, "Failed to read archive entry: -8")) << r.log;
    EXPECT_TRUE(contains(r.log, "Refusing entry \"zeros\": 2097152 bytes exceed the unpack limit of " +
                                    std::to_string(bomb.size() * TAR_ARCHIVE_DEFAULT_RATIO) + " bytes"))
        << r.log;
}

/* Text logs shrink a few hundredfold: three 660 kB logs in a tar.gz of about 7 kB unpack whole,
 * and what stops an unpack is said to the caller. */
TEST(TarArchive, GenuineLogArchivesUnpackAndARefusalSaysWhy) {
    const std::string src = host_path("logs_src");
    ASSERT_EQ(shell("rm -rf " + quote(src) + " && mkdir -p " + quote(src)), 0);
    std::string line_text;
    for(int i = 0; line_text.size() < 660000; i++) {
        line_text += "[I][Mivo] phase " + std::string((i / 500) % 2 ? "rest" : "work") + ", " +
                     std::to_string((i / 60) % 25) + " min left on profile classic\n";
    }
    // The loop stops at the first whole line past the mark; the cut gives exactly 660000 bytes, so
    // the last line may be incomplete.
    line_text.resize(660000);
    const Bytes log(line_text.begin(), line_text.end());
    for(const char* name : {"a.log", "b.log", "c.log"}) write_host_file(src + "/" + name, log);
    ASSERT_EQ(shell("tar -czf " + quote(host_path("logs.tgz")) + " -C " + quote(src) + " a.log b.log c.log"), 0);
    const Bytes logs = read_host_file(host_path("logs.tgz"));
    // The three logs are 1980000 bytes together, so the archive must be under 19800. To fit the
    // limit of 512 times its size it also has to have at least 3868 bytes, which about 7 kB does.
    ASSERT_LT(logs.size(), 3 * log.size() / 100) << "the logs shrink at least a hundredfold";
    ASSERT_EQ(shell("head -c 2097152 /dev/zero > " + quote(src + "/zeros") + " && tar -czf " +
                    quote(host_path("zeros.tgz")) + " -C " + quote(src) + " zeros"),
        0);

    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/logs.tgz", logs));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/logs"));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/logs.tgz", TarOpenModeReadAuto));
        EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext/logs", nullptr));
        // After a successful unpack the error text is empty, so a caller can show it without first
        // asking whether there is one.
        EXPECT_STREQ(tar_archive_get_error(archive), "");
        tar_archive_free(archive);
        for(const char* path : {"/ext/logs/a.log", "/ext/logs/b.log", "/ext/logs/c.log"}) {
            EXPECT_EQ(get_file(storage, path), log) << path;
        }

        ASSERT_TRUE(put_file(storage, "/ext/zeros.tgz", read_host_file(host_path("zeros.tgz"))));
        // A new archive object, so the limit is that of zeros.tgz and owes nothing to the logs
        // unpacked before. The destination is shared, which does not matter as nothing is to be
        // written.
        archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/zeros.tgz", TarOpenModeReadAuto));
        EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext/logs", nullptr));
        const std::string why = tar_archive_get_error(archive);
        EXPECT_TRUE(contains(why, "Refusing entry \"zeros\": 2097152 bytes exceed the unpack limit of ")) << why;
        EXPECT_TRUE(contains(why, "(512 times the archive's size)")) << why;
        tar_archive_free(archive);
    });
    expect_finished(r);
}

namespace {

// Context of the file callback. It records each name before the callback decides, so refused
// entries are in the list too.
struct Filter {
    std::vector<std::string> seen;
};

} // namespace

TEST(TarArchive, FilterAndConverter) {
    Bytes archive_bytes = python_tar("add('cfg', kind=tarfile.DIRTYPE)\nadd('cfg/a.json', b'{}')\n"
                                     "add('cfg/b.txt', b'text')\nadd('other', kind=tarfile.DIRTYPE)\n"
                                     "add('other/c.json', b'[]')\n");
    // Lives outside the run, because the callback fills it during the unpacking and the list is
    // compared once the run is over.
    Filter filter;
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/f.tar", archive_bytes));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out"));
        // cfg is there beforehand and other is not. The callback refuses both folder entries, so
        // the JSON files are unpacked once into an existing folder and once into one that has to
        // be made for them.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out/cfg"));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/f.tar", TarOpenModeRead));
        /* Files only, and only JSON: a folder that is not there yet is made for its file. */
        tar_archive_set_file_callback(
            archive,
            [](const char* name, bool is_directory, void* context) {
                static_cast<Filter*>(context)->seen.push_back(std::string(is_directory ? "dir " : "file ") + name);
                size_t length = strlen(name);
                // The length test comes first, so that name + length - 5 never points before the
                // start of a short name. For "cfg/a.json", of 10 characters, the comparison starts
                // at index 5, the dot. A name that is just ".json" is refused.
                return !is_directory && length > 5 && strcmp(name + length - 5, ".json") == 0;
            },
            &filter);
        EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext/out", nullptr)) << tar_archive_get_error(archive);
        EXPECT_EQ(get_text(storage, "/ext/out/cfg/a.json"), "{}");
        EXPECT_EQ(get_text(storage, "/ext/out/other/c.json"), "[]");
        EXPECT_FALSE(storage_common_exists(storage, "/ext/out/cfg/b.txt"));

        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/out2"));
        // A null callback takes the filter away. The archive stays open and is unpacked a second
        // time, so unpacking has to begin at the first entry again rather than where the last one
        // ended.
        tar_archive_set_file_callback(archive, nullptr, nullptr);
        EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext/out2", [](TizoString* name) {
            // The converter edits the name in place: "cfg/a.json" becomes "a.json" and then
            // "a.json.orig". Since "other/c.json" does not contain "cfg/", it gets just the suffix
            // and keeps its folder.
            tizo_string_replace_all_str(name, "cfg/", "");
            tizo_string_cat_str(name, ".orig");
        }));
        tar_archive_free(archive);
        EXPECT_EQ(get_text(storage, "/ext/out2/a.json.orig"), "{}");
        EXPECT_EQ(get_text(storage, "/ext/out2/b.txt.orig"), "text");
        EXPECT_EQ(get_text(storage, "/ext/out2/other/c.json.orig"), "[]");
    });
    expect_finished(r);
    // Five names for five entries, in archive order and with a slash after folders. The second
    // unpack adds none, as the callback was gone by then.
    EXPECT_EQ(filter.seen,
        (std::vector<std::string>{"dir cfg/", "file cfg/a.json", "file cfg/b.txt", "dir other/", "file other/c.json"}));
    EXPECT_TRUE(contains(r.log, "filter: skipping entry \"cfg/\""));
}

namespace {

// Names in sorted order, since a folder is read in whatever order the volume keeps it. A folder
// that cannot be opened gives an empty list, the same as one with nothing in it.
std::vector<std::string> names_in(Storage* storage, const char* path) {
    std::vector<std::string> names;
    File* dir = storage_file_alloc(storage);
    char name[256];
    if(storage_dir_open(dir, path)) {
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) names.push_back(name);
    }
    storage_file_free(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

/* GNU tar given files rather than their folder, and Python's tarfile given a file's name, write
 * no entry for the folders on the way. */
TEST(TarArchive, ArchivesWithoutFolderEntriesUnpackWhole) {
    // Covers parent folders that have no entry of their own, for files and for folder entries, and
    // then two archives in which such a parent cannot be made or must not be.
    const std::string src = host_path("nodirs_src");
    ASSERT_EQ(shell("rm -rf " + quote(src) + " && mkdir -p " + quote(src + "/dir/sub")), 0);
    write_host_file(src + "/dir/f000.txt", pattern(1500, 21));
    write_host_file(src + "/dir/sub/deep.bin", pattern(30000, 22));
    std::string out;
    // The files are named on the command line rather than their folder, which keeps GNU tar from
    // writing folder entries. The listing that follows lets the test check this before relying on
    // it.
    ASSERT_EQ(shell("cd " + quote(src) + " && tar czf " + quote(host_path("nodirs.tgz")) +
                        " dir/f000.txt dir/sub/deep.bin && tar tzf " + quote(host_path("nodirs.tgz")), &out),
        0);
    ASSERT_EQ(out, "dir/f000.txt\ndir/sub/deep.bin\n") << "GNU tar wrote folder entries";
    // The two files share res/a, so the second finds its parent already made. The folder entries
    // have missing parents as well: x/y/z needs two folders made before it.
    const Bytes python = python_tar("add('res/a/b/one.txt', b'one')\nadd('res/a/two.txt', b'two')\n"
                                    "add('res/c/', kind=tarfile.DIRTYPE)\nadd('x/y/z/', kind=tarfile.DIRTYPE)\n");
    /* A folder on the way that is a file, and a way out of the destination through folders. */
    const Bytes blocked = python_tar("add('plain', b'file')\nadd('plain/inner.txt', b'x')\n");
    // Followed literally from /ext/e, this name goes up to /ext and into /ext/out.
    const Bytes escape = python_tar("add('up/../../out/side.txt', b'x')\n");

    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/nodirs.tgz", read_host_file(host_path("nodirs.tgz"))));
        ASSERT_TRUE(put_file(storage, "/ext/python.tar", python));
        ASSERT_TRUE(put_file(storage, "/ext/blocked.tar", blocked));
        ASSERT_TRUE(put_file(storage, "/ext/escape.tar", escape));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/g"));
        EXPECT_TRUE(unpack(storage, "/ext/nodirs.tgz", TarOpenModeReadAuto, "/ext/g"));
        EXPECT_EQ(get_file(storage, "/ext/g/dir/f000.txt"), pattern(1500, 21));
        EXPECT_EQ(get_file(storage, "/ext/g/dir/sub/deep.bin"), pattern(30000, 22));

        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/p"));
        EXPECT_TRUE(unpack(storage, "/ext/python.tar", TarOpenModeReadAuto, "/ext/p"));
        EXPECT_EQ(get_text(storage, "/ext/p/res/a/b/one.txt"), "one");
        EXPECT_EQ(get_text(storage, "/ext/p/res/a/two.txt"), "two");
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/p/res/c"));
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/p/x/y/z"));

        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/b"));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/blocked.tar", TarOpenModeRead));
        EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext/b", nullptr));
        // The error names the folder that could not be made, not the entry that needed it.
        EXPECT_TRUE(contains(tar_archive_get_error(archive), "Failed to create directory '/ext/b/plain'"))
            << tar_archive_get_error(archive);
        tar_archive_free(archive);
        // The file standing in the way must not be replaced by a folder or lose its content.
        EXPECT_EQ(get_text(storage, "/ext/b/plain"), "file");

        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/e"));
        EXPECT_FALSE(unpack(storage, "/ext/escape.tar", TarOpenModeRead, "/ext/e"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/out"));
        // Not even the folder "up" was made: the name is refused before any of its parents are
        // created.
        EXPECT_EQ(names_in(storage, "/ext/e"), std::vector<std::string>{});
    });
    expect_finished(r);
}

/* An entry that fails part-way leaves no file cut short under its name: a new one is not there,
 * an old one is as it was, and no temporary file is left beside them. */
TEST(TarArchive, AFailedEntryLeavesNothingCut) {
    const std::string src = host_path("cut_src");
    ASSERT_EQ(shell("rm -rf " + quote(src) + " && mkdir -p " + quote(src + "/d")), 0);
    write_host_file(src + "/d/first.txt", pattern(2000, 31));
    std::mt19937 rng(32);
    // Bytes over the whole range hardly compress, so second.bin fills nearly all of the archive,
    // and cutting that in half falls inside the data of this file. pattern() would not do, as its
    // five letters shrink.
    Bytes noise(200000);
    for(auto& b : noise) b = (uint8_t)rng();
    write_host_file(src + "/d/second.bin", noise);
    ASSERT_EQ(shell("tar czf " + quote(host_path("cut.tgz")) + " -C " + quote(src) + " d"), 0);
    Bytes cut = read_host_file(host_path("cut.tgz"));
    cut.resize(cut.size() / 2);

    TizoTestResult r = run_with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/cut.tgz", cut));
        // The same cut archive is unpacked over an empty folder and over one that already has
        // second.bin, because the two leave different things behind.
        for(bool old_there : {false, true}) {
            SCOPED_TRACE(old_there ? "over an old file" : "new file");
            storage_simply_remove_recursive(storage, "/ext/t");
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t"));
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/t/d"));
            if(old_there) {
                ASSERT_TRUE(put_file(storage, "/ext/t/d/second.bin", Bytes{'o', 'l', 'd'}));
            }
            TarArchive* archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(archive, "/ext/cut.tgz", TarOpenModeReadAuto));
            EXPECT_FALSE(tar_archive_unpack_to(archive, "/ext/t", nullptr));
            // The message tells a failure in the data of the entry from one in its header, so the
            // cut is known to have fallen where the test needs it.
            EXPECT_TRUE(contains(tar_archive_get_error(archive), "Failed to read entry data for '/ext/t/d/second.bin'"))
                << tar_archive_get_error(archive);
            tar_archive_free(archive);
            EXPECT_EQ(get_file(storage, "/ext/t/d/first.txt"), pattern(2000, 31));
            if(old_there) {
                EXPECT_EQ(get_text(storage, "/ext/t/d/second.bin"), "old");
                // The exact list of names is compared, so a temporary file left in the folder
                // would fail the test.
                EXPECT_EQ(names_in(storage, "/ext/t/d"), (std::vector<std::string>{"first.txt", "second.bin"}));
            } else {
                EXPECT_EQ(names_in(storage, "/ext/t/d"), std::vector<std::string>{"first.txt"});
            }
        }
    });
    expect_finished(r);
}

// Checks the writer with two readers, first our own on the volume and then GNU tar on the host, so
// that a mistake shared by our writer and reader does not go unnoticed.
TEST(TarArchive, PackedTreesAreReadByGnuTar) {
    /* A name of 130 letters of two bytes each: 260 bytes, within what a volume holds. */
    std::string wide_name;
    for(int i = 0; i < 130; i++) wide_name += "\xd0\xb6";
    // The sizes cover the padding to 512-byte blocks: no data at all, exactly one block of 512
    // that needs none, and 5000 bytes, which are nine blocks and 392 bytes of a tenth.
    std::map<std::string, Bytes> files = {
        {wide_name, pattern(77, 15)},
        {"a.txt", pattern(5000, 11)},
        {"empty.bin", {}},
        {"sub/b.bin", pattern(20000, 12)},
        {"sub/deep/c", pattern(512, 13)},
        {kLongName, pattern(100, 14)},
    };
    Bytes archive_bytes, empty_archive;
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        // The part of kLongName before its slash, 80 letters. The files are put in place one by
        // one below, so their folders are made first, parents before children.
        const std::string long_dir = "/ext/src/" + kLongName.substr(0, kLongName.find('/'));
        for(std::string d : {std::string("/ext/src"), std::string("/ext/src/sub"), std::string("/ext/src/sub/deep"),
                std::string("/ext/src/emptydir"), long_dir, std::string("/ext/empty")}) {
            ASSERT_TRUE(storage_simply_mkdir(storage, d.c_str()));
        }
        for(const auto& [name, data] : files) ASSERT_TRUE(put_file(storage, ("/ext/src/" + name).c_str(), data));
        /* The archive inside the tree it packs: left out rather than waited for. */
        TarArchive* archive = tar_archive_alloc(storage);
        // The order is open, add, finalize, commit, free; the archive is read back under its own
        // name only after the commit.
        ASSERT_TRUE(tar_archive_open(archive, "/ext/src/self.tar", TarOpenModeWrite));
        EXPECT_TRUE(tar_archive_add_dir(archive, "/ext/src", "backup"));
        EXPECT_TRUE(tar_archive_finalize(archive));
        EXPECT_TRUE(tar_archive_commit(archive));
        tar_archive_free(archive);
        archive_bytes = get_file(storage, "/ext/src/self.tar");

        /* Unpacked again by our reader; the prefix has no entry of its own. */
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/again"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/again/backup"));
        EXPECT_TRUE(unpack(storage, "/ext/src/self.tar", TarOpenModeReadAuto, "/ext/again"));
        for(const auto& [name, data] : files) EXPECT_EQ(get_file(storage, ("/ext/again/backup/" + name).c_str()), data) << name;

        archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/empty.tar", TarOpenModeWrite));
        EXPECT_TRUE(tar_archive_add_dir(archive, "/ext/empty", ""));
        EXPECT_TRUE(tar_archive_finalize(archive));
        // Both adds name something that is not there. They fail without spoiling the archive,
        // which is still committed afterwards and whose size is checked below.
        EXPECT_FALSE(tar_archive_add_dir(archive, "/ext/not_there", ""));
        EXPECT_FALSE(tar_archive_add_file(archive, "/ext/not_there.txt", "x", 3));
        EXPECT_TRUE(tar_archive_commit(archive));
        tar_archive_free(archive);
        empty_archive = get_file(storage, "/ext/empty.tar");
    });
    expect_finished(r);
    EXPECT_TRUE(contains(r.log, "Backing up '/ext/src', 'backup'"));
    EXPECT_TRUE(contains(r.log, "Backing up '/ext/src/sub', 'backup/sub'"));
    // The match stops after the dot because the name left out goes on from there: during packing
    // the tree holds the archive under its name with a suffix.
    EXPECT_TRUE(contains(r.log, "Leaving out the archive itself: '/ext/src/self.tar."));
    EXPECT_TRUE(contains(r.log, "Failed to open '/ext/not_there.txt', reties: 9"));
    EXPECT_TRUE(contains(r.log, "Failed to open '/ext/not_there.txt', reties: 0"));

    std::string out_dir = host_path("gnu_out");
    write_host_file(host_path("ours.tar"), archive_bytes);
    std::string out;
    /* The wide name is longer than this computer's file system takes: GNU tar lists it whole,
     * and unpacks the rest with its contents. */
    ASSERT_EQ(shell("tar -tf " + quote(host_path("ours.tar")) + " | grep -cxF " + quote("backup/" + wide_name), &out), 0)
        << out;
    ASSERT_EQ(shell("rm -rf " + quote(out_dir) + " && mkdir " + quote(out_dir) + " && tar -xf " +
                        quote(host_path("ours.tar")) + " -C " + quote(out_dir) + " --exclude " +
                        quote("backup/" + wide_name),
                  &out),
        0)
        << out;
    EXPECT_EQ(out, "") << "GNU tar warned";
    for(const auto& [name, data] : files) {
        // The wide name was excluded from the extraction, so there is no host file to compare.
        if(name != wide_name) {
            EXPECT_EQ(read_host_file(out_dir + "/backup/" + name), data) << name;
        }
    }
    struct stat st;
    EXPECT_EQ(stat((out_dir + "/backup/emptydir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // stat has to fail here: the archive must not contain itself, neither whole nor in part.
    EXPECT_NE(stat((out_dir + "/backup/self.tar").c_str(), &st), 0);

    write_host_file(host_path("empty.tar"), empty_archive);
    // Two zero blocks of 512 bytes are the end mark of a tar archive. Nothing more means that an
    // empty folder with an empty prefix gets no entry, and that the two failed adds wrote nothing.
    EXPECT_EQ(empty_archive.size(), 1024u);
    ASSERT_EQ(shell("tar -tf " + quote(host_path("empty.tar")), &out), 0) << out;
    EXPECT_EQ(out, "");
}

// Uses the calls below tar_archive_add_dir in their required order: a header that states the size,
// data blocks that fill it, then tar_archive_file_finalize before the next entry.
TEST(TarArchive, WritingEntriesByHand) {
    Bytes archive_bytes;
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/hand.tar", TarOpenModeWrite));
        EXPECT_TRUE(tar_archive_dir_add_element(archive, "dir"));
        EXPECT_TRUE(tar_archive_file_add_header(archive, "dir/f.txt", 10));
        EXPECT_TRUE(tar_archive_file_add_data_block(archive, reinterpret_cast<const uint8_t*>("01234"), 5));
        EXPECT_TRUE(tar_archive_file_add_data_block(archive, reinterpret_cast<const uint8_t*>("56789"), 5));
        // The ten bytes promised by the header are already there. The block too many is refused
        // without harming the entry, which is finalized successfully on the next line.
        EXPECT_FALSE(tar_archive_file_add_data_block(archive, reinterpret_cast<const uint8_t*>("!"), 1));
        EXPECT_TRUE(tar_archive_file_finalize(archive));
        /* A short entry is padded to its size so that the archive stays readable, and reported. */
        EXPECT_TRUE(tar_archive_file_add_header(archive, "short.txt", 4));
        EXPECT_TRUE(tar_archive_file_add_data_block(archive, reinterpret_cast<const uint8_t*>("ab"), 2));
        // False reports the two missing bytes, but the archive can still be finalized and
        // committed.
        EXPECT_FALSE(tar_archive_file_finalize(archive));
        EXPECT_TRUE(tar_archive_finalize(archive));
        EXPECT_TRUE(tar_archive_commit(archive));
        tar_archive_free(archive);
        archive_bytes = get_file(storage, "/ext/hand.tar");
    });
    expect_finished(r);
    write_host_file(host_path("hand.tar"), archive_bytes);
    std::string out;
    ASSERT_EQ(shell("tar -xOf " + quote(host_path("hand.tar")) + " dir/f.txt short.txt", &out), 0) << out;
    // Both files come out one after the other: ten digits, then "ab" and its two bytes of padding.
    // The zeros are built with a count because a string literal would end at the first one.
    EXPECT_EQ(out, std::string("0123456789ab") + std::string(2, '\0'));
}

// Null arguments, and adding to an archive that was never opened, must stop the program instead of
// returning an error.
TEST(TarArchive, Misuse) {
    EXPECT_TIZO_CRASH(tar_archive_alloc(nullptr), "tizo_check failed");
    EXPECT_TIZO_CRASH(tar_archive_free(nullptr), "tizo_check failed");
    TizoTestResult r = run_with_storage([](Storage* storage) {
        TarArchive* archive = tar_archive_alloc(storage);
        // The crash is expected here, so nothing is freed after this call, and the run is checked
        // for crashed rather than with expect_finished.
        tar_archive_add_dir(archive, "/ext", nullptr);
    });
    EXPECT_TRUE(r.crashed);
}
