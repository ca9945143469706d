/* "MqttHttpProxySrv" sleeps until what it waits for comes: a request handed over by the cloud
 * link's thread, or room on the link for a reply that had to wait. The link here is a stand-in
 * record "mqtt" (this file's definitions of the calls the proxy makes take the place of the
 * service's), so that a test decides when the link is busy and when it has room again; the proxy
 * itself runs as on the device, on virtual time. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_kernel.h>
#include <lwip_port.h>
#include <mongoose.h>
#include <mqtt.h>
#include <mqtt_http_proxy.h>
#include <network.h>
#include <tizo.h>
#include <tizo_test.h>

/* A PUBLISH as the link hands it to a subscription. */
struct MqttMessage {
    std::string data;
    std::string response_topic;
    std::string correlation;
};

/* The stand-in link: publishes are kept, and refused as Busy while `busy` is set. */
struct Mqtt {
    TizoPubSub* pubsub = nullptr;
    MqttSubscriptionCallback callback = nullptr;
    void* callback_context = nullptr;
    bool busy = false;
    unsigned attempts = 0;
    std::vector<std::string> replies;
    std::vector<std::string> correlations;
    unsigned releases = 0;
    /* Given once per reply that got through. */
    TizoSemaphore* replied = nullptr;
};

namespace {

MqttPublishStatus fake_publish(Mqtt* mqtt, const void* data, size_t size, const MqttProperty* properties, size_t count) {
    mqtt->attempts++;
    if(mqtt->busy) return MqttPublishStatusBusy;
    mqtt->replies.emplace_back(static_cast<const char*>(data), size);
    for(size_t i = 0; i < count; i++) {
        if(properties[i].type != MqttPropertyTypeCorrelationData) continue;
        mqtt->correlations.emplace_back(static_cast<const char*>(properties[i].data), properties[i].size);
    }
    tizo_semaphore_release(mqtt->replied);
    return MqttPublishStatusOk;
}

} // namespace

extern "C" {

MqttSubscription* mqtt_subscribe(Mqtt* instance, MqttQos, const char*, MqttSubscriptionCallback callback, void* context) {
    instance->callback = callback;
    instance->callback_context = context;
    return reinterpret_cast<MqttSubscription*>(instance);
}

TizoPubSub* mqtt_get_pubsub(Mqtt* instance) {
    return instance->pubsub;
}

MqttPublishStatus mqtt_publish_with_status(Mqtt* instance, MqttQos, const char*, const void* data, size_t size,
    const MqttProperty* properties, size_t count) {
    return fake_publish(instance, data, size, properties, count);
}

MqttPublishStatus mqtt_publish_past_limit(Mqtt* instance, MqttQos, const char*, const void* data, size_t size,
    const MqttProperty* properties, size_t count) {
    const bool busy = instance->busy;
    instance->busy = false;
    MqttPublishStatus status = fake_publish(instance, data, size, properties, count);
    instance->busy = busy;
    return status;
}

void mqtt_release(Mqtt* instance, MqttHold hold) {
    if(hold.connection != 0) instance->releases++;
}

const void* mqtt_message_get_data(const MqttMessage* message, size_t* size) {
    *size = message->data.size();
    return message->data.data();
}

bool mqtt_message_get_string_property(const MqttMessage* message, MqttPropertyType, TizoString* value) {
    if(message->response_topic.empty()) return false;
    tizo_string_set_str(value, message->response_topic.c_str());
    return true;
}

const void* mqtt_message_get_binary_property(const MqttMessage* message, MqttPropertyType, size_t* size) {
    *size = message->correlation.size();
    return message->correlation.empty() ? nullptr : message->correlation.data();
}

MqttHold mqtt_message_hold(const MqttMessage*) {
    return MqttHold{1, 1, 1};
}

/* No web server runs here: the proxy refuses what it cannot replay with a reply of its own,
 * which is all these tests need to see a request taken. */
uint16_t web_srv_get_port(void) {
    return 0;
}

} // extern "C"

namespace {

uint64_t switches_in(const char* name) {
    std::vector<HostKernelTaskSwitches> tasks(64);
    tasks.resize(host_kernel_task_switches(tasks.data(), tasks.size()));
    for(const HostKernelTaskSwitches& t : tasks) {
        if(strcmp(t.name, name) == 0) return t.switches_in;
    }
    return 0;
}

/* Starts the proxy against the stand-in link and waits until it has subscribed. */
void start_proxy(Mqtt* mqtt) {
    lwip_host_stack_reset();
    network_on_system_start();
    mqtt->pubsub = tizo_pubsub_alloc();
    mqtt->replied = tizo_semaphore_alloc(16, 0);
    tizo_record_create(RECORD_MQTT, mqtt);
    TizoThread* proxy = tizo_thread_alloc_ex("MqttHttpProxySrv", 4096, mqtt_http_proxy_srv, nullptr);
    tizo_thread_start(proxy);
    while(mqtt->callback == nullptr) tizo_delay_ms(10);
    /* The proxy runs for good, as on the device. */
    tizo_test_heap_mark();
}

/* A request handed over on the link's thread, as a message from the cloud. */
void deliver(Mqtt* mqtt, const char* correlation) {
    MqttMessage message{"GET /api/name HTTP/1.1\r\n\r\n", "cloud/replies", correlation};
    mqtt->callback(&message, mqtt->callback_context);
}

constexpr uint32_t kAsleepMs = 60000;

/* Asleep, it is never switched in; a request handed over meanwhile is taken at once, without a
 * timer to find it, and answered with its correlation data. */
TEST(MqttHttpProxyWake, TakesARequestHandedOverWhileItSleeps) {
    static Mqtt mqtt;
    mqtt = Mqtt();
    TizoTestResult r = tizo_test_run([] {
        start_proxy(&mqtt);
        tizo_delay_ms(1000);
        uint64_t before = switches_in("MqttHttpProxySrv");
        tizo_delay_ms(kAsleepMs);
        EXPECT_EQ(switches_in("MqttHttpProxySrv"), before) << "woken with nothing to do";
        for(const char* correlation : {"first", "second"}) {
            deliver(&mqtt, correlation);
            /* Without a time-out: nothing but the request can bring the reply. */
            ASSERT_EQ(tizo_semaphore_acquire(mqtt.replied, TizoWaitForever), TizoStatusOk);
            tizo_delay_ms(kAsleepMs);
        }
        ASSERT_EQ(mqtt.replies.size(), 2u);
        EXPECT_NE(mqtt.replies[0].find("422"), std::string::npos) << mqtt.replies[0];
        EXPECT_EQ(mqtt.correlations, (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(mqtt.releases, 2u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

/* A reply the link has no room for waits without being offered again and again, and goes out
 * once the link says it has room. */
TEST(MqttHttpProxyWake, AReplyWaitsForRoomOnTheLink) {
    static Mqtt mqtt;
    mqtt = Mqtt();
    TizoTestResult r = tizo_test_run([] {
        start_proxy(&mqtt);
        mqtt.busy = true;
        deliver(&mqtt, "parked");
        while(mqtt.attempts == 0) tizo_delay_ms(1);
        uint64_t before = switches_in("MqttHttpProxySrv");
        tizo_delay_ms(kAsleepMs);
        EXPECT_EQ(mqtt.attempts, 1u) << "offered again with no room on the link";
        EXPECT_EQ(switches_in("MqttHttpProxySrv"), before);
        EXPECT_TRUE(mqtt.replies.empty());
        EXPECT_EQ(mqtt.releases, 0u) << "its acknowledgement went before its reply";
        mqtt.busy = false;
        MqttEvent room = {};
        room.type = MqttEventTypeRoomToSend;
        tizo_pubsub_publish(mqtt.pubsub, &room);
        ASSERT_EQ(tizo_semaphore_acquire(mqtt.replied, TizoWaitForever), TizoStatusOk);
        EXPECT_EQ(mqtt.correlations, (std::vector<std::string>{"parked"}));
        EXPECT_EQ(mqtt.attempts, 2u);
        tizo_delay_ms(100);
        EXPECT_EQ(mqtt.releases, 1u);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

} // namespace
