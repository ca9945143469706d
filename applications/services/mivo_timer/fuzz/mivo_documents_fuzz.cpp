/* Mivo profile and snapshot documents from the cloud and the REST API, each input read as both:
 * a document that parses gives a record whose text form parses again to the same text, and the
 * engine's validity check runs on whatever was parsed. */
#include <cstdint>
#include <cstring>
#include <string>

#include <mivo_timer_documents.h>
#include <mivo_timer_engine.h>
#include <tizo_fuzz.h>
#include <toolbox.h>

namespace {

template <typename Record>
void round_trip(const char* text, size_t length, bool (*parse)(Record*, const char*, size_t),
    char* (*print)(const Record*), bool (*is_valid)(const Record*)) {
    Record record;
    memset(&record, 0x5A, sizeof(record));
    if(!parse(&record, text, length)) return;
    is_valid(&record);
    char* first = print(&record);
    if(!first) TIZO_FUZZ_FAULT();
    Record again;
    memset(&again, 0xA5, sizeof(again));
    if(!parse(&again, first, strlen(first))) TIZO_FUZZ_FAULT();
    char* second = print(&again);
    if(!second || strcmp(first, second) != 0) TIZO_FUZZ_FAULT();
    tizo_free(second);
    tizo_free(first);
}

void parse_both(const char* text, size_t length) {
    round_trip<MivoTimerProfile>(text, length, mivo_timer_profile_deserialize, mivo_timer_profile_serialize,
        mivo_timer_profile_is_valid);
    round_trip<MivoTimerSnapshot>(text, length, mivo_timer_snapshot_deserialize, mivo_timer_snapshot_serialize,
        mivo_timer_snapshot_is_valid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* A block of exactly the input: the parsers take a length, not a terminator. */
    tizo_fuzz_run([&] {
        json_use_firmware_heap();
        parse_both(reinterpret_cast<const char*>(data), size);
    });
    return 0;
}
