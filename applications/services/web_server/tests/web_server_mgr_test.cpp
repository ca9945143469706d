/* The server's manager as other threads see it: none before the server runs; once it runs,
 * wake-ups handed to it from another thread are taken by the server's own thread (a channel no
 * one drained would stop the sender long before the last), and the server still answers. Real
 * time: the peers are the computer's own. */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <mivo_timer_test_support.h>
#include <mongoose.h>
#include <input.h>
#include <network.h>
#include <storage_test_support.h>
#include <tizo_test.h>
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

TEST(WebServer, ItsManagerIsReachableFromOtherThreadsOnceItRuns) {
    static const std::string image = storage_test::make_image("web.img");
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 90000;
    TizoTestResult r = storage_test::run_storage(image, [&](Storage* storage) {
        /* A card written while the server's data folder had its former name, with the access
         * mode set to "enabled" there. */
        const char access[] = "{\"access_mode\":1}";
        storage_simply_mkdir(storage, "/ext/apps_data");
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/web_srv"));
        ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/apps_data/web_srv/access.json", access, sizeof(access) - 1));
        EXPECT_EQ(web_srv_get_mgr(), nullptr) << "no manager before the server runs";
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
        ASSERT_TRUE(wait_until([] { return web_srv_get_port() != 0; }));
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
    }, options);
    EXPECT_TRUE(r.finished) << r.log;
}

} // namespace
