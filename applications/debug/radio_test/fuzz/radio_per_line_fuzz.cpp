/* What the co-processor's shell prints during a packet-error-rate test, cut into lines as the
 * session's worker cuts it (line feed or escape ends a line, carriage returns dropped): a line is
 * taken only when it names one of the counters. */
#include <cstdint>
#include <cstring>
#include <string>

#include <radio_per_cli.h>
#include <tizo_fuzz.h>

namespace {

void check(const uint8_t* data, size_t size) {
    RadioPerStat stats[RADIO_PER_STATS_COUNT] = {
        {"start_app:", {0}}, {"tx_dones:", {0}}, {"crc_fail_cnt:", {0}}, {"crc_pass_cnt:", {0}}, {"rssi:", {0}}};
    TizoString* line = tizo_string_alloc();
    std::string raw;
    for(size_t i = 0; i <= size; i++) {
        const uint8_t c = i < size ? data[i] : '\n';
        if(c == '\r') continue;
        if(c != '\n' && c != 27) {
            tizo_string_push_back(line, (char)c);
            raw.push_back((char)c);
            continue;
        }
        const bool parsed = radio_per_cli_parse_msg(stats, line);
        bool named = false;
        for(const RadioPerStat& s : stats) named = named || raw.find(s.key) != std::string::npos;
        if(parsed && !named) TIZO_FUZZ_FAULT();
        tizo_string_reset(line);
        raw.clear();
    }
    tizo_string_free(line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { check(data, size); });
    return 0;
}
