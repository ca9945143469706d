/* The tar command on a formatted eMMC image, with the session as a pipe: what the terminal
 * receives, the files left on the volume, and GNU tar on the other side of the archives. */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <cli_testing.h>
#include <host_emmc.h>
#include <tar_cli.h>
#include <toolbox_storage_fixture.h>

using namespace toolbox_test;

namespace {

/* Runs "tar <args>" on a command thread of its own and returns what the session received. */
std::string tar_cli(const std::string& args) {
    return cli_test::run_command(tar_command, args);
}

bool has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

/* The last result line the command printed. */
std::string result_line(const std::string& out) {
    const size_t at = out.rfind("RET: ");
    return at == std::string::npos ? "" : out.substr(at, 6);
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void with_storage(const std::function<void(Storage*)>& body) {
    TizoTestOptions options;
    options.timeout_ms = 120000;
    TizoTestResult r = run_with_storage(body, options);
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

} // namespace

TEST(TarCli, RefusedLinesSayWhyAndEndWithAFailure) {
    struct Case {
        const char* line;
        std::vector<std::string> expected;
        const char* result; /* "" for the usage, which has no result line */
    };
    const Case cases[] = {
        {"z /ext/a.tar /ext/dir", {"Usage:\r\n", "tar <cmd> <path> <args>\r\n", "The path must start with /bkp or /ext\r\n",
            "Cmd list:\r\n", "\tc\t - Compress directory to tar archive, <path> is the destination path, <args> is the source directory\r\n",
            "\tx\t - Extract files from tar archive, <path> is the tar file path, <args> is the destination directory\r\n"}, ""},
        {"", {"Usage:\r\n"}, ""},
        {"c", {"Usage:\r\n"}, ""},
        {"c /ext/missing.tar /ext/missing", {"Error: Source directory does not exist: /ext/missing\r\n"}, "RET: 1"},
        {"c /data/a.tar /ext/dir", {"Error: Destination path must start with /ext or /bkp: /data/a.tar\r\n",
            "Example: tar c /ext/backup.tar /ext/mydir\r\n"}, "RET: 1"},
        {"c /ext/a.tar /int/dir", {"Error: Source path must start with /ext or /bkp: /int/dir\r\n"}, "RET: 1"},
        {"x /data/a.tar /ext/out", {"Error: Source path must start with /ext or /bkp: /data/a.tar\r\n",
            "Example: tar x /ext/backup.tar /ext/mydir\r\n"}, "RET: 1"},
        {"x /ext/a.tar /ext", {"Error: Destination path must start with /ext or /bkp: /ext\r\n"}, "RET: 1"},
        {"x /ext/not_there.tar /ext/out", {"Error: Failed to open archive for reading\r\n"}, "RET: 1"},
    };
    with_storage([&](Storage* storage) {
        for(const Case& c : cases) {
            const std::string out = tar_cli(c.line);
            for(const std::string& line : c.expected) EXPECT_TRUE(has(out, line)) << c.line << "\n" << out;
            EXPECT_EQ(result_line(out), c.result) << c.line << "\n" << out;
        }
        /* Refused lines leave nothing behind. */
        EXPECT_FALSE(storage_common_exists(storage, "/ext/missing.tar"));
    });
}

TEST(TarCli, PackingThenUnpackingReproducesTheTreeAndGnuTarReadsIt) {
    const std::map<std::string, std::string> files = {
        {"a.txt", std::string(5000, 'a')},
        {"empty", ""},
        {"sub/b.bin", std::string(20000, 'b')},
        {"sub/deep/c", "c"},
    };
    Bytes archive;
    with_storage([&](Storage* storage) {
        for(const char* d : {"/ext/src", "/ext/src/sub", "/ext/src/sub/deep", "/ext/src/emptydir"}) {
            ASSERT_TRUE(storage_simply_mkdir(storage, d));
        }
        for(const auto& [name, data] : files) ASSERT_TRUE(put_file(storage, ("/ext/src/" + name).c_str(), text(data)));

        /* The archive lies in the directory it packs: it is left out, not packed into itself. */
        std::string out = tar_cli("c /ext/src/self.tar /ext/src");
        EXPECT_TRUE(has(out, "Compressing directory /ext/src to /ext/src/self.tar\r\n")) << out;
        EXPECT_TRUE(has(out, "Compression \033[32msuccess\033[0m in ")) << out;
        EXPECT_EQ(result_line(out), "RET: 0") << out;
        archive = get_file(storage, "/ext/src/self.tar");

        out = tar_cli("x \"/ext/src/self.tar\" /ext/out/again");
        EXPECT_TRUE(has(out, "Extracting archive /ext/src/self.tar to /ext/out/again\r\n")) << out;
        EXPECT_TRUE(has(out, "Decompression \033[32msuccess\033[0m in ")) << out;
        EXPECT_EQ(result_line(out), "RET: 0") << out;
        for(const auto& [name, data] : files) EXPECT_EQ(get_file(storage, ("/ext/out/again/" + name).c_str()), text(data)) << name;
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/out/again/emptydir"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/out/again/self.tar"));
    });

    const std::string dir = temp_dir() + "/tar_cli_gnu";
    write_host_file(temp_dir() + "/tar_cli_self.tar", archive);
    std::string out;
    ASSERT_EQ(shell("rm -rf " + quote(dir) + " && mkdir " + quote(dir) + " && tar -xf " +
                        quote(temp_dir() + "/tar_cli_self.tar") + " -C " + quote(dir), &out), 0) << out;
    for(const auto& [name, data] : files) EXPECT_EQ(read_host_file(dir + "/" + name), text(data)) << name;
    EXPECT_NE(access((dir + "/self.tar").c_str(), F_OK), 0);
}

TEST(TarCli, UnpacksGnuTarGzipArchivesAndRefusesEntriesThatLeaveTheDestination) {
    const std::string src = temp_dir() + "/tar_cli_src";
    std::string out;
    ASSERT_EQ(shell("rm -rf " + quote(src) + " && mkdir -p " + quote(src + "/d") + " && printf hello > " + quote(src + "/d/h.txt") +
                        " && tar -czf " + quote(temp_dir() + "/good.tgz") + " -C " + quote(src) + " d", &out), 0) << out;
    /* Given a file rather than its folder, GNU tar writes no entry for the folder. */
    ASSERT_EQ(shell("tar -czf " + quote(temp_dir() + "/nodirs.tgz") + " -C " + quote(src) + " d/h.txt", &out), 0) << out;
    /* GNU tar keeps a leading "../" when asked to; our reader must refuse it. */
    ASSERT_EQ(shell("cd " + quote(src + "/d") + " && tar --format=ustar -cf " + quote(temp_dir() + "/evil.tar") +
                        " -P ../d/h.txt", &out), 0) << out;
    with_storage([&](Storage* storage) {
        ASSERT_TRUE(put_file(storage, "/ext/good.tgz", read_host_file(temp_dir() + "/good.tgz")));
        ASSERT_TRUE(put_file(storage, "/ext/evil.tar", read_host_file(temp_dir() + "/evil.tar")));
        std::string run = tar_cli("x /ext/good.tgz /ext/restored");
        EXPECT_EQ(result_line(run), "RET: 0") << run;
        EXPECT_EQ(get_file(storage, "/ext/restored/d/h.txt"), text("hello"));
        ASSERT_TRUE(put_file(storage, "/ext/nodirs.tgz", read_host_file(temp_dir() + "/nodirs.tgz")));
        run = tar_cli("x /ext/nodirs.tgz /ext/flat");
        EXPECT_EQ(result_line(run), "RET: 0") << run;
        EXPECT_EQ(get_file(storage, "/ext/flat/d/h.txt"), text("hello"));

        run = tar_cli("x /ext/evil.tar /ext/jail/inner");
        EXPECT_TRUE(has(run, "Decompression \033[31mfailed\033[0m in ")) << run;
        EXPECT_TRUE(has(run, "Error: Refusing entry \"../d/h.txt\": it leaves the destination\r\n")) << run;
        EXPECT_EQ(result_line(run), "RET: 1") << run;
        EXPECT_FALSE(storage_common_exists(storage, "/ext/jail/d/h.txt"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/jail/inner/d/h.txt"));
    });
}

/* A volume's root is packed like any folder, with the archive left out. */
TEST(TarCli, PacksAWholeVolume) {
    std::map<std::string, Bytes> archives;
    with_storage([&](Storage* storage) {
        storage_backup_set_readonly(storage, false);
        for(const char* volume : {"/ext", "/bkp"}) {
            const std::string root = volume;
            ASSERT_TRUE(storage_simply_mkdir(storage, (root + "/docs").c_str()));
            ASSERT_TRUE(put_file(storage, (root + "/top.txt").c_str(), text("top")));
            ASSERT_TRUE(put_file(storage, (root + "/docs/note.txt").c_str(), text("note")));
            const std::string out = tar_cli("c " + root + "/all.tar " + root + "/");
            EXPECT_EQ(result_line(out), "RET: 0") << out;
            archives[root] = get_file(storage, (root + "/all.tar").c_str());
        }
    });
    for(const auto& [volume, archive] : archives) {
        const std::string path = temp_dir() + "/tar_cli_volume.tar";
        write_host_file(path, archive);
        std::string out;
        ASSERT_EQ(shell("tar -tf " + quote(path) + " | sort", &out), 0) << out;
        EXPECT_EQ(out, "docs\ndocs/note.txt\ntop.txt\n") << volume;
    }
}

/* A card that fails is said to fail, in the storage's own words: not a damaged archive, a bad
 * name or a missing directory. Each case fails the card from a point on, once its files exist. */
TEST(TarCli, ACardErrorIsReportedAsOne) {
    struct Case {
        const char* name;
        const char* line;
        uint32_t after; /* transfers that still pass */
        const char* says;
    };
    const Case cases[] = {
        {"pack, source unreadable", "c /ext/p.tar /ext/src/sub", 0, "Error: Cannot read source directory /ext/src/sub: "},
        {"unpack, header unreadable", "x /ext/in.tar /ext/out", 0, "Error: Failed to read the archive: "},
        {"unpack, card failing once it has begun", "x /ext/in.tar /ext/out", 3, "Error: Failed to read"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_storage([&](Storage* storage) {
            for(const char* d : {"/ext/src", "/ext/src/sub", "/ext/out"}) ASSERT_TRUE(storage_simply_mkdir(storage, d));
            ASSERT_TRUE(put_file(storage, "/ext/src/sub/a.bin", text(std::string(40000, 'a'))));
            ASSERT_EQ(result_line(tar_cli("c /ext/in.tar /ext/src")), "RET: 0");
            /* Something else in the caches of the file system, so that the case reads the card. */
            ASSERT_TRUE(put_file(storage, "/ext/other.bin", text(std::string(9000, 'o'))));
            host_emmc_set_fault_after(HostEmmcFaultTransferError, c.after, 0);
            const std::string out = tar_cli(c.line);
            host_emmc_set_fault(HostEmmcFaultNone, 0);
            EXPECT_TRUE(has(out, c.says)) << out;
            /* The card's own words: a transfer that failed, or a card that is gone since. */
            EXPECT_TRUE(has(out, "internal error") || has(out, "filesystem not ready")) << out;
            EXPECT_FALSE(has(out, "damaged")) << out;
            EXPECT_FALSE(has(out, "invalid name/path")) << out;
            EXPECT_FALSE(has(out, "does not exist")) << out;
            EXPECT_EQ(result_line(out), "RET: 1") << out;
        });
    }
}
