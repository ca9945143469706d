/* The storage command on a real volume, with the session as a pipe: keystrokes in, the exact
 * text the terminal receives out. */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <cli_testing.h>
#include <host_emmc.h>
#include <settings_fixture.h>
#include <storage_cli.h>
#include <tar_archive.h>

using namespace settings_test;

namespace {

/* Runs "storage <args>" on a command thread whose session has already received input; with
 * hang_up the session closes once the input is taken. Returns what the session received. */
std::string storage_cli(const std::string& args, const std::string& input = "", bool hang_up = false) {
    return cli_test::run_command(storage_command, args, input, hang_up);
}

// A command that crashes or hangs shows up as an unfinished run, so each test passes its result
// through here; otherwise the checks inside a body that stopped early would simply be missing.
void expect_run(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

} // namespace

TEST(StorageCli, UsageListsEverySubCommand) {
    expect_run(run_with_storage([](Storage*) {
        const std::string usage = storage_cli("");
        // rfind with position 0 can match only at the start, so this compares the beginning of the
        // text and leaves the later commands free to change.
        EXPECT_EQ(usage.rfind("Usage:\r\nstorage <cmd> <path> <args>\r\nThe path must start with /bkp or /ext\r\nCmd list:\r\n"
                              "\twrite_chunk\t - read data from cli and append it to file, <args> should contain how many "
                              "bytes you want to write\r\n",
                      0),
            0u)
            << usage;
        EXPECT_NE(usage.find("\tmkfs\t\t - create filesystem, path must be \"/\"\r\n"), std::string::npos);
        EXPECT_NE(usage.find("\ttimestamp\t - last modification timestamp\r\n"), std::string::npos);
        // A missing path, an unknown command, a missing second argument and a count that is not a
        // number all end in the full usage text. "lists" also shows that a name merely beginning
        // with a known command is not accepted.
        EXPECT_EQ(storage_cli("list"), usage);
        EXPECT_EQ(storage_cli("lists /ext"), usage);
        EXPECT_EQ(storage_cli("copy /ext/a"), usage);
        EXPECT_EQ(storage_cli("read_chunks /ext/a many"), usage);
    }));
}

TEST(StorageCli, ListsStatsAndReportsErrors) {
    expect_run(run_with_storage([](Storage* storage) {
        // "/" is no volume of its own: it lists the two prefixes, and its stat gives no sizes.
        EXPECT_EQ(storage_cli("list /"), "\t[D] bkp\r\n\t[D] ext\r\n");
        EXPECT_EQ(storage_cli("stat /"), "Storage\r\n");
        // The sizes depend on the image, so only their form is checked. The backup volume differs
        // by the words "read-only".
        EXPECT_TRUE(std::regex_match(storage_cli("stat /ext"), std::regex("Storage, [0-9]+KiB total, [0-9]+KiB free\r\n")));
        EXPECT_TRUE(std::regex_match(storage_cli("stat /bkp"), std::regex("Storage, read-only, [0-9]+KiB total, [0-9]+KiB free\r\n")));
        // The bare volume name is accepted, but with a slash at the end it is an invalid path.
        EXPECT_EQ(storage_cli("stat /ext/"), "Storage error: invalid name/path\r\n");
        EXPECT_EQ(storage_cli("mkdir /ext/d"), "");
        EXPECT_EQ(storage_cli("mkdir /ext/d"), "Storage error: file/dir already exist\r\n");
        EXPECT_EQ(storage_cli("list /ext/d"), "\tEmpty\r\n");
        EXPECT_EQ(storage_cli("list /ext/none"), "Storage error: file/dir not exist\r\n");
        ASSERT_TRUE(write_text(storage, "/ext/d/abc.txt", "abc"));
        // Quotes keep a path with a space together as one argument.
        EXPECT_EQ(storage_cli("mkdir \"/ext/d/with space\""), "");
        /* Directory order: the file was written beside its name and moved there, so its entry
         * comes after the folder made in the slot its temporary name left free. */
        EXPECT_EQ(storage_cli("list /ext/d"), "\t[D] with space\r\n\t[F] abc.txt 3b\r\n");
        // Unlike list, tree prints each entry with its full path.
        EXPECT_EQ(storage_cli("tree /ext/d"), "\t[D] /ext/d/with space\r\n\t[F] /ext/d/abc.txt 3b\r\n");
        EXPECT_EQ(storage_cli("stat /ext/d"), "Directory\r\n");
        EXPECT_EQ(storage_cli("stat /ext/d/abc.txt"), "File, size: 3b\r\n");
        // The MD5 of the three bytes "abc", with no line end counted in.
        EXPECT_EQ(storage_cli("md5 /ext/d/abc.txt"), "900150983cd24fb0d6963f7d28e17f72\r\n");
        EXPECT_EQ(storage_cli("md5 /ext/d/none"), "Storage error: file/dir not exist\r\n");
        EXPECT_EQ(storage_cli("copy /ext/d/abc.txt /ext/d/copy.txt"), "");
        // An existing target is refused rather than overwritten.
        EXPECT_EQ(storage_cli("copy /ext/d/abc.txt /ext/d/copy.txt"), "Storage error: file/dir already exist\r\n");
        EXPECT_EQ(storage_cli("rename /ext/d/copy.txt \"/ext/d/with space/moved.txt\""), "");
        EXPECT_EQ(storage_cli("read \"/ext/d/with space/moved.txt\""), "Size: 3\r\nabc\r\n");
        EXPECT_EQ(storage_cli("remove /ext/d/abc.txt"), "");
        EXPECT_EQ(storage_cli("remove /ext/d/abc.txt"), "Storage error: file/dir not exist\r\n");
        EXPECT_TRUE(std::regex_match(storage_cli("timestamp /ext"), std::regex("Timestamp [0-9]+\r\n")));
        // A search instead of a full match: the first three lines are fixed in form, and more may
        // follow them.
        EXPECT_TRUE(std::regex_search(storage_cli("info /ext"), std::regex("^Label: .*\r\nType: (FAT32|EXFAT)\r\nTotal: [0-9]+KiB\r\n")));
    }));
}

TEST(StorageCli, WritesAndReadsBackAsAPersonTypes) {
    expect_run(run_with_storage([](Storage* storage) {
        // The typed text is echoed after the prompt, and Ctrl+C (\x03) ends the input. The line
        // end after "world" is written to the terminal only, not to the file.
        EXPECT_EQ(storage_cli("write /ext/notes.txt", "hello\r\nworld\x03"),
            "Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\nhello\r\nworld\r\n");
        // 5 bytes of "hello", 2 of the line end and 5 of "world" make 12, so neither the Ctrl+C
        // nor the closing line end was stored.
        EXPECT_EQ(storage_cli("read /ext/notes.txt"), "Size: 12\r\nhello\r\nworld\r\n");
        /* Appended; Ctrl+C at once writes nothing; a closed session drops what it had typed. */
        storage_cli("write /ext/notes.txt", "!\x03");
        storage_cli("write /ext/notes.txt", "\x03");
        // The session closes without a Ctrl+C, so "lost" must not reach the file.
        storage_cli("write /ext/notes.txt", "lost", true);
        EXPECT_EQ(read_text(storage, "/ext/notes.txt"), "hello\r\nworld!");
        // Ctrl+C at once still creates a file that did not exist, with a size of zero.
        storage_cli("write /ext/empty.txt", "\x03");
        FileInfo info;
        ASSERT_EQ(storage_common_stat(storage, "/ext/empty.txt", &info), FSE_OK);
        EXPECT_EQ(info.size, 0u);

        /* More than one buffer of 512 bytes. */
        std::string long_text;
        // 1300 characters fill two buffers of 512 and leave 276 for a third. As 512 is not a
        // multiple of 26, a lost or repeated buffer would break the run of the alphabet and be
        // noticed.
        for(int i = 0; i < 1300; i++) long_text.push_back((char)('a' + i % 26));
        storage_cli("write /ext/long.txt", long_text + "\x03");
        EXPECT_EQ(read_text(storage, "/ext/long.txt"), long_text);
    }));
}

TEST(StorageCli, TransfersInChunks) {
    expect_run(run_with_storage([](Storage* storage) {
        std::string data;
        // Steps of 7 run through all 256 byte values before they repeat. Among them is 0x03, at i
        // = 37 (259 - 256), so a chunk has to take as data the byte that ends the input of the
        // write command.
        for(int i = 0; i < 2500; i++) data.push_back((char)(i * 7));
        EXPECT_EQ(storage_cli("write_chunk /ext/blob.bin 2500", data), "Ready\r\n");
        EXPECT_EQ(read_text(storage, "/ext/blob.bin").size(), 2500u);
        // Each prompt waits for one character before its chunk is sent. 2500 bytes in chunks of
        // 1000 make 1000, 1000 and 500, hence three dots.
        EXPECT_EQ(storage_cli("read_chunks /ext/blob.bin 1000", "..."),
            "Size: 2500\r\n\r\nReady?\r\n" + data.substr(0, 1000) + "\r\nReady?\r\n" + data.substr(1000, 1000) +
                "\r\nReady?\r\n" + data.substr(2000) + "\r\n");
        // A chunk size of zero prints the size and ends without a prompt, so no input is needed.
        EXPECT_EQ(storage_cli("read_chunks /ext/blob.bin 0"), "Size: 2500\r\n\r\n");
        /* A chunk far larger than the heap still streams the file. */
        EXPECT_EQ(storage_cli("read_chunks /ext/blob.bin 4000000000", "."), "Size: 2500\r\n\r\nReady?\r\n" + data + "\r\n");
        /* A session that closes part way stops the transfer. */
        EXPECT_EQ(storage_cli("write_chunk /ext/part.bin 2000", data.substr(0, 1500), true), "Ready\r\n");
        // The 1500 bytes that arrived are kept, unlike the text of a write command whose session
        // closes.
        EXPECT_EQ(read_text(storage, "/ext/part.bin").size(), 1500u);
    }));
}

TEST(StorageCli, AReadThatFailsPartWayIsSaid) {
    expect_run(run_with_storage([](Storage* storage) {
        // 96 * 1024 is 98304, the size expected in the output. The chunk asked for is larger
        // still, so a single prompt covers the whole file.
        const std::string data(96 * 1024, 'r');
        ASSERT_TRUE(write_text(storage, "/ext/blob.bin", data));
        // Set only once the file is written, so that the failure belongs to the command under
        // test.
        host_emmc_set_fault(HostEmmcFaultTransferError, 0);
        const std::string out = storage_cli("read_chunks /ext/blob.bin 100000", ".");
        host_emmc_set_fault(HostEmmcFaultNone, 0);
        // The size and the prompt must still come out as usual: the error is met while the data is
        // being read, after the client has been told how much to expect.
        EXPECT_EQ(out.rfind("Size: 98304\r\n\r\nReady?\r\n", 0), 0u) << out.substr(0, 200);
        // Anchored at the end, because file data may come before it. The error has to stand on a
        // line of its own so that a client can tell it from the contents.
        EXPECT_TRUE(std::regex_search(out, std::regex("\r\nStorage error: [^\r\n]+\r\n\r\n$"))) << out.substr(out.size() - 200);
    }));
}

TEST(StorageCli, PromptsWaitForYesOrNo) {
    expect_run(run_with_storage([](Storage*) {
        // Neither "x" nor Ctrl+C counts as an answer; the prompt goes on waiting until the "n".
        EXPECT_EQ(storage_cli("format /ext", "x\x03n"),
            "Formatting \"/ext\", All data will be lost! Are you sure (y/n)?\r\nCancelled.\r\n");
        // A session that closes at the prompt leaves the volume unformatted, and "Cancelled." is
        // not printed.
        EXPECT_EQ(storage_cli("format /ext", "", true), "Formatting \"/ext\", All data will be lost! Are you sure (y/n)?\r\n");
        /* The backup volume is locked on a running device. */
        EXPECT_EQ(storage_cli("mkfs /", "Y"),
            "Creating filesystem on \"/\". All data will be lost and device will be rebooted! Are you sure (y/n)?\r\n"
            "Creating filesystem, please wait...\r\nStorage error: access denied\r\n");
    }));
}

TEST(StorageCli, ExtractsArchivesAndNamesEachEntry) {
    expect_run(run_with_storage([](Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/src"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/src/sub"), FSE_OK);
        ASSERT_TRUE(write_text(storage, "/ext/src/sub/a.txt", "payload"));
        TarArchive* archive = tar_archive_alloc(storage);
        ASSERT_TRUE(tar_archive_open(archive, "/ext/pack.tar", TarOpenModeWrite));
        // The empty name puts the entries at the top of the archive, so they unpack as sub and
        // sub/a.txt without the src folder.
        ASSERT_TRUE(tar_archive_add_dir(archive, "/ext/src", ""));
        ASSERT_TRUE(tar_archive_finalize(archive));
        ASSERT_TRUE(tar_archive_commit(archive));
        tar_archive_free(archive);

        ASSERT_EQ(storage_common_mkdir(storage, "/ext/out"), FSE_OK);
        const std::string out = storage_cli("extract /ext/pack.tar /ext/out");
        // The folder may be named with or without its final slash, and the time differs from run
        // to run.
        EXPECT_TRUE(std::regex_match(out, std::regex("Unpacking to /ext/out\r\n\tD sub/?\r\n\tF sub/a.txt\r\n"
                                                     "Decompression success in [0-9]+ ticks \r\n")))
            << out;
        EXPECT_EQ(read_text(storage, "/ext/out/sub/a.txt"), "payload");
        EXPECT_EQ(storage_cli("extract /ext/none.tar /ext/out"), "Failed to open archive\r\n");
        // Without a target folder the command answers with the same usage text as a bare
        // "storage".
        EXPECT_EQ(storage_cli("extract /ext/pack.tar"), storage_cli(""));
    }));
}

/* A rename says what failed: a source that is not there is a bad name, a card that fails is a
 * card error; and a write or copy that the card refuses says so and leaves the old file. */
TEST(StorageCli, ErrorsSayWhatFailed) {
    expect_run(run_with_storage([](Storage* storage) {
        ASSERT_EQ(storage_cli("mkdir /ext/d"), "");
        ASSERT_EQ(storage_cli("mkdir /ext/d/e"), "");
        ASSERT_TRUE(write_text(storage, "/ext/d/e/a.txt", "old"));
        // Nothing is wrong with the card here, so a missing source has to be told apart from the
        // card errors below.
        EXPECT_EQ(storage_cli("rename /ext/d/none.txt /ext/d/b.txt"), "Storage error: invalid name/path\r\n");
        /* Another folder in the file system's caches, so that the rename reads the card. */
        ASSERT_TRUE(write_text(storage, "/ext/other.txt", "x"));
        // typed is what the session sends to the command. Only write_chunk reads it: three bytes,
        // as many as the old file holds, so the contents and not the size show whether the file
        // was replaced.
        struct Case {
            const char* line;
            const char* typed;
        };
        const Case cases[] = {
            {"rename /ext/d/e/a.txt /ext/d/e/b.txt", ""},
            {"copy /ext/d/e/a.txt /ext/d/e/b.txt", ""},
            {"write_chunk /ext/d/e/a.txt 3", "new"},
        };
        for(const Case& c : cases) {
            // The fault covers the command alone. It is cleared before the checks, which have to
            // read the card to see what the command left there.
            host_emmc_set_fault(HostEmmcFaultTransferError, 0);
            const std::string out = storage_cli(c.line, c.typed);
            host_emmc_set_fault(HostEmmcFaultNone, 0);
            // The wording depends on where the command meets the fault. write_chunk may print
            // "Ready" first, since it can ask for its data before the card refuses it.
            EXPECT_TRUE(out == "Storage error: internal error\r\n" || out == "Storage error: filesystem not ready\r\n" ||
                        out == "Ready\r\nStorage error: internal error\r\n")
                << c.line << ": " << out;
            EXPECT_EQ(read_text(storage, "/ext/d/e/a.txt"), "old") << c.line;
            // A failed rename or copy must not leave its target behind either, not even an empty
            // or partial one.
            EXPECT_FALSE(storage_common_exists(storage, "/ext/d/e/b.txt")) << c.line;
        }
    }));
}
