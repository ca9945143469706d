/* The server's manager as other threads see it: none before the server runs; once it runs,
 * wake-ups handed to it from another thread are taken by the server's own thread (a channel no
 * one drained would stop the sender long before the last), and the server still answers. Real
 * time: the peers are the computer's own. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <mivo_timer_test_support.h>
#include <mongoose.h>
#include <input.h>
#include <network.h>
#include <storage_test_support.h>
#include <storage_writers_sweep.h>
#include <tizo_test.h>
#include <host_board.h>
#include <toolbox.h>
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

/* The services the server opens at its start, then the server itself, with JSON on the firmware
 * heap as at boot; false when it does not come up. The port a server of an earlier run in this program had stays bound by it (its runtime
 * is gone, its listener is not), so this one listens on another. */
bool start_server() {
    const uint16_t earlier = web_srv_get_port();
    json_use_firmware_heap();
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

const std::string& image() {
    static const std::string path = storage_test::make_image("web.img");
    return path;
}

/* start_server on the shared card's image, with the heap mark set once it listens (what the
 * services hold stays for as long as they run). */
void start_web_server() {
    ASSERT_TRUE(start_server());
    tizo_test_heap_mark();
}

/* curl's output for a request to the server (-w adds the status after a newline). */
std::string curl(const std::string& arguments, const std::string& path) {
    std::string reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(web_srv_get_port()) + path;
    tizo_test_run_as_peer([&] {
        storage_test::shell("curl -s --max-time 20 -w '\\n%{http_code}' " + arguments + " " + storage_test::quote(url), &reply);
    });
    return reply;
}

/* A socket to the server from source (127.0.0.1 is the local host; the other loopback addresses
 * stand for Wi-Fi peers) that has sent text; -1 when it could not. From a peer thread. */
int send_from(const char* source, const std::string& text) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(web_srv_get_port());
    if(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
       connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
       send(fd, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

/* What all receive buffers hold once it has stopped changing for a while. */
size_t settled_recv_held() {
    size_t last = mg_recv_held();
    for(int still = 0; still < 40; still++) {
        tizo_delay_ms(10);
        if(mg_recv_held() != last) {
            last = mg_recv_held();
            still = 0;
        }
    }
    return last;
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

/* The custom profile as the server gives it ("" when it does not), and where its title's value
 * lies: from "title": to the title's closing quote. */
struct ProfileText {
    std::string text;
    size_t title_at = std::string::npos;
    size_t title_end = std::string::npos;
};

ProfileText get_profile() {
    ProfileText profile;
    std::string reply = curl("", "/api/mivo/profiles/custom");
    EXPECT_EQ(reply.substr(reply.size() - 3), "200") << reply;
    if(reply.substr(reply.size() - 3) != "200") return profile;
    profile.text = reply.substr(0, reply.size() - 4);
    const std::string title = "\"title\":\"";
    profile.title_at = profile.text.find(title);
    EXPECT_NE(profile.title_at, std::string::npos) << profile.text;
    if(profile.title_at != std::string::npos) profile.title_end = profile.text.find('"', profile.title_at + title.size());
    return profile;
}

/* The profile with its title replaced by a JSON value. */
std::string with_title(const ProfileText& profile, const std::string& value) {
    return profile.text.substr(0, profile.title_at) + "\"title\":" + value + profile.text.substr(profile.title_end + 1);
}

/* The profile renamed, stamped later than any the server has. */
std::string renamed(const ProfileText& profile) {
    std::string text = with_title(profile, "\"Renamed\"");
    const std::string stamp = "\"profile_timestamp_ms\":";
    const size_t at = text.find(stamp);
    EXPECT_NE(at, std::string::npos) << text;
    if(at != std::string::npos) text.replace(at, text.find_first_of(",}", at) - at, stamp + "1800000000000");
    return text;
}

/* curl's arguments for a PUT of text as its body (through a file of the test's). */
std::string put_body(const std::string& name, const std::string& text) {
    const std::string file = storage_test::temp_dir() + "/" + name;
    FILE* out = fopen(file.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    if(out) {
        fwrite(text.data(), 1, text.size(), out);
        fclose(out);
    }
    return "-X PUT --data-binary @" + storage_test::quote(file);
}

/* A body under the size limit whose values the heap cannot parse (a profile whose title is an
 * array of 32,000 zeros) is answered 413 with a detail, the profile stays as it was, and the heap
 * comes back; a profile of the usual size is taken after it. */
TEST(WebServer, ABodyWhoseJsonTheHeapCannotTakeIsRefusedAndChangesNothing) {
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage*) {
        start_web_server();
        const ProfileText profile = get_profile();
        ASSERT_NE(profile.title_end, std::string::npos);
        std::string values = "[0";
        while(values.size() < 64000) values += ",0";
        values += "]";
        const std::string big = with_title(profile, values);
        ASSERT_LT(big.size(), (size_t)WEB_SRV_BODY_LIMIT);
        const std::string put_big = put_body("big_profile.json", big);
        const size_t free_before = memmgr_get_free_heap();

        const std::string refused = curl(put_big, "/api/mivo/profiles/custom");
        EXPECT_EQ(refused,
            "{\"error\":\"Payload Too Large\",\"detail\":\"The body is too large to take: its JSON needs more than the " +
                std::to_string(memmgr_budget_input_limit()) + " bytes of memory a request may have\"}\n\n413");
        EXPECT_EQ(curl("", "/api/mivo/profiles/custom"), profile.text + "\n200") << "the profile as it was";
        EXPECT_GE(memmgr_get_minimum_free_heap(), memmgr_budget_reserve());
        EXPECT_TRUE(wait_until([&] { return memmgr_get_free_heap() + 1024 >= free_before; }, 5000))
            << memmgr_get_free_heap() << " " << free_before;

        const std::string taken = curl(put_body("renamed_profile.json", renamed(profile)), "/api/mivo/profiles/custom");
        EXPECT_EQ(taken.substr(taken.size() - 3), "200") << taken;
    }, real_time());
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    EXPECT_EQ(r.log.find("too large to take"), std::string::npos) << "a refused body is answered, not logged";
}

/* A body well within a request's share whose tree the heap cannot spare at the moment (held low
 * by the rest of the firmware) is answered 503 with a detail saying to try again, not 413: the
 * profile stays as it was, and once the heap has room the same body is taken. */
TEST(WebServer, ABodyTheHeapCannotSpareNowIsAnswered503AndTakenLater) {
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage*) {
        start_web_server();
        const ProfileText profile = get_profile();
        ASSERT_NE(profile.title_end, std::string::npos);
        /* A member the route ignores, whose tree costs some 40 KiB: a small part of the share. */
        std::string body = renamed(profile);
        std::string note = ",\"note\":[0";
        for(int i = 0; i < 600; i++) note += ",0";
        body.insert(body.size() - 1, note + "]");
        const std::string put = put_body("noted_profile.json", body);

        /* Room for the connection and its buffers, not for the body's tree. */
        void* held = tizo_malloc(memmgr_get_free_heap() - memmgr_budget_reserve() - 24 * 1024);
        const std::string refused = curl(put, "/api/mivo/profiles/custom");
        tizo_free(held);
        EXPECT_EQ(refused,
            "{\"error\":\"Service Unavailable\",\"detail\":\"The device is short of memory for this body at the "
            "moment: nothing was done, try again shortly\"}\n\n503");
        EXPECT_EQ(curl("", "/api/mivo/profiles/custom"), profile.text + "\n200") << "the profile as it was";
        const std::string taken = curl(put, "/api/mivo/profiles/custom");
        EXPECT_EQ(taken.substr(taken.size() - 3), "200") << taken;
    }, real_time());
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
    EXPECT_NE(r.log.find("Not now: "), std::string::npos) << "the shortage is logged";
}

/* A request's receive buffer holds its head and the body its route takes, not the doubling's
 * step beyond; Wi-Fi peers that hold every connection they may with half-sent bodies stop at the
 * receive total less the share kept for the local host, which is still served a body of the
 * same size meanwhile; and once they go every buffer goes back. */
TEST(WebServer, ReceiveBuffersHoldAHeadAndItsBodyAndWiFiPeersLeaveTheKeptShare) {
    TizoTestResult r = storage_test::run_storage(image(), [&](Storage*) {
        start_web_server();
        const std::string access = curl("-X POST", "/api/access?mode=enabled");
        ASSERT_EQ(access.substr(access.size() - 3), "200") << access;
        const size_t base = settled_recv_held();
        constexpr size_t kBody = 60000;
        const std::string head = "PUT /api/mivo/profiles/custom HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(kBody) + "\r\n\r\n";
        std::vector<int> peers;
        tizo_test_run_as_peer([&] { peers.push_back(send_from("127.0.0.2", head + std::string(kBody - 1, ' '))); });
        ASSERT_GE(peers[0], 0);
        EXPECT_TRUE(wait_until([&] { return mg_recv_held() >= base + kBody; }, 10000)) << mg_recv_held();
        const size_t one = settled_recv_held() - base;
        EXPECT_GE(one, head.size() + kBody - 1);
        EXPECT_LE(one, head.size() + kBody + MG_IO_SIZE) << "the head and the body, not the next doubling";

        const std::string sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        tizo_test_run_as_peer([&] {
            for(const std::string& source : sources) {
                for(unsigned i = 0; i < WEB_SRV_CONN_PER_PEER; i++) {
                    int fd = send_from(source.c_str(), head + std::string(kBody / 2, ' '));
                    if(fd >= 0) peers.push_back(fd);
                }
            }
        });
        const size_t heap = memmgr_get_total_heap();
        const size_t shared = heap / 4 - heap / 8;
        const size_t held = settled_recv_held();
        /* The manager's poll set keeps the size the most connections gave it. */
        tizo_test_heap_mark();
        EXPECT_GE(held, shared - 2 * (head.size() + kBody)) << "the peers' buffers fill their share";
        EXPECT_LE(held, base + shared) << "and stop there";

        std::string profile = curl("", "/api/mivo/profiles/custom");
        ASSERT_EQ(profile.substr(profile.size() - 3), "200") << profile;
        profile.resize(profile.size() - 4);
        const std::string file = storage_test::temp_dir() + "/spaced_profile.json";
        FILE* out = fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::string stamp = "\"profile_timestamp_ms\":";
        const size_t stamp_at = profile.find(stamp);
        ASSERT_NE(stamp_at, std::string::npos) << profile;
        profile.replace(stamp_at, profile.find_first_of(",}", stamp_at) - stamp_at, stamp + "1800000000000");
        fwrite(profile.data(), 1, profile.size(), out);
        fputs(std::string(kBody - profile.size(), ' ').c_str(), out);
        fclose(out);
        const std::string taken = curl("-X PUT --data-binary @" + storage_test::quote(file), "/api/mivo/profiles/custom");
        EXPECT_EQ(taken.substr(taken.size() - 3), "200") << taken;

        /* Gone at once, with a reset: a peer parked at the total reads nothing, so a plain close
         * would only be seen at the idle time-out. */
        const linger reset = {1, 0};
        for(int fd : peers) {
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            close(fd);
        }
        const uint32_t gone_at = tizo_get_tick();
        EXPECT_TRUE(wait_until([&] { return mg_recv_held() <= base; }, WEB_SRV_HEAD_TIMEOUT_MS));
        EXPECT_LT(tizo_time_since(tizo_get_tick(), gone_at), WEB_SRV_HEAD_TIMEOUT_MS / 2)
            << "given back well before the idle time-out: " << mg_recv_held() << " " << base;
    }, real_time());
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_FALSE(r.crashed) << r.crash_message;
}

} // namespace
