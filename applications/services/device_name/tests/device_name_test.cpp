/* The device name: the rules, the service with its settings file on the eMMC, and the cloud's
 * state document. */
#include <gtest/gtest.h>

#include <cJSON.h>
#include <host_board.h>

#include <string>
#include <vector>

#include <mqtt.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>

#include "device_name_i.h"

namespace {

const char* const kFile = "/ext/apps_data/device_name/settings.json";

/* The cloud link as the service sees it: what it published, and a channel of link events that the
 * test publishes on as the link's thread would. A held publish waits, as one waits for "MqttSrv". */
struct FakeCloud {
    TizoPubSub* events = nullptr;
    std::vector<std::string> sent;
    bool hold = false;
    TizoSemaphore* entered = nullptr;
    TizoSemaphore* release = nullptr;
    DeviceNameCloud cloud = {};
};
FakeCloud g_cloud;

bool fake_publish(void* context, const char* json) {
    FakeCloud* f = static_cast<FakeCloud*>(context);
    f->sent.push_back(json);
    if(f->hold) {
        tizo_semaphore_release(f->entered);
        tizo_semaphore_acquire(f->release, TizoWaitForever);
    }
    return true;
}

void link_event(MqttEventType type, MqttStatus status = MqttStatusNotConnected) {
    MqttEvent event = {};
    event.type = type;
    event.status_changed.status = status;
    tizo_pubsub_publish(g_cloud.events, &event);
}

DeviceName* start_service() {
    g_cloud = FakeCloud();
    g_cloud.events = tizo_pubsub_alloc();
    g_cloud.entered = tizo_semaphore_alloc(1, 0);
    g_cloud.release = tizo_semaphore_alloc(1, 0);
    g_cloud.cloud = {fake_publish, g_cloud.events, &g_cloud};
    TizoThread* thread = tizo_thread_alloc_service("DeviceNameSrv", 2048, device_name_srv, &g_cloud.cloud);
    tizo_thread_set_appid(thread, "device_name");
    tizo_thread_start(thread);
    DeviceName* opened = static_cast<DeviceName*>(tizo_record_open("device_name"));
    tizo_test_heap_mark();
    return opened;
}

std::string get(DeviceName* d) {
    TizoString* s = tizo_string_alloc();
    device_name_get(d, s);
    std::string name = tizo_string_get_cstr(s);
    tizo_string_free(s);
    return name;
}

DeviceNameError set(DeviceName* d, const std::string& name) {
    TizoString* s = tizo_string_alloc();
    for(char c : name) tizo_string_push_back(s, c);
    DeviceNameError e = device_name_set(d, s);
    tizo_string_free(s);
    return e;
}

} // namespace

TEST(DeviceName, TheRulesInTheirOrder) {
    const struct {
        std::string name;
        DeviceNameError error;
    } cases[] = {
        {"Kitchen", DeviceNameErrorNone},
        {"", DeviceNameErrorEmpty},
        {std::string(20, 'a'), DeviceNameErrorNone},
        {std::string(21, 'a'), DeviceNameErrorTooLong},
        {std::string(21, '~'), DeviceNameErrorTooLong},
        {"   ", DeviceNameErrorOnlySpaces},
        {"desk~bar", DeviceNameErrorIllegalChar},
        {"desk`bar", DeviceNameErrorIllegalChar},
        {"caf\xc3\xa9", DeviceNameErrorIllegalChar},
        {"tab\there", DeviceNameErrorIllegalChar},
        {"Desk bar ", DeviceNameErrorNone},
        {" !()-_=+;:,.?'|@#$", DeviceNameErrorNone},
        {"%^&*[]{}/\\\"<>", DeviceNameErrorNone},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(device_name_validate(c.name.c_str()), c.error) << "'" << c.name << "'";
    }
}

TEST(DeviceName, TheCloudDocumentIsValidJsonWhateverTheNameHolds) {
    TizoTestResult r = tizo_test_run([] {
        for(const char* name : {"MIVO Bar", "say \"hi\" \\o/", "100% {x}", "<b>&amp;</b>"}) {
            char* text = device_name_build_cloud_json(name);
            ASSERT_NE(text, nullptr);
            cJSON* parsed = cJSON_Parse(text);
            ASSERT_NE(parsed, nullptr) << text;
            EXPECT_EQ(cJSON_GetArraySize(parsed), 1) << text;
            EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(parsed, "name")), name);
            cJSON_Delete(parsed);
            cJSON_free(text);
        }
        char* plain = device_name_build_cloud_json("MIVO Bar");
        EXPECT_STREQ(plain, "{\"name\":\"MIVO Bar\"}");
        cJSON_free(plain);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(DeviceName, ANameIsStoredExactlyAnnouncedAndKeptOverARestart) {
    std::string image = storage_test::make_image("name.img");
    TizoTestResult r = storage_test::run_storage(image, [](Storage* storage) {
        DeviceName* d = start_service();
        EXPECT_EQ(get(d), "MIVO Bar");
        static std::vector<std::string> seen;
        seen.clear();
        TizoPubSubSubscription* subscription = tizo_pubsub_subscribe(device_name_get_pubsub(d),
            [](const void* message, void*) {
                const DeviceNameEvent* e = static_cast<const DeviceNameEvent*>(message);
                if(e->type == DeviceNameEventTypeNameChanged) seen.push_back(e->name);
            },
            nullptr);
        EXPECT_EQ(set(d, "100% %s%n"), DeviceNameErrorNone);
        EXPECT_EQ(get(d), "100% %s%n");
        EXPECT_EQ(set(d, "bad~name"), DeviceNameErrorIllegalChar);
        EXPECT_EQ(set(d, std::string("ab\0cd", 5)), DeviceNameErrorIllegalChar);
        EXPECT_EQ(set(d, "    "), DeviceNameErrorOnlySpaces);
        EXPECT_EQ(get(d), "100% %s%n") << "a refused name changes nothing";
        EXPECT_EQ(seen, std::vector<std::string>{"100% %s%n"});
        EXPECT_NE(storage_test::read_text(storage, kFile).find("\"name\":\t\"100% %s%n\""), std::string::npos);
        tizo_pubsub_unsubscribe(device_name_get_pubsub(d), subscription);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("New name: 100% %s%n\r\n"), std::string::npos) << "the name is never a format";

    r = storage_test::run_storage(image, [](Storage*) { EXPECT_EQ(get(start_service()), "100% %s%n"); });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Device name: 100% %s%n"), std::string::npos);

    /* A name that cannot be saved is in use all the same, reported as not saved, and reaches the
     * file by itself once storage takes it. */
    r = storage_test::run_storage(image, [](Storage* storage) {
        DeviceName* d = start_service();
        static int changes;
        changes = 0;
        TizoPubSubSubscription* subscription =
            tizo_pubsub_subscribe(device_name_get_pubsub(d), [](const void*, void*) { changes++; }, nullptr);
        /* A failing card: every save fails. (A folder where the file goes no longer does: it is
         * moved aside.) */
        host_board_fault_set("emmc_transfer_error", true);
        EXPECT_EQ(set(d, "Unsaved"), DeviceNameErrorSaveFailed);
        EXPECT_EQ(get(d), "Unsaved");
        EXPECT_EQ(changes, 0) << "announced before it was saved";
        host_board_fault_set("emmc_transfer_error", false);
        /* The next retry comes within SAVER_RETRY_MS of the failed save's end, and announces it. */
        const uint32_t fault_end = tizo_get_tick();
        while(storage_test::read_text(storage, kFile).find("\"name\":\t\"Unsaved\"") == std::string::npos &&
              tizo_get_tick() - fault_end < 2 * SAVER_RETRY_MS) {
            tizo_delay_ms(100);
        }
        EXPECT_NE(storage_test::read_text(storage, kFile).find("\"name\":\t\"Unsaved\""), std::string::npos);
        get(d);
        EXPECT_EQ(changes, 1);
        tizo_pubsub_unsubscribe(device_name_get_pubsub(d), subscription);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("Saved the name after an earlier failure"), std::string::npos) << r.log;
    r = storage_test::run_storage(image, [](Storage*) { EXPECT_EQ(get(start_service()), "Unsaved"); });
    EXPECT_TRUE(r.finished) << r.log;

    /* A name in the file that breaks the rules falls back to the default. */
    r = storage_test::run_storage(image, [](Storage* storage) {
        ASSERT_TRUE(storage_test::write_text(storage, kFile, "{\"version\": 1, \"values\": {\"name\": \"no~tilde\"}}"));
        EXPECT_EQ(get(start_service()), "MIVO Bar");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

const std::string kDoc = "{\"name\":\"MIVO Bar\"}";

TEST(DeviceName, TheCloudGetsTheNameAfterEachSetAndWhenTheLinkComesUpLinked) {
    std::string image = storage_test::make_image("cloud.img");
    TizoTestResult r = storage_test::run_storage(image, [](Storage* storage) {
        DeviceName* d = start_service();
        /* Only a linked connection sends it; the service's next call runs after what it queued. */
        const struct {
            MqttEventType type;
            MqttStatus status;
            bool sends;
        } events[] = {
            {MqttEventTypeStatusChanged, MqttStatusConnectedNotLinked, false},
            {MqttEventTypeStatusChanged, MqttStatusNotConnected, false},
            {MqttEventTypeStatusChanged, MqttStatusError, false},
            {MqttEventTypeLinkDone, MqttStatusConnectedLinked, false},
            {MqttEventTypeUnlinked, MqttStatusConnectedLinked, false},
            {MqttEventTypeStatusChanged, MqttStatusConnectedLinked, true},
        };
        for(const auto& e : events) {
            g_cloud.sent.clear();
            link_event(e.type, e.status);
            EXPECT_EQ(get(d), "MIVO Bar");
            EXPECT_EQ(g_cloud.sent, e.sends ? std::vector<std::string>{kDoc} : std::vector<std::string>{})
                << (int)e.type << " " << (int)e.status;
        }
        g_cloud.sent.clear();
        EXPECT_EQ(set(d, "Desk \"A\""), DeviceNameErrorNone);
        EXPECT_EQ(set(d, "bad~name"), DeviceNameErrorIllegalChar);
        EXPECT_EQ(get(d), "Desk \"A\"");
        EXPECT_EQ(g_cloud.sent, std::vector<std::string>{"{\"name\":\"Desk \\\"A\\\"\"}"});

        /* A name that could not be saved yet is not published; the retry that saves it is. */
        g_cloud.sent.clear();
        host_board_fault_set("emmc_transfer_error", true);
        EXPECT_EQ(set(d, "Unsaved"), DeviceNameErrorSaveFailed);
        get(d);
        EXPECT_EQ(g_cloud.sent, std::vector<std::string>{}) << "published after a failed save";
        host_board_fault_set("emmc_transfer_error", false);
        for(uint32_t waited = 0; g_cloud.sent.empty() && waited < 2 * SAVER_RETRY_MS; waited += 100) {
            tizo_delay_ms(100);
            get(d);
        }
        EXPECT_EQ(g_cloud.sent, std::vector<std::string>{"{\"name\":\"Unsaved\"}"});
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* The service waits for the link in a publish while the link, on its own thread, reports that it
 * came up linked and the service's one-message queue is full: the link must not wait for the
 * service, the caller of the first set has its answer though the link holds the publish, and
 * the latest name still goes out afterwards. */
TEST(DeviceName, ALinkEventWhileTheServiceWaitsForTheLinkNeverWaitsForTheService) {
    std::string image = storage_test::make_image("wait.img");
    TizoTestResult r = storage_test::run_storage(image, [](Storage*) {
        static DeviceName* d;
        d = start_service();
        g_cloud.hold = true;
        TizoThread* first = tizo_thread_alloc_ex("First", 2048, [](void*) -> int32_t {
            return set(d, "First");
        }, nullptr);
        tizo_thread_start(first);
        ASSERT_EQ(tizo_semaphore_acquire(g_cloud.entered, TizoWaitForever), TizoStatusOk);
        EXPECT_TRUE(tizo_thread_join(first)) << "answered before the cloud is";
        TizoThread* second = tizo_thread_alloc_ex("Second", 2048, [](void*) -> int32_t {
            return set(d, "Second");
        }, nullptr);
        tizo_thread_start(second);
        while(tizo_message_queue_get_count(d->queue) == 0) tizo_delay_ms(1);

        link_event(MqttEventTypeStatusChanged, MqttStatusConnectedLinked);
        g_cloud.hold = false;
        tizo_semaphore_release(g_cloud.release);
        EXPECT_TRUE(tizo_thread_join(second));
        EXPECT_EQ(tizo_thread_get_return_code(first), DeviceNameErrorNone);
        EXPECT_EQ(tizo_thread_get_return_code(second), DeviceNameErrorNone);
        tizo_thread_free(first);
        tizo_thread_free(second);
        EXPECT_EQ(get(d), "Second");
        const std::vector<std::string> expected = {"{\"name\":\"First\"}", "{\"name\":\"Second\"}"};
        EXPECT_EQ(g_cloud.sent, expected);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A caller that may not wait without limit (the web server's thread) gets "no answer" in time
 * while the service is held; the set it gave up on is still applied once the service is free,
 * and the abandoned call is freed by the service (the sanitized build's leak check sees it). */
TEST(DeviceName, ABoundedCallGivesUpInTimeAndLeavesTheServiceNothingToWriteTo) {
    std::string image = storage_test::make_image("bounded.img");
    TizoTestResult r = storage_test::run_storage(image, [](Storage*) {
        static DeviceName* d;
        d = start_service();
        TizoString* name = tizo_string_alloc();
        tizo_string_set_str(name, "Before");
        DeviceNameError error = DeviceNameErrorSaveFailed;
        ASSERT_TRUE(device_name_set_within(d, name, 1000, &error));
        EXPECT_EQ(error, DeviceNameErrorNone);

        /* The service now waits in a publish; a set queued behind nothing but that wait. */
        g_cloud.hold = true;
        TizoThread* held = tizo_thread_alloc_ex("Held", 2048, [](void*) -> int32_t { return set(d, "Held"); }, nullptr);
        tizo_thread_start(held);
        ASSERT_EQ(tizo_semaphore_acquire(g_cloud.entered, TizoWaitForever), TizoStatusOk);
        tizo_string_set_str(name, "Late");
        uint32_t start = tizo_get_tick();
        EXPECT_FALSE(device_name_set_within(d, name, 200, &error));
        EXPECT_FALSE(device_name_get_within(d, name, 200));
        EXPECT_LE(tizo_get_tick() - start, 450u);

        g_cloud.hold = false;
        tizo_semaphore_release(g_cloud.release);
        EXPECT_TRUE(tizo_thread_join(held));
        tizo_thread_free(held);
        ASSERT_TRUE(device_name_get_within(d, name, 1000));
        EXPECT_STREQ(tizo_string_get_cstr(name), "Late") << "the set given up on came after Held";
        tizo_string_set_str(name, "bad~name");
        ASSERT_TRUE(device_name_set_within(d, name, 1000, &error));
        EXPECT_EQ(error, DeviceNameErrorIllegalChar);
        tizo_string_free(name);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
