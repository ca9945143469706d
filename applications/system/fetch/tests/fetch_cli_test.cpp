/* The fetch command against real peers on 127.0.0.1, with the session as a pipe: what the
 * terminal receives, and the file left on the volume. Real time. */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <cli_testing.h>
#include <fetch_cli.h>
#include <fetch_peers.h>
#include <network.h>
#include <toolbox_storage_fixture.h>

using namespace fetch_test;

namespace {

/* Runs "fetch <args>" on a command thread whose session has already received input. */
std::string fetch_cli(const std::string& args, const std::string& input = "") {
    return cli_test::run_command(fetch_command, args, input);
}

// The peers use real sockets, so the waits of the command have to pass in real time too.
TizoTestOptions real_time() {
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 60000;
    return options;
}

// The network is started before the heap mark, so what its start allocates comes before the mark.
// A crash or a timeout inside the body shows up as a run that did not finish.
void with_storage(const std::function<void(Storage*)>& body) {
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            network_on_system_start();
            tizo_test_heap_mark();
            body(storage);
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

// The announced length is separate from the body so that a test can promise more or less than it
// sends.
std::string reply(size_t length, const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

/* Every percentage the progress bar showed. */
std::vector<int> percentages(const std::string& out) {
    std::vector<int> found;
    // The spaces are optional because the command pads the figure to three places: "[  5%]" but
    // "[100%]".
    const std::regex figure("Downloaded: \\[ *([0-9]+)%\\]");
    // The iterator keeps a pointer to the expression, so `figure` has to be a named object that
    // lives as long as the loop.
    for(auto it = std::sregex_iterator(out.begin(), out.end(), figure); it != std::sregex_iterator(); ++it) {
        found.push_back(std::stoi((*it)[1]));
    }
    return found;
}

const char* kSaved = "\033[32mFile successfully saved to /ext/got.bin\r\n\033[0m";
const char* kNotSaved = "\033[31mError: Failed to save file to /ext/got.bin\r\n\033[0m";

} // namespace

TEST(FetchCli, WithoutAUrlItPrintsTheUsage) {
    with_storage([](Storage*) {
        // Compared as a whole: nothing else may be printed, not even the spinner, since the
        // command returns before it makes a client.
        EXPECT_EQ(fetch_cli(""),
            "Usage:\r\nfetch <url> [path]\t - download url (an http or https address with an optional port) and print "
            "it, or save it to path, a file under /ext\r\n");
    });
}

TEST(FetchCli, TheConsoleShowsTheHeadAndBodyWithControlBytesAsCodes) {
    // The length is given explicitly and has to match the 28 in the expected head: 12 bytes for
    // the first line, 14 up to and including \x7f, and 2 for the line end.
    const std::string body = std::string("plain text\r\n\x01\x1b[2J\x08\x0f\x10\x1f end\x7f\r\n", 28);
    RawServer server({{reply(body.size(), body)}});
    with_storage([&](Storage*) {
        /* No scheme: plain HTTP. */
        const std::string out = fetch_cli("127.0.0.1:" + std::to_string(server.port()) + "/page");
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 28\r\n\r\n";
        // Each code has a space on both sides, so neighbouring codes are two spaces apart. The
        // last \r is the one run_download prints when its loop has ended.
        EXPECT_NE(out.find(head + "plain text\r\n [01]  [1b] [2J [08]  [0f]  [10]  [1f]  end\x7f\r\n\r"),
            std::string::npos)
            << out;
        // The sequence that clears the screen must not get through whole; its printable rest "[2J"
        // may.
        EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
    });
}

TEST(FetchCli, ProgressShowsBytesForSmallFilesAndKilobytesForLargerOnes) {
    // One size on each side of the 2048 byte limit: 1500 is shown in bytes, 10240 as 10kB.
    const std::string small(1500, 's');
    const std::string large(10 * 1024, 'L');
    RawServer small_server({{reply(small.size(), small)}});
    RawServer large_server({{reply(large.size(), large)}});
    with_storage([&](Storage* storage) {
        std::string out = fetch_cli(small_server.url("/small") + " /ext/got.bin");
        // The whole bar is checked: 1500 * 20 / 1500 gives 20 signs, and the eight spaces at the
        // end are those that cover an older line.
        EXPECT_TRUE(std::regex_search(out, std::regex("\\[100%\\]\033\\[0m \\[={20}\\] +[0-9]+\\.[0-9]{2} kB/s, "
                                                      "1500B/1500B {8}")))
            << out;
        EXPECT_NE(out.find(kSaved), std::string::npos) << out;
        EXPECT_EQ(toolbox_test::get_text(storage, "/ext/got.bin"), small);

        // The same path again: the second download has to replace the file that the first one
        // left.
        out = fetch_cli(large_server.url("/large") + " /ext/got.bin");
        EXPECT_TRUE(std::regex_search(out, std::regex("\\[100%\\]\033\\[0m \\[={20}\\] +[0-9]+\\.[0-9]{2} kB/s, 10kB/10kB")))
            << out;
        EXPECT_EQ(toolbox_test::get_text(storage, "/ext/got.bin"), large);
    });
}

TEST(FetchCli, AnUnannouncedSizeShowsOnlySpeedAndKilobytes) {
    const std::string body(5000, 'u');
    RawServer server({{"HTTP/1.0 200 OK\r\n\r\n" + body}});
    with_storage([&](Storage* storage) {
        const std::string out = fetch_cli(server.url("/u") + " /ext/got.bin");
        // 5000 / 1024 is rounded down to 4. This form has no space before kB/s, unlike the one
        // with a bar.
        EXPECT_TRUE(std::regex_search(out, std::regex("Downloaded: \033\\[0m +[0-9]+\\.[0-9]{2}kB/s, Total: 4kB {8}"))) << out;
        EXPECT_TRUE(percentages(out).empty());
        EXPECT_NE(out.find(kSaved), std::string::npos);
        EXPECT_EQ(toolbox_test::get_text(storage, "/ext/got.bin").size(), body.size());
    });
}

TEST(FetchCli, MoreThanAnnouncedStaysWithinAHundredPercent) {
    // Announces 1000 bytes and sends 6000, so an uncapped figure would reach 600%.
    RawServer server({{reply(1000, std::string(6000, 'm')), 2000}});
    with_storage([&](Storage* storage) {
        const std::string out = fetch_cli(server.url("/m") + " /ext/got.bin");
        const std::vector<int> shown = percentages(out);
        ASSERT_FALSE(shown.empty()) << out;
        for(int percent : shown) EXPECT_LE(percent, 100);
        // The last figure has to arrive as well: a full queue delays it but does not drop it.
        EXPECT_EQ(shown.back(), 100);
        EXPECT_NE(out.find("1000B/1000B"), std::string::npos) << out;
        // print_progress limits only what is shown, so the stored bytes are checked on their own.
        EXPECT_EQ(toolbox_test::get_text(storage, "/ext/got.bin"), std::string(1000, 'm'));
    });
}

/* A failed download is no save: the file that was there keeps what it had, a new name is not
 * made, and nothing is left beside either. A connection cut by a reset is a failure whether the
 * server gave the body's length or not. */
TEST(FetchCli, AFailedDownloadLeavesTheOldFileAsItWas) {
    // `error` is the cause as the client reports it, without the colours and the prefix that
    // report_error adds.
    struct Case {
        const char* what;
        std::vector<Step> reply;
        const char* error;
    };
    const std::string part(4000, 'p');
    const std::vector<Case> cases = {
        {"not found", {{"HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"}}, "HTTP status 404"},
        {"closed before its length", {{reply(100, "only this")}}, "Connection closed after 9 of 100 bytes"},
        {"reset without a length", {{"HTTP/1.0 200 OK\r\n\r\n" + part, 300, true}}, "recv: Connection reset by peer"},
        {"reset before its length", {{reply(9000, part), 300, true}}, "recv: Connection reset by peer"},
    };
    with_storage([&](Storage* storage) {
        // The file that must survive. Each case is run once against a new name and once against
        // this one.
        ASSERT_TRUE(toolbox_test::put_file(storage, "/ext/mine.bin", {'m', 'i', 'n', 'e'}));
        for(const Case& c : cases) {
            RawServer server(c.reply);
            for(const char* path : {"/ext/got.bin", "/ext/mine.bin"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + path);
                std::string out = fetch_cli(server.url("/file") + " " + path);
                // Two error lines are expected: first the cause from the client, then the outcome
                // from fetch_command. Their colour reset stands in different places, after "Error:
                // " in the first and at the line's end in the second.
                EXPECT_NE(out.find(std::string("\033[31mError: \033[0m") + c.error + "\r\n"), std::string::npos) << out;
                EXPECT_NE(out.find(std::string("\033[31mError: Failed to save file to ") + path), std::string::npos) << out;
                EXPECT_EQ(out.find("successfully saved"), std::string::npos) << out;
            }
        }
        // Checked after all the cases, so a file left by any one of them is found here.
        EXPECT_FALSE(storage_file_exists(storage, "/ext/got.bin"));
        EXPECT_EQ(toolbox_test::get_text(storage, "/ext/mine.bin"), "mine");
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));
        char name[256];
        while(storage_dir_read(dir, nullptr, name, sizeof(name))) {
            // The volume is searched for partial files, which would be left over if a failed save
            // were not removed.
            EXPECT_EQ(std::string(name).find(".part~"), std::string::npos) << name;
        }
        storage_file_free(dir);

        /* On the console the head is shown before the error. */
        RawServer not_found(cases[0].reply);
        std::string out = fetch_cli(not_found.url("/missing"));
        // The error follows the empty line of the head directly, so the three bytes of the 404
        // body must not be shown. The order holds because print_output empties the response buffer
        // before the errors.
        EXPECT_NE(out.find("HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\n\033[31mError: \033[0mHTTP status 404\r\n"),
            std::string::npos)
            << out;
    });
}

TEST(FetchCli, OnlyTheExternalVolumeIsWritten) {
    RawServer server({{reply(2, "ok")}});
    with_storage([&](Storage* storage) {
        // "/extX" begins with the same letters as the volume, so comparing only the start of the
        // path would let it through.
        for(const char* path : {"/bkp/got.bin", "/data/got.bin", "/extX/got.bin"}) {
            const std::string out = fetch_cli(server.url("/x") + " " + path);
            // The whole output is this one line: without an open file the command gets neither to
            // the spinner nor to the message about a failed save.
            EXPECT_EQ(out, std::string("\033[31mError: Failed to open file ") + path + "\r\n\033[0m");
            EXPECT_FALSE(storage_common_exists(storage, path));
        }
        // The file is opened before the client is made, so a refused path costs no request.
        EXPECT_TRUE(server.requests().empty());
    });
}

TEST(FetchCli, CtrlCStopsADownloadAndItsFileIsRemoved) {
    // Seven bytes of the announced 100000 are sent, so the download cannot complete before the
    // stop.
    RawServer server({{reply(100000, "a start"), 20000}});
    with_storage([&](Storage* storage) {
        // \x03 is what a terminal sends for Ctrl+C. It is in the pipe before the command starts,
        // so the first pass of the loop can find it.
        const std::string out = fetch_cli(server.url("/slow") + " /ext/got.bin", "\x03");
        // A stop alone is enough to prevent the commit, even when no error was reported.
        EXPECT_NE(out.find(kNotSaved), std::string::npos) << out;
        EXPECT_FALSE(storage_file_exists(storage, "/ext/got.bin"));
    });
}
