/* Downloads from real peers on 127.0.0.1 into files on a formatted eMMC image. Real time: the
 * peers are the computer's own TCP stack and programs. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fetch.h>
#include <network.h>
#include <toolbox.h>
#include <toolbox_storage_fixture.h>

#include "fetch_peers.h"

using namespace fetch_test;

namespace {

// The peers run on the computer's own clock, so virtual time is off, and the timeout of 60000 ms
// bounds a test that hangs. The tests search the run's log for loader messages, hence the debug
// level.
TizoTestOptions real_time() {
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 60000;
    options.log_level = TizoLogLevelDebug;
    return options;
}

/* What the start-up hooks do on the device before anyone downloads. */
void start_network() {
    network_on_system_start();
    // The mark comes after the network start, so whatever the start-up hook allocates lies before
    // it.
    tizo_test_heap_mark();
}

// What the loader's callbacks collect from one or more runs. The loader keeps the address of this
// object as callback context, so it must stay in place until the loader is freed. Once end_loader
// has run, finished names a freed semaphore and only the other fields may be read.
struct Download {
    FetchLoaderDoneStatus done = FetchLoaderDoneStatusSuccess;
    std::vector<FetchLoaderStatus> statuses;
    std::vector<std::string> states;
    TizoSemaphore* finished = nullptr;
};

FetchLoader* new_loader(Download* download) {
    // Starts without a token, so an acquire blocks until the done callback releases it.
    download->finished = tizo_semaphore_alloc(1, 0);
    FetchLoader* loader = fetch_loader_alloc();
    // The vector stores a copy of each status, which therefore outlives the callback's pointer.
    fetch_loader_set_status_callback(
        loader,
        [](const FetchLoaderStatus* status, void* context) { static_cast<Download*>(context)->statuses.push_back(*status); },
        download);
    fetch_loader_set_state_callback(
        loader,
        [](const TizoString* text, void* context) {
            static_cast<Download*>(context)->states.push_back(tizo_string_get_cstr(text));
        },
        download);
    fetch_loader_set_done_callback(
        loader,
        [](FetchLoaderDoneStatus status, void* context) {
            Download* d = static_cast<Download*>(context);
            // The result is stored before the release, because the waiting thread reads done as
            // soon as it wakes.
            d->done = status;
            tizo_semaphore_release(d->finished);
        },
        download);
    return loader;
}

// The loader goes first: its done callback uses the semaphore, which must outlive it.
void end_loader(FetchLoader* loader, Download* download) {
    fetch_loader_free(loader);
    tizo_semaphore_free(download->finished);
}

/* Runs one download to its end. */
Download load(const std::string& url, const char* path) {
    Download download;
    FetchLoader* loader = new_loader(&download);
    // A gtest ASSERT needs a function that returns void, so this one can only use EXPECT.
    EXPECT_TRUE(fetch_loader_run(loader, url.c_str(), path));
    tizo_semaphore_acquire(download.finished, TizoWaitForever);
    end_loader(loader, &download);
    return download;
}

// Puts the state texts into one string, so that a search for an error does not depend on which
// callback brought it.
std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for(const std::string& text : texts) all += text;
    return all;
}

// Test data in which a lost, repeated or moved block shows. i * 7 alone would repeat every 256
// bytes; i / 251 shifts later stretches, so byte 0 is 0, byte 256 is 1 (1792 + 1 modulo 256) and
// byte 512 is 2.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for(size_t i = 0; i < size; i++) data[i] = (char)(i * 7 + i / 251);
    return data;
}

std::string folder(const std::string& name) {
    const std::string path = toolbox_test::temp_dir() + "/" + name;
    // The result is not examined, so a folder that exists already is simply used again.
    mkdir(path.c_str(), 0755);
    return path;
}

void write_file(const std::string& path, const std::string& data) {
    // Binary mode keeps the bytes as they are, and the temporary stream closes at the end of the
    // statement, so the file is complete before a server reads it.
    std::ofstream(path, std::ios::binary) << data;
}

} // namespace

TEST(Fetch, ALoaderSavesAWholeFileFromAnHttpServer) {
    const std::string root = folder("www");
    // 716803 bytes: the odd 3 make the last piece a short one for any even buffer size.
    const std::string body = pattern(700 * 1024 + 3);
    write_file(root + "/bundle.bin", body);
    HttpServer server(root);
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            start_network();
            // The test makes no /ext/downloads/new itself; the download has to create the missing
            // folders.
            Download d = load(server.url("/bundle.bin"), "/ext/downloads/new/bundle.bin");
            EXPECT_EQ(d.done, FetchLoaderDoneStatusSuccess) << joined(d.states);
            EXPECT_TRUE(toolbox_test::get_text(storage, "/ext/downloads/new/bundle.bin") == body);
            // Stops the body here when no status came, since back() on an empty vector is
            // undefined.
            ASSERT_FALSE(d.statuses.empty());
            for(const FetchLoaderStatus& s : d.statuses) {
                EXPECT_EQ(s.total_download_size, body.size());
                // Reports on the way may lag behind the total but must not pass it; the last one
                // has to reach it exactly.
                EXPECT_LE(s.received_download_size, body.size());
            }
            EXPECT_EQ(d.statuses.back().received_download_size, body.size());
            EXPECT_GT(d.statuses.back().speed_bytes_per_sec, 0u);
            EXPECT_EQ(d.states.front(), "Connecting to server...");

            /* The same loader again: its figures start from zero, and the file is replaced. */
            Download again;
            FetchLoader* loader = new_loader(&again);
            // The second run starts straight after the first one's done callback, so a loader that
            // has reported done must accept new work. The statuses of both rounds pile up in one
            // vector, and back() is the latest: a count carried over would show 1433606 instead of
            // 716803.
            for(int round = 0; round < 2; round++) {
                ASSERT_TRUE(fetch_loader_run(loader, server.url("/bundle.bin").c_str(), "/ext/downloads/new/bundle.bin"));
                tizo_semaphore_acquire(again.finished, TizoWaitForever);
                EXPECT_EQ(again.done, FetchLoaderDoneStatusSuccess);
                EXPECT_EQ(again.statuses.back().received_download_size, body.size());
            }
            end_loader(loader, &again);
            // Appending instead of replacing would make the file larger than the body.
            EXPECT_EQ(toolbox_test::get_file(storage, "/ext/downloads/new/bundle.bin").size(), body.size());
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_NE(r.log.find("File download complete to /ext/downloads/new/bundle.bin"), std::string::npos);
}

TEST(Fetch, TheRequestNamesThePathQueryAndTheHostWithItsPort) {
    RawServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            start_network();
            // The query belongs in the request, while the fragment "#top" is for the client alone
            // and must not be sent.
            Download d = load(server.url("/update/dir.json?channel=dev#top"), "/ext/dir.json");
            EXPECT_EQ(d.done, FetchLoaderDoneStatusSuccess);
            EXPECT_EQ(toolbox_test::get_text(storage, "/ext/dir.json"), "ok");
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    // Guards the index below: without exactly one request there may be no element 0.
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole request is compared byte for byte, so an added header or a different order fails
    // here. The port stands in Host because it is not the default one of HTTP.
    EXPECT_EQ(server.requests()[0],
        "GET /update/dir.json?channel=dev HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
            "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/138.0.0.0 Safari/537.36\r\nAccept: */*\r\n\r\n");
}

/* Servers that answer otherwise than with the whole announced body. */
struct Misbehaving {
    const char* name;
    // An empty list is a peer that sends nothing, as in "closes without answering".
    std::vector<Step> reply;
    FetchLoaderDoneStatus done;
    const char* error; /* in the state texts; "" for none */
    // An empty string is not the same as none: the empty body must leave a file of 0 bytes.
    std::optional<std::string> saved; /* the file afterwards; none: no file */
    // 0 also stands for a length that was not announced, and switches off the upper bound on the
    // received size.
    size_t total; /* the total every status reports */
};

TEST(Fetch, EachServerAnswerEndsAsItShould) {
    const std::string unannounced = pattern(300000);
    // The announced length decides where a body ends: with 5 announced, "hello, and more" is saved
    // as "hello"; with 10 announced, "hello" and a close is a failure at 5 of 10. Without a length
    // an orderly close is the end, but a reset is an error, because nothing tells whether the body
    // was whole.
    const std::vector<Misbehaving> cases = {
        {"no length: the body runs to the close and the total stays 0",
            {{"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"}, {unannounced}},
            FetchLoaderDoneStatusSuccess, "", unannounced, 0},
        {"closes before the announced length",
            {{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello"}},
            FetchLoaderDoneStatusFailure, "Error: Connection closed after 5 of 10 bytes\r\n", std::nullopt, 10},
        {"sends more than announced: the rest is no part of the body",
            {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more", 3000}},
            FetchLoaderDoneStatusSuccess, "", "hello", 5},
        {"announces an empty body", {{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 3000}},
            FetchLoaderDoneStatusSuccess, "", "", 0},
        {"not found", {{"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}},
            FetchLoaderDoneStatusFailure, "Error: HTTP status 404\r\n", std::nullopt, 0},
        {"moved", {{"HTTP/1.0 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"}},
            FetchLoaderDoneStatusFailure, "Error: HTTP status 301\r\n", std::nullopt, 0},
        {"server error", {{"HTTP/1.0 500 Internal Server Error\r\n\r\n"}},
            FetchLoaderDoneStatusFailure, "Error: HTTP status 500\r\n", std::nullopt, 0},
        {"chunked", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}},
            FetchLoaderDoneStatusFailure, "Error: Chunked transfer is not supported\r\n", std::nullopt, 0},
        {"no HTTP at all", {{"SSH-2.0-OpenSSH\r\n\r\n"}}, FetchLoaderDoneStatusFailure,
            "Error: Malformed HTTP response\r\n", std::nullopt, 0},
        {"closes without answering", {}, FetchLoaderDoneStatusFailure,
            "Error: Connection closed before a response\r\n", std::nullopt, 0},
        {"reset mid-body without a length: the part that came is no file",
            {{"HTTP/1.0 200 OK\r\n\r\n" + unannounced.substr(0, 5000), 300, true}}, FetchLoaderDoneStatusFailure,
            "Error: recv: Connection reset by peer\r\n", std::nullopt, 0},
        {"reset mid-body with a length",
            {{"HTTP/1.0 200 OK\r\nContent-Length: 9000\r\n\r\n" + unannounced.substr(0, 5000), 300, true}},
            FetchLoaderDoneStatusFailure, "Error: recv: Connection reset by peer\r\n", std::nullopt, 9000},
        {"stalls after part of the body",
            {{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nfirst part", 8000}},
            FetchLoaderDoneStatusFailure, "Error: Inactivity timeout\r\n", std::nullopt, 100},
    };
    for(const Misbehaving& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server and its own storage run, so a case does not lean on the one
        // before it.
        RawServer server(c.reply);
        TizoTestResult r = toolbox_test::run_with_storage(
            [&](Storage* storage) {
                start_network();
                Download d = load(server.url("/file"), "/ext/file.bin");
                EXPECT_EQ(d.done, c.done);
                const std::string states = joined(d.states);
                // Tests the first character: it is the terminator, and so false, for the cases
                // that expect no error.
                if(*c.error) {
                    EXPECT_NE(states.find(c.error), std::string::npos) << states;
                } else {
                    // An exact match: a successful download reports no further state text.
                    EXPECT_EQ(states, "Connecting to server...");
                }
                if(c.saved) {
                    EXPECT_TRUE(storage_file_exists(storage, "/ext/file.bin"));
                    const std::string saved = toolbox_test::get_text(storage, "/ext/file.bin");
                    // Size and content are checked apart, and the content through a plain
                    // comparison, so that a mismatch prints two numbers and not 300000 bytes of
                    // binary data.
                    EXPECT_EQ(saved.size(), c.saved->size());
                    EXPECT_TRUE(saved == *c.saved);
                } else {
                    // A failed download must not leave the part it received, not even the 5000
                    // bytes that came before a reset.
                    EXPECT_FALSE(storage_file_exists(storage, "/ext/file.bin"));
                }
                for(const FetchLoaderStatus& s : d.statuses) {
                    EXPECT_EQ(s.total_download_size, c.total);
                    if(c.total) {
                        EXPECT_LE(s.received_download_size, c.total);
                    }
                }
            },
            real_time());
        EXPECT_TRUE(r.finished) << r.crash_message << r.log;
        /* The log says "Error:" once, as the text handed on does. */
        EXPECT_EQ(r.log.find("Error: Error:"), std::string::npos) << r.log;
        if(*c.error) {
            // Drops the closing CR LF, which the log line need not contain: the 24 characters of
            // "Error: HTTP status 404\r\n" become 22.
            const std::string line = std::string(c.error).substr(0, strlen(c.error) - 2);
            EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
        }
    }
}

TEST(Fetch, ConnectionFailuresAndBadUrlsFail) {
    // Nothing listens on this port, so the connection itself is refused and no request is sent.
    const uint16_t port = closed_port();
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            start_network();
            // The URL becomes part of the request text: a space would split the request line, and
            // a CR LF would begin a header line of its own. Such URLs, and one without a host,
            // must fail with a message of their own instead of a connection error.
            const std::vector<std::pair<std::string, std::string>> cases = {
                {"http://127.0.0.1:" + std::to_string(port) + "/x", "Error: connect: Connection refused\r\n"},
                {"http://127.0.0.1/a b", "Error: Invalid URL\r\n"},
                {"http://127.0.0.1/a\r\nX-Injected: 1", "Error: Invalid URL\r\n"},
                {"http:///nohost", "Error: Invalid URL\r\n"},
            };
            for(const auto& [url, error] : cases) {
                SCOPED_TRACE(url);
                Download d = load(url, "/ext/x.bin");
                EXPECT_EQ(d.done, FetchLoaderDoneStatusFailure);
                EXPECT_NE(joined(d.states).find(error), std::string::npos) << joined(d.states);
                // The cases share one target path, which works because each has to leave it
                // without a file.
                EXPECT_FALSE(storage_file_exists(storage, "/ext/x.bin"));
            }
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(Fetch, HttpsServersAreCheckedAgainstTheCaBundle) {
    const std::string root = folder("tls");
    const std::string body = pattern(100 * 1024);
    write_file(root + "/secure.bin", body);
    const Certificate server_cert = make_certificate(root, "server");
    const Certificate stranger = make_certificate(root, "stranger");
    HttpServer server(root, server_cert.cert, server_cert.key);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/secure.bin";
    std::ifstream trusted(server_cert.cert), untrusted(stranger.cert);
    // The extra parentheses around the first argument keep the compiler from reading this line as
    // a function declaration.
    const std::string trusted_pem((std::istreambuf_iterator<char>(trusted)), std::istreambuf_iterator<char>());
    const std::string untrusted_pem((std::istreambuf_iterator<char>(untrusted)), std::istreambuf_iterator<char>());
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            start_network();
            path_recursive_create_dir(storage, "/ext/apps_assets/ca");
            // Replaces the bundle on the card. The ASSERT leaves only this lambda, so after a
            // failed write the test body still goes on.
            auto bundle = [&](const std::string& pem) {
                ASSERT_TRUE(toolbox_test::put_file(storage, FETCH_CA_BUNDLE_PATH, toolbox_test::Bytes(pem.begin(), pem.end())));
            };
            // The bundle can be read but holds only a certificate the server does not use, so the
            // refusal comes from the check and not from a missing file.
            bundle(untrusted_pem);
            Download refused = load(url, "/ext/secure.bin");
            EXPECT_EQ(refused.done, FetchLoaderDoneStatusFailure);
            EXPECT_NE(joined(refused.states).find("Error: TLS: peer certificate refused"), std::string::npos)
                << joined(refused.states);
            EXPECT_FALSE(storage_file_exists(storage, "/ext/secure.bin"));

            // The matching certificate stands second, so the reader has to take more than the
            // first PEM block. The new content must also count within the same run: a bundle
            // remembered from the first download would refuse again.
            bundle(untrusted_pem + trusted_pem);
            Download taken = load(url, "/ext/secure.bin");
            EXPECT_EQ(taken.done, FetchLoaderDoneStatusSuccess) << joined(taken.states);
            EXPECT_TRUE(toolbox_test::get_text(storage, "/ext/secure.bin") == body);
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(Fetch, HttpsWithoutTheCaBundleFails) {
    // The port is open, so the failure cannot be a refused connection.
    RawServer server({});
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            start_network();
            // The result is ignored: the file may not be there at all, which is the state wanted.
            storage_common_remove(storage, "/ext/apps_assets/ca/cacert.pem");
            Download d = load("https://127.0.0.1:" + std::to_string(server.port()) + "/x", "/ext/x.bin");
            EXPECT_EQ(d.done, FetchLoaderDoneStatusFailure);
            EXPECT_EQ(joined(d.states), "Connecting to server...Error: Failed to read CA certificate bundle\r\n");
            EXPECT_FALSE(storage_file_exists(storage, "/ext/x.bin"));
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(Fetch, TheFileSinkWritesOnlyOnTheExternalVolume) {
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            // "/extra" shares its first letters with "/ext" but is another folder, "x.bin" is
            // relative, and the last path begins inside /ext and leaves it through "..". A plain
            // comparison of the prefix would let the first and last of these pass.
            for(const char* refused : {"/bkp/secret.bin", "/bkp/a/b.bin", "/data/x.bin", "/extra/x.bin", "x.bin",
                    "/ext/../bkp/x.bin"}) {
                SCOPED_TRACE(refused);
                EXPECT_EQ(fetch_file_save_alloc(refused), nullptr);
            }
            // A refused path must be turned down before any parent folder is made.
            EXPECT_FALSE(storage_common_exists(storage, "/extra"));

            ASSERT_EQ(storage_common_mkdir(storage, "/ext/a"), FSE_OK);
            // Five old bytes against three new ones: overwriting in place without cutting the file
            // would leave "new!!".
            ASSERT_TRUE(toolbox_test::put_file(storage, "/ext/a/old.bin", {'o', 'l', 'd', '!', '!'}));
            FetchFileSave* sink = fetch_file_save_alloc("/ext/a/old.bin");
            ASSERT_NE(sink, nullptr);
            EXPECT_TRUE(fetch_file_save_write(sink, reinterpret_cast<const uint8_t*>("new"), 3));
            // Written data stays out of the target until the commit, so a reader still sees the
            // whole old file.
            EXPECT_EQ(toolbox_test::get_text(storage, "/ext/a/old.bin"), "old!!");
            EXPECT_TRUE(fetch_file_save_commit(sink));
            fetch_file_save_free(sink);
            EXPECT_EQ(toolbox_test::get_text(storage, "/ext/a/old.bin"), "new");
            /* Not committed: the old file stays. */
            sink = fetch_file_save_alloc("/ext/a/old.bin");
            ASSERT_NE(sink, nullptr);
            EXPECT_TRUE(fetch_file_save_write(sink, reinterpret_cast<const uint8_t*>("lost"), 4));
            fetch_file_save_free(sink);
            EXPECT_EQ(toolbox_test::get_text(storage, "/ext/a/old.bin"), "new");

            sink = fetch_file_save_alloc("/ext/b/c/d/deep.bin");
            ASSERT_NE(sink, nullptr);
            // Missing parents are made when the sink is allocated, before the first write.
            EXPECT_TRUE(storage_dir_exists(storage, "/ext/b/c/d"));
            fetch_file_save_remove(sink);
            // After a remove the sink takes no more data, but it still has to be freed.
            EXPECT_FALSE(fetch_file_save_write(sink, reinterpret_cast<const uint8_t*>("x"), 1));
            fetch_file_save_free(sink);
            EXPECT_FALSE(storage_file_exists(storage, "/ext/b/c/d/deep.bin"));
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_NE(r.log.find("File path must be within /ext: /bkp"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("File path must be within /ext: /data"), std::string::npos);
    EXPECT_NE(r.log.find("File is not open for writing"), std::string::npos);
    EXPECT_NE(r.log.find("Removed file: /ext/b/c/d/deep.bin."), std::string::npos);
}

TEST(Fetch, AStopEndsARunningDownloadWithAbortAndASecondRunIsRefused) {
    // Only 9 of the 100000 announced bytes are sent, which leaves the download unfinished when the
    // stop comes.
    RawServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nbeginning", 20000}});
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            start_network();
            Download d;
            FetchLoader* loader = new_loader(&d);
            ASSERT_TRUE(fetch_loader_run(loader, server.url("/slow").c_str(), "/ext/slow.bin"));
            // Refused while the first run is active, and the first one must go on undisturbed.
            EXPECT_FALSE(fetch_loader_run(loader, server.url("/slow").c_str(), "/ext/other.bin"));
            while(server.requests().empty()) tizo_delay_ms(10);
            // The request has reached the server by now, so the stop meets a running transfer and
            // not one that is still connecting.
            fetch_loader_forced_done(loader);
            // A stopped download also ends through the done callback, so the loader is freed only
            // after this wait.
            tizo_semaphore_acquire(d.finished, TizoWaitForever);
            EXPECT_EQ(d.done, FetchLoaderDoneStatusAbort);
            EXPECT_FALSE(storage_file_exists(storage, "/ext/slow.bin"));
            EXPECT_FALSE(storage_file_exists(storage, "/ext/other.bin"));
            end_loader(loader, &d);
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    EXPECT_NE(r.log.find("Fetch loader is already running"), std::string::npos);
    EXPECT_NE(r.log.find("Waiting for fetch client to stop..."), std::string::npos);
}
