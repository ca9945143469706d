/* MQTT 5 packets as the broker delivers them to the service: decoded by the client, then the
 * service's reading of a PUBLISH (its bare topic, Response Topic, Correlation Data, Message Expiry
 * Interval) and of the link messages' JSON. */
#include <cstddef>
#include <cstdint>

#include <tizo_fuzz.h>

#include "../mqtt_i.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        struct mg_mqtt_message mm;
        if(mg_mqtt_parse(data, size, 5, &mm) != MQTT_OK || mm.cmd != MQTT_CMD_PUBLISH) return;
        struct mg_str bare;
        mqtt_bare_topic(mm.topic, &bare);
        if(bare.len > mm.topic.len) TIZO_FUZZ_FAULT();
        MqttMessage message = {&mm, nullptr};
        TizoString* text = tizo_string_alloc();
        mqtt_message_get_string_property(&message, MqttPropertyTypeResponseTopic, text);
        size_t correlation_size = 0;
        const void* correlation = mqtt_message_get_binary_property(&message, MqttPropertyTypeCorrelationData, &correlation_size);
        const char* packet = mm.dgram.buf;
        if(correlation != nullptr && (static_cast<const char*>(correlation) < packet ||
                                         static_cast<const char*>(correlation) + correlation_size > packet + mm.dgram.len)) {
            TIZO_FUZZ_FAULT();
        }
        if(mqtt_message_hold(&message).connection != 0) TIZO_FUZZ_FAULT();
        uint32_t expiry = 0;
        mqtt_message_get_integer_property(&message, MqttPropertyTypeExpiryInterval, &expiry);
        tizo_string_free(text);
        char* code = mg_json_get_str(mm.data, "$.code");
        mg_free(code);
    });
    return 0;
}
