/* Stream request payloads as the cloud sends them, through the rate limit reader. */
#include <cstddef>
#include <cstdint>

#include <mqtt_streaming.h>
#include <tizo_fuzz.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        RateLimiterLimit limit = mqtt_streaming_parse_limit(data, size);
        if(limit.max_packet_count == 0 && limit.period_ms != 0) TIZO_FUZZ_FAULT();
    });
    return 0;
}
