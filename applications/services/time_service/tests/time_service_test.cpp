/* The time service with its settings on the eMMC, the Wi-Fi service over the simulated radio as
 * its trigger, and a local SNTP responder on a loopback port as its server. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <coproc_testing.h>
#include <host_emmc.h>
#include <lwip_port.h>
#include <mongoose.h>
#include <network.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_hal.h>
#include <tizo_hal_rtc.h>
#include <tizo_test.h>

#include "time_service_i.h"

namespace {

// 70 years with 17 leap days: 25567 days of 86400 s.
constexpr uint64_t kEra = 2208988800ULL;

/* A 48-byte reply: leap indicator, version and mode in the first byte, stratum, and the transmit
 * time (Unix milliseconds) in the protocol's era. */
std::vector<uint8_t> reply(uint64_t unix_ms, uint8_t mode = 4, uint8_t stratum = 2, uint8_t leap = 0) {
    std::vector<uint8_t> r(48, 0);
    // With the defaults this is 0 | 32 | 4 = 0x24; mode 3 gives 0x23, and leap 3 gives 0xE4.
    r[0] = (uint8_t)(leap << 6 | 4 << 3 | mode);
    r[1] = stratum;
    // The field has 32 bits, so the sum wraps in 2036. The last second of 2099 gives 4102444799 +
    // 2208988800 = 6311433599, sent as 2016466303; its top bit is clear, which tells the parser to
    // add the lost 2^32.
    uint64_t seconds = (unix_ms / 1000 + kEra) & 0xFFFFFFFFULL;
    // Milliseconds become 32-bit binary fractions of a second: 250 gives 0x40000000 and reads back
    // as 250. The division drops the remainder, so a value that is no multiple of 125 may read
    // back 1 ms lower.
    uint64_t fraction = ((unix_ms % 1000) << 32) / 1000;
    for(int i = 0; i < 4; i++) {
        r[40 + i] = (uint8_t)(seconds >> (24 - 8 * i));
        r[44 + i] = (uint8_t)(fraction >> (24 - 8 * i));
    }
    return r;
}

/* A server that does not know the time: its transmit time is zero. */
std::vector<uint8_t> zero_transmit() {
    // The header stays that of a good reply, so only the transmit time can get it refused. Unix
    // time 0 still encodes as 2208988800 seconds, hence the clearing of bytes 40 to 47.
    std::vector<uint8_t> r = reply(0);
    std::fill(r.begin() + 40, r.end(), 0);
    return r;
}

// The computer's own clock, which set_rtc_ms leaves alone: the true time that replies carry and
// that the simulated clock is measured against.
uint64_t wall_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
}

/* Answers every request on 127.0.0.1 with the replies the test chose for it, in turn. */
class Responder {
public:
    Responder() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the system picks a free one and getsockname reads it
        // back for url().
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is bound and the members declared after thread_ exist,
        // since serve() uses them at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        // The order matters: the thread must see the flag and end before its socket is closed. An
        // idle thread notices within one 20 ms poll; one busy making replies finishes them first.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const {
        return "udp://127.0.0.1:" + std::to_string(port_);
    }
    /* Replies for each request: a function of the wall clock. */
    void answer(std::function<std::vector<std::vector<uint8_t>>()> make) {
        // serve() calls the function with this mutex held, so a change waits until replies in the
        // making are done. The function itself must not call answer(), which would lock the mutex
        // twice.
        std::lock_guard<std::mutex> lock(mutex_);
        make_ = std::move(make);
    }
    int requests() const {
        // Counts requests as they arrive, before they are answered. A new count therefore does not
        // mean that the service has finished with the exchange.
        return requests_;
    }

private:
    void serve() {
        while(!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            // The short wait lets the loop look at stop_ again when nobody asks.
            if(poll(&p, 1, 20) <= 0) continue;
            uint8_t in[128];
            sockaddr_in from = {};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Only a 48-byte packet in client mode (3 in the low three bits) counts as a request;
            // others get no answer and leave the count alone.
            if(n != 48 || (in[0] & 7) != 3) continue;
            requests_++;
            std::vector<std::vector<uint8_t>> out;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Without a function the request is counted but goes unanswered.
                if(make_) out = make_();
            }
            // Sent in list order, so a test can put bad replies ahead of the good one within a
            // single exchange.
            for(auto& r : out) sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::function<std::vector<std::vector<uint8_t>>()> make_;
};

// What a test body works with. The pointers are null until run_time has opened the records, and
// they are borrowed from the services, so a body must not free them.
struct Rig {
    CoprocRig coproc;
    Storage* storage = nullptr;
    Wifi* wifi = nullptr;
    Time* time = nullptr;
};

void start(const char* name, uint32_t stack, TizoThreadCallback entry, const char* appid) {
    TizoThread* thread = tizo_thread_alloc_service(name, stack, entry, nullptr);
    tizo_thread_set_appid(thread, appid);
    tizo_thread_start(thread);
}

// Polls until the Wi-Fi state is no longer Unknown; false if that takes more than 15 s.
bool radio_ready(Wifi* wifi) {
    return coproc_rig_wait_until([&] {
        WifiInfo info;
        wifi_get_info(wifi, &info);
        return info.state != WifiStateUnknown;
    }, 15000);
}

/* On real time: the exchange goes through the computer's sockets. */
TizoTestResult run_time(const std::function<void(Rig&)>& body) {
    std::string image = storage_test::make_image("time.img");
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    if(!host_emmc_open(image.c_str(), storage_test::kSectors)) ADD_FAILURE() << "cannot open " << image;
    Rig rig;
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 60000;
    // The tests search the log for the services' lines, so the level has to let them through.
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = tizo_test_run([&] {
        lwip_host_stack_reset();
        mg_log_level = MG_LL_ERROR;
        coproc_rig_start(&rig.coproc, {});
        tizo_hal_rtc_init();
        // The network name and passphrase must match those in join().
        coproc_rig_control(&rig.coproc, "wifi ap home wpa2 correct-horse-battery");
        start(STORAGE_THREAD_NAME, 8192, storage_srv, "storage");
        rig.storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        start("WifiSrv", 4096, wifi_srv, "wifi");
        start("TimeSrv", 2048, time_srv, "time");
        network_on_system_start();
        /* What the USB network service publishes once the stack runs; the Wi-Fi interface waits for it. */
        tizo_record_create("usb_network", nullptr);
        rig.wifi = static_cast<Wifi*>(tizo_record_open("wifi"));
        rig.time = static_cast<Time*>(tizo_record_open("time"));
        /* The radio's interface is made once its Init is answered, later on a busy machine. */
        EXPECT_TRUE(radio_ready(rig.wifi));
        // Marked once the services are up, so that what they allocate at start is not held against
        // the body.
        tizo_test_heap_mark();
        body(rig);
    }, options);
    // The rig is declared outside the run because the simulated radio has to outlast the services
    // that talk to it.
    coproc_rig_free(&rig.coproc);
    return r;
}

// Writes the clock directly, past the time service, so it works as a time set by hand and starts
// no exchange.
void set_rtc_ms(uint64_t unix_ms) {
    DateTimeMs t = datetime_timestamp_ms_to_datetime(unix_ms);
    tizo_hal_rtc_set_datetime(&t);
}

bool wait_for(const std::function<bool()>& cond, uint32_t ms) {
    return coproc_rig_wait_until(cond, ms);
}

// Searches everything logged since the run began, so a text once found stays found. A second event
// of the same kind needs another sign, such as the responder's request count.
bool log_has(const std::string& text) {
    return tizo_test_log_so_far().find(text) != std::string::npos;
}

// Reads the settings first, so that zone, format and intervals stay as they were. With enabled
// true the service starts an exchange at once. A failed ASSERT leaves only this helper, and the
// test goes on.
void use_server(Rig& rig, const std::string& url, bool enabled) {
    TimeSettingsV1 s;
    time_get_settings(rig.time, &s);
    snprintf(s.server_address, sizeof(s.server_address), "%s", url.c_str());
    s.is_enabled = enabled;
    ASSERT_TRUE(time_set_settings(rig.time, &s));
}

// Joins the simulated network, which makes the time service start an exchange whether automatic
// time is on or off. Callers wait for that exchange through the responder's count or the log.
void join(Rig& rig) {
    WifiCredentials c = {};
    snprintf(c.ssid, sizeof(c.ssid), "home");
    snprintf(c.passphrase, sizeof(c.passphrase), "correct-horse-battery");
    c.security_mode = WifiSecurityModeWpa2;
    WifiIpConfig ip = {};
    ip.mgmt = WifiIpManagementDynamic;
    /* The radio's Init may be retried on a busy machine; a connect before it is refused. */
    ASSERT_TRUE(radio_ready(rig.wifi));
    ASSERT_EQ(wifi_connect(rig.wifi, &c, &ip), WifiStatusOk);
    /* The network interface, made at the first join, stays as long as the service. */
    tizo_test_heap_mark();
}

} // namespace

// Calls the parser alone, with no service or network. The cases sit on both sides of each limit:
// stratum 0, 15 and 16, the last second of 1999 and the first of 2000, the last second of 2099 and
// one second into 2100.
TEST(TimeSntp, RepliesAreCheckedBeforeTheyMaySetTheClock) {
    const uint64_t t2026 = 1781136000000ULL; /* 2026-06-11 */
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"a server's reply", reply(t2026 + 250), true},
        {"stratum 15", reply(t2026, 4, 15), true},
        {"client mode", reply(t2026, 3), false},
        {"broadcast mode", reply(t2026, 5), false},
        {"stratum 0 (kiss of death)", reply(t2026, 4, 0), false},
        {"stratum 16", reply(t2026, 4, 16), false},
        {"unsynchronised clock", reply(t2026, 4, 2, 3), false},
        {"1990", reply(631152000000ULL), false},
        {"a zero transmit time (2036 if taken as era 1)", zero_transmit(), false},
        {"1999", reply(946684799000ULL), false},
        {"2000", reply(946684800000ULL), true},
        {"2100", reply(4102444800000ULL + 1000), false},
        {"2099", reply(4102444799000ULL), true},
        {"a short packet", std::vector<uint8_t>(47, 0x24), false},
    };
    for(const auto& c : cases) {
        // Names the case in a failure message, since all of them share the same lines.
        SCOPED_TRACE(c.what);
        uint64_t ms = 0;
        EXPECT_EQ(time_sntp_parse_reply(c.bytes.data(), c.bytes.size(), &ms), c.accepted);
        // The extra 250 ms show that the fraction is converted and not dropped.
        if(c.accepted && std::string(c.what) == "a server's reply") {
            EXPECT_EQ(ms, t2026 + 250);
        }
    }
}

TEST(TimeSntp, AMomentTheWaitCarriesPastTheClockIsNotTaken) {
    TizoTestResult r = run_time([&](Rig&) {
        // The clock starts in 2033, far from both moments tried, so a taken time and a refused one
        // cannot be mixed up. The first moment lies 2 s before 2100 and is set; the second lies
        // half a second past it and must leave the clock in 2033. The 500 ms of tolerance cover
        // the clock running on between the calls.
        set_rtc_ms(2000000000000ULL);
        /* Late in 2099, or past it (a reply of 2099 and its wait). */
        time_adjust_rtc(4102444798000ULL);
        EXPECT_NEAR((double)tizo_hal_rtc_get_timestamp_ms(), 4102444798000.0, 500.0);
        set_rtc_ms(2000000000000ULL);
        time_adjust_rtc(4102444800500ULL);
        EXPECT_NEAR((double)tizo_hal_rtc_get_timestamp_ms(), 2000000000000.0, 500.0);
        EXPECT_TRUE(log_has("Time outside the clock's years 2000-2099 not taken"));
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Loads settings straight from a JSON object, without the service. A boot delay outside 60..600 s
// becomes 300: 30 and 601 fall back, while the limits 60 and 600 are kept.
TEST(TimeSettings, OutOfRangeNumbersAndUnknownZonesFallBack) {
    TizoTestResult r = tizo_test_run([] {
        const struct {
            int boot_delay;
            int expected;
        } delays[] = {{30, 300}, {60, 60}, {600, 600}, {601, 300}};
        for(const auto& c : delays) {
            cJSON* root = cJSON_CreateObject();
            cJSON_AddNumberToObject(root, "boot_delay", c.boot_delay);
            cJSON_AddStringToObject(root, "timezone", "Atlantis");
            // The upper limit of its range, so it must survive the load beside the values that
            // fall back.
            cJSON_AddNumberToObject(root, "retry_sync_interval", 3600);
            TimeSettingsV1 s = {};
            setting_provider_internal_load(root, &time_settings_v1, &s);
            EXPECT_EQ(s.boot_delay, c.expected) << c.boot_delay;
            EXPECT_STREQ(s.timezone.name, "Universal");
            EXPECT_EQ(s.retry_sync_interval, 3600);
            // The interval, the switch and the server address are not in the JSON, so these checks
            // pin their defaults.
            EXPECT_EQ(s.background_sync_interval, 10800);
            EXPECT_TRUE(s.is_enabled);
            EXPECT_STREQ(s.server_address, "udp://127.0.0.1:123");
            // The loader only reads the object; the test still owns it.
            cJSON_Delete(root);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Follows three exchanges: one started by the settings, one by the first connection and one by the
// reconnection. The responder is declared outside the run, so it outlives the services that query
// it.
TEST(TimeService, SynchronisesFromTheServerOnSettingsAndOnEachConnectionRefusingBogusReplies) {
    Responder responder;
    TizoTestResult r = run_time([&](Rig& rig) {
        /* A clock 2.5 s fast; the server's bogus answers come before its true one. */
        const uint64_t fake_2030 = 1893456000000ULL;
        responder.answer([&] {
            // Read when the request arrives, so that the last reply is current. The client refuses
            // the four before it and keeps listening on the same request.
            uint64_t now = wall_ms();
            return std::vector<std::vector<uint8_t>>{
                reply(fake_2030, 3), reply(fake_2030, 4, 0), reply(631152000000ULL), zero_transmit(), reply(now)};
        });
        // Ahead by a known amount, so that the adjustment in the log can be checked as well as the
        // resulting clock.
        set_rtc_ms(wall_ms() + 2500);
        use_server(rig, responder.url(), true);
        ASSERT_TRUE(wait_for([] { return log_has("SNTP time update successful"); }, 20000)) << tizo_test_log_so_far();
        // Taking either 2030 reply would leave the clock years off, far outside the one second
        // allowed.
        int64_t error = (int64_t)time_get_timestamp_ms() - (int64_t)wall_ms();
        EXPECT_LT(std::llabs(error), 1000) << "the clock follows the true reply only";
        std::smatch m;
        std::string log = tizo_test_log_so_far();
        ASSERT_TRUE(std::regex_search(log, m, std::regex("RTC time adjusted by -2\\.(\\d\\d\\d) seconds"))) << log;
        // The group holds the three decimals: 2.500 s less a little delay is fine, so -2.400 to
        // -2.999 passes.
        EXPECT_GE(std::stoi(m[1]), 400);
        EXPECT_NE(log.find("Refused an SNTP reply of 48 bytes (mode 3, stratum 2)"), std::string::npos);
        EXPECT_NE(log.find("Refused an SNTP reply of 48 bytes (mode 4, stratum 0)"), std::string::npos);
        /* The service logs the success before it marks itself in sync. */
        EXPECT_TRUE(wait_for([&] { return rig.time->status == TimeStatusInSync; }, 5000));

        /* Each arrival at Connected asks again. */
        int asked = responder.requests();
        join(rig);
        ASSERT_TRUE(wait_for([&] { return responder.requests() == asked + 1; }, 5000));
        // The request is counted before its reply is handled; the service must be done before its
        // own count is read and the link is cut.
        ASSERT_TRUE(wait_for([&] { return !rig.time->is_time_update_ongoing; }, 5000));
        // One from the settings and one from the connection, with none repeated.
        EXPECT_EQ(rig.time->syncs_started, 2u);

        /* Back from a lost link is Connected again: one more exchange. */
        coproc_rig_control(&rig.coproc, "wifi down home");
        // The loss must have been noticed before the network returns, or there would be no new
        // arrival at Connected.
        ASSERT_TRUE(wait_for([] { return log_has("trying to reconnect"); }, 10000));
        coproc_rig_control(&rig.coproc, "wifi up home");
        ASSERT_TRUE(wait_for([&] { return responder.requests() == asked + 2; }, 15000)) << tizo_test_log_so_far();
        ASSERT_TRUE(wait_for([&] { return !rig.time->is_time_update_ongoing; }, 5000));
        EXPECT_EQ(rig.time->syncs_started, 3u);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Exact UTC time: 20"), std::string::npos);
}

// Two parts: with automatic time off, a connection causes one exchange and leaves no timer
// running; with it on and a server that is gone, the failure leads to a scheduled retry.
TEST(TimeService, AutomaticTimeOffStillSynchronisesOnAConnectionSchedulingNothingAndAFailedExchangeRetries) {
    Responder responder;
    TizoTestResult r = run_time([&](Rig& rig) {
        responder.answer([] { return std::vector<std::vector<uint8_t>>{reply(wall_ms())}; });
        use_server(rig, responder.url(), false);
        // A fixed time, so that agreement with the wall clock later on shows that the connection's
        // exchange set it.
        set_rtc_ms(1781136000000ULL);
        // Time for an unwanted exchange to show itself before the join.
        tizo_delay_ms(1500);
        EXPECT_EQ(responder.requests(), 0) << "no exchange of its own while automatic time is off";
        join(rig);
        ASSERT_TRUE(wait_for([] { return log_has("SNTP time update successful"); }, 20000)) << tizo_test_log_so_far();
        EXPECT_EQ(responder.requests(), 1) << "a connection synchronises once with automatic time off too";
        // The reply is taken although automatic time is off, because the exchange also began with
        // it off.
        EXPECT_LT(std::llabs((int64_t)time_get_timestamp_ms() - (int64_t)wall_ms()), 1000);
        EXPECT_TRUE(wait_for([&] { return !rig.time->is_time_update_ongoing; }, 5000));
        EXPECT_FALSE(tizo_event_loop_timer_is_running(rig.time->timer)) << "nothing scheduled with it off";

        /* Nobody answers on this port: the exchange fails and the retry is scheduled. */
        Responder* nobody = new Responder();
        // The destructor closes the socket, so this URL names a loopback port that was just given
        // up and has no listener.
        std::string dead = nobody->url();
        delete nobody;
        use_server(rig, dead, true);
        // Longer than the 30 s an exchange may last, so a timeout is seen here as well as a
        // refused request.
        ASSERT_TRUE(wait_for([] { return log_has("SNTP time update failed"); }, 40000)) << tizo_test_log_so_far();
        /* The service logs the failure before it schedules the retry. */
        EXPECT_TRUE(wait_for([&] { return rig.time->status == TimeStatusRetry; }, 5000));
        EXPECT_TRUE(tizo_event_loop_timer_is_running(rig.time->timer));
        // In milliseconds: more than 500 s remain, so the retry waits for its interval and does
        // not follow at once.
        EXPECT_GT(tizo_event_loop_timer_get_remaining_time(rig.time->timer), 500000u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// Switches automatic time off between request and reply. The exchange began with it on, so its
// result must be dropped, and the time set by hand stays.
TEST(TimeService, AnExchangeUnderWayWhenAutomaticTimeIsTurnedOffLeavesTheClockAlone) {
    Responder responder;
    TizoTestResult r = run_time([&](Rig& rig) {
        /* The server answers late: automatic time is turned off while the exchange waits. */
        responder.answer([] {
            // Runs on the responder's thread after the request was counted, which gives the test
            // 1.5 s to change the settings. It stays below the 3 s the client listens, so the
            // first request still gets its answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return std::vector<std::vector<uint8_t>>{reply(wall_ms())};
        });
        const uint64_t manual = 1781136000000ULL;
        set_rtc_ms(manual);
        use_server(rig, responder.url(), true);
        ASSERT_TRUE(wait_for([&] { return responder.requests() == 1; }, 10000));
        /* What the stack set up for its first exchange stays with it. */
        tizo_test_heap_mark();
        TimeSettingsV1 s;
        time_get_settings(rig.time, &s);
        s.is_enabled = false;
        ASSERT_TRUE(time_set_settings(rig.time, &s));
        // Only when the update thread's report has been handled is it certain that the clock was
        // left alone.
        ASSERT_TRUE(wait_for([&] { return !rig.time->is_time_update_ongoing; }, 20000));
        // Unsigned, so a clock behind the manual time would give a huge difference and fail too.
        // The 10 s allow for the clock running on during the test.
        EXPECT_LT(time_get_timestamp_ms() - manual, 10000u) << "the manual time is kept";
        EXPECT_NE(rig.time->status, TimeStatusInSync);
        EXPECT_FALSE(tizo_event_loop_timer_is_running(rig.time->timer));
    });
    EXPECT_TRUE(r.finished) << r.log;
    // Shows that the reply did arrive and was turned down; a timeout would also have left the
    // clock unchanged.
    EXPECT_NE(r.log.find("SNTP time not taken: automatic time was turned off meanwhile"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Exact UTC time"), std::string::npos);
}

TEST(TimeService, LocalTimeUsesTheOffsetOfTheCurrentInstant) {
    Responder responder;
    TizoTestResult r = run_time([&](Rig& rig) {
        TimeSettingsV1 s;
        time_get_settings(rig.time, &s);
        // With automatic time off, no exchange of the service's own can replace the instants set
        // below.
        s.is_enabled = false;
        ASSERT_TRUE(utz_get_zone_by_name("Berlin", &s.timezone));
        ASSERT_TRUE(time_set_settings(rig.time, &s));
        const struct {
            uint64_t utc_ms;
            int hours;
            uint8_t local_hour;
        } cases[] = {
            {1781172000000ULL, 2, 12}, /* 2026-06-11 10:00 UTC: summer time */
            {1767261600000ULL, 1, 11}, /* 2026-01-01 10:00 UTC: winter time */
        };
        // The zone stays the same and only the clock changes: 10:00 UTC reads 12 in June at +2 and
        // 11 in January at +1. An offset kept from the moment the zone was set would fail one of
        // the two.
        for(const auto& c : cases) {
            set_rtc_ms(c.utc_ms);
            LocalTime local = time_get_local_time(rig.time);
            EXPECT_EQ(local.offset.hours, c.hours);
            EXPECT_EQ(local.dt.time.hour, c.local_hour);
        }
        TimeSettingsV1 saved;
        // The change must reach both the state cell that subscribers read and the settings file.
        tizo_state_get(time_get_settings_state(rig.time), &saved);
        EXPECT_STREQ(saved.timezone.name, "Berlin");
        std::string file = storage_test::read_text(rig.storage, "/ext/apps_data/time/settings.json");
        // The tab after the colon is how cJSON prints formatted output, so the search text has to
        // contain it.
        EXPECT_NE(file.find("\"timezone\":\t\"Berlin\""), std::string::npos) << file;
    });
    EXPECT_TRUE(r.finished) << r.log;
}
