/* Settings documents as they come off the card ({"version": n, "values": {...}}, or anything
 * else) through the loading of a tree with every setting type: whatever the text, loading fills
 * valid values, writes what it defaulted back into the document, and the values written then
 * load again unchanged; a document read late over values changed since keeps those changes. */
#include <cstdint>

#include <tizo_fuzz.h>
#include <toolbox.h>

#include "../tests/sample_settings.h"

namespace {

void load(const uint8_t* data, size_t size) {
    json_use_firmware_heap();
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    if(!root) return;
    /* The provider hands the "values" object to the tree; a document without one starts afresh. */
    cJSON* values = cJSON_GetObjectItemCaseSensitive(root, "values");
    if(!cJSON_IsObject(values)) {
        cJSON_Delete(root);
        return;
    }
    sample::Sample value;
    memset(&value, 0x5A, sizeof(value));
    setting_provider_internal_load(values, &sample::kRoot, &value);
    if(!setting_provider_internal_validate(&sample::kRoot, &value)) TIZO_FUZZ_FAULT();
    /* What the load wrote back is a document that loads without defaulting anything. */
    sample::Sample again;
    memset(&again, 0xA5, sizeof(again));
    if(setting_provider_internal_load(values, &sample::kRoot, &again)) TIZO_FUZZ_FAULT();
    if(!sample::same(again, value)) TIZO_FUZZ_FAULT();
    if(!setting_provider_internal_save(values, &sample::kRoot, &value)) TIZO_FUZZ_FAULT();
    cJSON_Delete(root);

    /* The same document read late, over values changed since the load that could not read it:
     * the changes stand, whatever the document holds under their names. */
    root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    values = cJSON_GetObjectItemCaseSensitive(root, "values");
    sample::Sample mine = sample::defaults();
    mine.level = 3;
    strcpy(mine.name, "changed since");
    setting_provider_internal_merge(values, &sample::kRoot, &mine, nullptr);
    sample::Sample merged;
    memset(&merged, 0x5A, sizeof(merged));
    setting_provider_internal_load(values, &sample::kRoot, &merged);
    if(merged.level != 3 || strcmp(merged.name, "changed since") != 0) TIZO_FUZZ_FAULT();
    cJSON_Delete(root);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] { load(data, size); });
    return 0;
}
