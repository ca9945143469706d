/* The server's manager as other threads see it: none before the server runs; once it runs,
 * wake-ups handed to it from another thread are taken by the server's own thread (a channel no
 * one drained would stop the sender long before the last), and the server still answers. Real
 * time: the peers are the computer's own. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <mivo_timer_test_support.h>
#include <mongoose.h>
#include <input.h>
#include <network.h>
#include <storage_test_support.h>
#include <storage_writers_sweep.h>
#include <tizo_test.h>
#include <host_board.h>
#include <usb_network.h>
#include <web_server.h>

namespace {

bool wait_until(const std::function<bool()>& condition, uint32_t ms = 30000) {
    for(uint32_t waited = 0; waited < ms; waited += 5) {
        if(condition()) return true;
        tizo_delay_ms(5);
    }
    return condition();
}

/* The services the server opens at its start, then the server itself; false when it does not
 * come up. The port a server of an earlier run in this program had stays bound by it (its runtime
 * is gone, its listener is not), so this one listens on another. */
bool start_server() {
    const uint16_t earlier = web_srv_get_port();
    network_on_system_start();
    TizoThread* usb = tizo_thread_alloc_service("USBSrv", 4096, usb_srv, nullptr);
    tizo_thread_set_appid(usb, "usb_srv");
    tizo_thread_start(usb);
    /* Publishes "input" before it waits for the co-processor link, which it never gets here. */
    TizoThread* input = tizo_thread_alloc_service("InputSrv", 1024, input_srv, nullptr);
    tizo_thread_set_appid(input, "input");
    tizo_thread_start(input);
    /* The timer's API is set up at the server's start; its service on a clock of its own. */
    TizoThread* timer = tizo_thread_alloc_service("MivoTimer", 2048, [](void*) -> int32_t {
        mivo_timer_test::run_service([](void*) -> int64_t { return 1700000000000LL; }, nullptr);
        return 0;
    }, nullptr);
    tizo_thread_start(timer);
    TizoThread* web = tizo_thread_alloc_service("WebSrv", 8192, web_srv_start, nullptr);
    tizo_thread_set_appid(web, "web_server");
    tizo_thread_start(web);
    return wait_until([earlier] { return web_srv_get_port() != 0 && web_srv_get_port() != earlier; });
}

TizoTestOptions real_time() {
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 90000;
    return options;
}

/* A request from curl: the status and the body. */
std::pair<int, std::string> request(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(web_srv_get_port()) + path;
    std::string command = "curl -s --max-time 20 -X " + method + " -w '\\n%{http_code}' " + storage_test::quote(url);
    if(!body.empty()) {
        const std::string file = storage_test::temp_dir() + "/body";
        FILE* out = fopen(file.c_str(), "wb");
        fwrite(body.data(), 1, body.size(), out);
        fclose(out);
        command += " --data-binary @" + storage_test::quote(file);
    }
    tizo_test_run_as_peer([&] { storage_test::shell(command, &reply); });
    const size_t cut = reply.rfind('\n');
    if(cut == std::string::npos) return {-1, reply};
    return {std::atoi(reply.c_str() + cut + 1), reply.substr(0, cut)};
}

TEST(WebServer, ItsManagerIsReachableFromOtherThreadsOnceItRuns) {
    static const std::string image = storage_test::make_image("web.img");
    TizoTestResult r = storage_test::run_storage(image, [&](Storage* storage) {
        /* A card written while the server's data folder had its former name, with the access
         * mode set to "enabled" there. */
        const char access[] = "{\"access_mode\":1}";
        storage_simply_mkdir(storage, "/ext/apps_data");
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/web_srv"));
        ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/apps_data/web_srv/access.json", access, sizeof(access) - 1));
        EXPECT_EQ(web_srv_get_mgr(), nullptr) << "no manager before the server runs";
        ASSERT_TRUE(start_server());
        struct mg_mgr* mgr = web_srv_get_mgr();
        ASSERT_NE(mgr, nullptr);
        /* What the services hold from here on stays for as long as they run. */
        tizo_test_heap_mark();

        /* Far more than the channel holds: every send past the first few returns only once the
         * server's thread has taken earlier ones. Ids no connection has are dropped there. */
        constexpr int kWakeups = 4096;
        int sent = 0;
        tizo_test_run_as_peer([&] {
            static char data[MG_WAKEUP_MAX];
            for(int i = 0; i < kWakeups; i++) {
                if(!mg_wakeup(mgr, 0x7fffff00ul + (unsigned long)(i % 16), data, sizeof(data))) break;
                sent++;
            }
        });
        EXPECT_EQ(sent, kWakeups);
        EXPECT_FALSE(mg_wakeup(mgr, 0, "x", 1)) << "id 0 is no connection's";

        std::string reply;
        const std::string url = "http://127.0.0.1:" + std::to_string(web_srv_get_port()) + "/api/version";
        int status = -1;
        tizo_test_run_as_peer([&] { status = storage_test::shell("curl -s --max-time 20 " + storage_test::quote(url), &reply); });
        EXPECT_EQ(status, 0);
        EXPECT_NE(reply.find("\"api_semver\""), std::string::npos) << reply;
        EXPECT_EQ(web_srv_get_mgr(), mgr) << "one manager for as long as the server runs";

        /* The former folder was taken over before the access mode was read. */
        const std::string access_url = "http://127.0.0.1:" + std::to_string(web_srv_get_port()) + "/api/access";
        tizo_test_run_as_peer([&] { status = storage_test::shell("curl -s --max-time 20 " + storage_test::quote(access_url), &reply); });
        EXPECT_NE(reply.find("\"mode\":\"enabled\""), std::string::npos) << reply;
        EXPECT_TRUE(storage_file_exists(storage, "/ext/apps_data/web_server/access.json"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/apps_data/web_srv"));
    }, real_time());
    EXPECT_TRUE(r.finished) << r.log;
}

/* The writers' sweep over the upload that streams a body into a file (the storage write; the
 * asset upload streams through the same code): a failure at any transfer of it, its close
 * included, answers 200 only for the whole new file. */
class WebServerWriters : public ::testing::TestWithParam<bool> {};

TEST_P(WebServerWriters, AFailureAtAnyTransferOfAnUploadLeavesTheOldOrTheNewFileAndSaysWhich) {
    const std::string body = storage_writers::pattern(3, 2000);
    storage_writers::Writer w;
    w.name = "storage write";
    w.path = "/ext/w/up.txt";
    w.real_time = true;
    w.prepare = [&](Storage* storage) {
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/w"));
        ASSERT_TRUE(storage_test::write_text(storage, w.path, storage_writers::pattern(4, 700)));
        ASSERT_TRUE(start_server());
        tizo_test_heap_mark();
    };
    w.write = [&](Storage*) { return request("POST", "/api/storage/write?path=" + w.path, body).first == 200; };
    storage_writers::sweep(w, GetParam());
}

INSTANTIATE_TEST_SUITE_P(EveryUpload, WebServerWriters, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "cut" : "transient"); });

/* The storage routes on a volume that is full and on a card that fails: a storage failure is 500
 * with the storage's own words, never 400, which is kept for a request that is wrong. */
TEST(WebServer, StorageRoutesAnswerAFullOrFailingCardAsAStorageFailure) {
    /* A small external volume beside the usual backup one, quick to fill. */
    static const std::string image = storage_test::make_image("full.img", true, 0x80000 + 0x8000);
    TizoTestResult r = storage_test::run_storage(image, [&](Storage* storage) {
        ASSERT_TRUE(start_server());
        tizo_test_heap_mark();
        ASSERT_EQ(request("POST", "/api/storage/mkdir?path=/ext/kept").first, 200);
        ASSERT_EQ(request("POST", "/api/storage/write?path=/ext/kept/a.txt", "kept").first, 200);
        File* filler = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(filler, "/ext/filler.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        static char block[65536];
        while(storage_file_write(filler, block, sizeof(block)) == sizeof(block)) {
        }
        storage_file_free(filler);

        const std::string denied = "{\"error\":\"access denied\"}\n";
        const std::string bad = "{\"error\":\"Bad Request\"}\n";
        struct Case {
            const char* what;
            const char* method;
            std::string path;
            std::string body;
            int status;
            std::string reply;
        };
        const Case full[] = {
            {"mkdir", "POST", "/api/storage/mkdir?path=/ext/new", "", 500, denied},
            {"write", "POST", "/api/storage/write?path=/ext/kept/b.txt", std::string(200000, 'w'), 500,
                "{\"error\":\"Failed to write file chunk\"}\n"},
            {"mkdir outside /ext", "POST", "/api/storage/mkdir?path=/bkp/new", "", 400, bad},
            {"rename to outside /ext", "POST", "/api/storage/rename?path=/ext/kept/a.txt&new_path=/bkp/a.txt", "", 400, bad},
            {"remove without a path", "DELETE", "/api/storage/remove", "", 400, bad},
        };
        for(const Case& c : full) {
            SCOPED_TRACE(std::string("full volume, ") + c.what);
            EXPECT_EQ(request(c.method, c.path, c.body), std::make_pair(c.status, c.reply));
        }
        ASSERT_EQ(request("DELETE", "/api/storage/remove?path=/ext/filler.bin").first, 200);

        const Case failing[] = {
            {"mkdir", "POST", "/api/storage/mkdir?path=/ext/new", "", 500, ""},
            {"rename", "POST", "/api/storage/rename?path=/ext/kept/a.txt&new_path=/ext/kept/c.txt", "", 500, ""},
            {"remove", "DELETE", "/api/storage/remove?path=/ext/kept/a.txt", "", 500, ""},
            {"write", "POST", "/api/storage/write?path=/ext/kept/a.txt", "new", 500, ""},
        };
        host_board_fault_set("emmc_transfer_error", true);
        for(const Case& c : failing) {
            SCOPED_TRACE(std::string("failing card, ") + c.what);
            const auto [status, reply] = request(c.method, c.path, c.body);
            EXPECT_EQ(status, c.status) << reply;
            /* The card's failure as the storage names it, or the route's own words for a write. */
            EXPECT_TRUE(reply == "{\"error\":\"internal error\"}\n" || reply == "{\"error\":\"filesystem not ready\"}\n" ||
                        reply.rfind("{\"error\":\"Failed to ", 0) == 0)
                << reply;
        }
        host_board_fault_set("emmc_transfer_error", false);
        EXPECT_EQ(storage_test::read_text(storage, "/ext/kept/a.txt"), "kept");
    }, real_time());
    EXPECT_TRUE(r.finished) << r.log;
}

} // namespace
