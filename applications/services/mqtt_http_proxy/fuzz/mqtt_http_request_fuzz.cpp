/* Raw HTTP requests as the cloud tunnels them, through the proxy's checks. */
#include <cstddef>
#include <cstdint>

#include <mqtt_http_proxy.h>
#include <tizo_fuzz.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { mqtt_http_proxy_is_valid_request(reinterpret_cast<const char*>(data), size); });
    return 0;
}
