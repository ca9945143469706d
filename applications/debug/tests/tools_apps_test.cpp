// The HTTPS test against HTTPS servers of its own on 127.0.0.1 (real time), and the storage
// benchmark on a formatted eMMC image: what they log and what they leave on the volume.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <network.h>
#include <storage.h>
#include <toolbox.h>
#include <toolbox_storage_fixture.h>

#include "fetch_peers.h"

// Both entry points run on threads the tests start themselves, with the URL or null as context.
// The tests judge them from outside, by the log text, the thread state and the files left on the
// volume.
extern "C" int32_t https_test_app(void* context);
extern "C" int32_t storage_benchmark(void* context);

using namespace fetch_test;

namespace {

constexpr const char* kBundle = "/ext/apps_assets/ca/cacert.pem";

// The waits of the longest test using these options add up to 40 s, which stays below this limit
// of 60 s.
TizoTestOptions real_time() {
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 60000;
    return options;
}

// Searches everything logged since the run began, so a line from an earlier application run in the
// same test still matches. A check that a text is absent must come before a later run that logs
// it.
bool logged(const std::string& text) {
    return tizo_test_log_so_far().find(text) != std::string::npos;
}

// The argument is passed on as a bare pointer, so its string must outlive the thread. The tests
// keep their URLs outside the lambda for this. The thread is freed by ended(), once it has
// stopped.
TizoThread* start(TizoThreadCallback entry, const char* argument, uint32_t stack = 8192) {
    TizoThread* thread = tizo_thread_alloc_ex("Test", stack, entry, (void*)argument);
    tizo_thread_start(thread);
    return thread;
}

/* Waits up to ms for the application to return. */
bool ended(TizoThread* thread, uint32_t ms) {
    for(uint32_t waited = 0; waited < ms && tizo_thread_get_state(thread) != TizoThreadStateStopped; waited += 10) {
        tizo_delay_ms(10);
    }
    // The loop also ends when time runs out, so the state is read again. A thread still running is
    // neither joined, which would block, nor freed. After true the pointer is dead.
    if(tizo_thread_get_state(thread) != TizoThreadStateStopped) return false;
    tizo_thread_join(thread);
    tizo_thread_free(thread);
    return true;
}

// Reads from the host's file system, not the emulated volume. A file that cannot be opened gives
// an empty string.
std::string host_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void put_bundle(Storage* storage, const std::string& pem) {
    path_recursive_create_dir(storage, "/ext/apps_assets/ca");
    // A failed assertion leaves only this helper; the calling test records the failure and carries
    // on.
    ASSERT_TRUE(toolbox_test::put_file(storage, kBundle, toolbox_test::Bytes(pem.begin(), pem.end())));
}

} // namespace

TEST(HttpsTestApp, FetchesAPageOverTlsCheckedAgainstTheBundle) {
    const std::string root = toolbox_test::temp_dir() + "/https";
    toolbox_test::shell("mkdir -p " + toolbox_test::quote(root));
    // The temporary stream closes at the end of the statement, so the page is fully written before
    // the server starts.
    std::ofstream(root + "/index.html") << "<p>bench page</p>";
    const Certificate server_cert = make_certificate(root, "server");
    // The server never presents this certificate. A bundle holding only this one must make the
    // peer check fail.
    const Certificate stranger = make_certificate(root, "stranger");
    HttpServer server(root, server_cert.cert, server_cert.key);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/index.html";
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            network_on_system_start();
            // Marked after the network start, so what that start allocates lies before the mark.
            tizo_test_heap_mark();
            put_bundle(storage, host_text(stranger.cert));
            EXPECT_TRUE(ended(start(https_test_app, url.c_str()), 20000));
            EXPECT_TRUE(logged("Error occurred: TLS: peer certificate refused")) << tizo_test_log_so_far();
            EXPECT_FALSE(logged("Data received"));

            // Server and URL stay the same and only the bundle changes, so the different outcome
            // is down to the bundle.
            put_bundle(storage, host_text(server_cert.cert));
            EXPECT_TRUE(ended(start(https_test_app, url.c_str()), 20000));
            EXPECT_TRUE(logged("TLS handshake successful")) << tizo_test_log_so_far();
            EXPECT_TRUE(logged("Data received: HTTP/1.0 200")) << tizo_test_log_so_far();
            EXPECT_TRUE(logged("<p>bench page</p>"));
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(HttpsTestApp, WithoutTheBundleItLogsTheCaErrorAndEndsAtOnce) {
    RawServer server({});
    const std::string url = server.url("/");
    const std::string https = "https" + url.substr(url.find(':'));
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            network_on_system_start();
            tizo_test_heap_mark();
            // The result is ignored, since the file may not be there in the first place.
            storage_common_remove(storage, kBundle);
            EXPECT_TRUE(ended(start(https_test_app, https.c_str()), 5000));
            EXPECT_TRUE(logged("Failed to read CA bundle from /ext/apps_assets/ca/cacert.pem")) << tizo_test_log_so_far();
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(HttpsTestApp, AServerThatNeverAnswersEndsOnTheLoadersStop) {
    /* The server takes the request and then stays silent for longer than the test runs. */
    RawServer server({{"", 30000}});
    const std::string url = server.url("/");
    TizoTestResult r = toolbox_test::run_with_storage(
        [&](Storage* storage) {
            network_on_system_start();
            tizo_test_heap_mark();
            TizoThread* app = start(https_test_app, url.c_str());
            tizo_delay_ms(1500);
            // Shows that the application is still waiting, so the end seen below follows from the
            // signal.
            EXPECT_NE(tizo_thread_get_state(app), TizoThreadStateStopped);
            EXPECT_TRUE(tizo_thread_signal(app, 0, nullptr));
            EXPECT_TRUE(ended(app, 3000)) << "a poll of at most a second, then it ends";
            // The escape sequence is the colour reset between tag and message, so the match is
            // tied to this tag's own line.
            EXPECT_TRUE(logged("[HttpsTest] \x1b[0mStopped")) << tizo_test_log_so_far();
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(HttpsTestApp, ASilentServerIsGivenUpAfterThirtySeconds) {
    // Silent for far longer than the 30 s limit, so the application must give up by itself.
    RawServer server({{"", 120000}});
    const std::string url = server.url("/");
    /* Virtual time: the half minute passes while the manager waits. */
    TizoTestResult r = toolbox_test::run_with_storage([&](Storage* storage) {
        network_on_system_start();
        tizo_test_heap_mark();
        TizoThread* app = start(https_test_app, url.c_str());
        // Still running at 29 s and ended within 3 s more: together the checks place the end
        // around the 30000 ms limit.
        tizo_delay_ms(29000);
        EXPECT_NE(tizo_thread_get_state(app), TizoThreadStateStopped);
        EXPECT_TRUE(ended(app, 3000));
        EXPECT_TRUE(logged("No answer within 30000 ms")) << tizo_test_log_so_far();
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

TEST(StorageBenchmark, TimesEightSizesAndLeavesTenOfTheLargestBuffers) {
    TizoTestResult r = toolbox_test::run_with_storage([&](Storage* storage) {
        // The expected totals of two files and two directories are reached only by descending:
        // /ext itself holds just the directory a.
        path_recursive_create_dir(storage, "/ext/a/b");
        ASSERT_TRUE(toolbox_test::put_file(storage, "/ext/a/one.txt", {1}));
        ASSERT_TRUE(toolbox_test::put_file(storage, "/ext/a/b/two.txt", {2}));
        EXPECT_TRUE(ended(start(storage_benchmark, nullptr, 4096), 600000));
        EXPECT_TRUE(logged("SD card is alive"));
        EXPECT_TRUE(logged("Listing /ext directory"));
        EXPECT_TRUE(logged("Total files: 2")) << tizo_test_log_so_far();
        EXPECT_TRUE(logged("Total directories: 2"));
        for(int size : {512, 1024, 2560, 5120, 25600, 32768, 65536, 131072}) {
            EXPECT_TRUE(logged("Write " + std::to_string(size) + " bytes took ")) << size;
            EXPECT_TRUE(logged("Read " + std::to_string(size) + " bytes took ")) << size;
        }
        EXPECT_FALSE(logged("Data mismatch"));
        EXPECT_FALSE(logged("[E][StorageBenchmark]"));
        FileInfo info;
        ASSERT_EQ(storage_common_stat(storage, "/ext/benchmark.bin", &info), FSE_OK);
        // Ten buffers of 131072 bytes, the last and largest size in the list above.
        EXPECT_EQ(info.size, 1310720u);
        const toolbox_test::Bytes data = toolbox_test::get_file(storage, "/ext/benchmark.bin");
        // Without this an empty read would skip the loop and pass unnoticed.
        ASSERT_FALSE(data.empty());
        for(size_t i = 0; i < data.size(); i++) {
            // The pattern repeats every 256 bytes and 131072 is a multiple of 256, so the file
            // offset works across buffers: byte 131072 is 0 again and byte 131327 is 255.
            if(data[i] != (uint8_t)(i % 256)) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
        }
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}
