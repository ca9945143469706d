/* Lottie documents (a file anyone with storage access may write) and slot overrides through the
 * one-pass slot resolution, against a resolution over the document's whole tree: wherever both
 * take the input, the documents they give are the same JSON. An input is the document, then
 * optionally a NUL and the overrides. */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <cJSON.h>
#include "../lottie_slots.h"
#include <tizo.h>
#include <tizo_fuzz.h>
#include <toolbox.h>

namespace {

/* Every object below node naming a slot ({"sid": id}) replaced by a copy of the slot's "p". */
void resolve(cJSON* node, const cJSON* slots) {
    for(cJSON* child = node->child; child; child = child->next) {
        if(child == slots) continue;
        if(cJSON_IsObject(child)) {
            const cJSON* sid = cJSON_GetObjectItemCaseSensitive(child, "sid");
            const cJSON* slot = cJSON_IsString(sid) ? cJSON_GetObjectItemCaseSensitive(slots, sid->valuestring) : nullptr;
            const cJSON* value = cJSON_GetObjectItemCaseSensitive(slot, "p");
            if(value) {
                cJSON* copy = cJSON_Duplicate(value, true);
                /* In an object the replacement keeps the member's key. */
                cJSON_free(copy->string);
                copy->string = nullptr;
                if(child->string) {
                    copy->string = static_cast<char*>(cJSON_malloc(strlen(child->string) + 1));
                    strcpy(copy->string, child->string);
                }
                cJSON_ReplaceItemViaPointer(node, child, copy);
                child = copy;
                continue;
            }
        }
        if(cJSON_IsObject(child) || cJSON_IsArray(child)) resolve(child, slots);
    }
}

/* The whole tree resolved and printed, or "" when it is no object or an override does not
 * apply. */
std::string whole_tree(const std::string& document, const char* overrides) {
    cJSON* doc = cJSON_ParseWithLength(document.data(), document.size());
    std::string printed;
    cJSON* given = overrides ? cJSON_Parse(overrides) : nullptr;
    cJSON* slots = cJSON_GetObjectItemCaseSensitive(doc, "slots");
    bool ok = cJSON_IsObject(doc) && (!overrides || (cJSON_IsObject(given) && given->child));
    int matched = 0;
    for(cJSON* slot = ok && given ? given->child : nullptr; slot; slot = slot->next) {
        cJSON* value = cJSON_GetObjectItemCaseSensitive(slot, "p");
        ok = ok && cJSON_IsObject(slot) && value;
        cJSON* target = cJSON_GetObjectItemCaseSensitive(slots, slot->string);
        if(!ok || !cJSON_IsObject(target)) continue;
        if(cJSON_GetObjectItemCaseSensitive(target, "p"))
            cJSON_ReplaceItemInObjectCaseSensitive(target, "p", cJSON_Duplicate(value, true));
        else
            cJSON_AddItemToObject(target, "p", cJSON_Duplicate(value, true));
        matched++;
    }
    if(ok && (!overrides || matched)) {
        if(slots) resolve(doc, slots);
        char* text = cJSON_PrintUnformatted(doc);
        printed = text;
        cJSON_free(text);
    }
    cJSON_Delete(given);
    cJSON_Delete(doc);
    return printed;
}

void check(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(memchr(bytes, 0, size));
    const std::string document(bytes, nul ? (size_t)(nul - bytes) : size);
    const std::string overrides = nul ? std::string(nul + 1, size - document.size() - 1) : std::string();
    const char* given = nul ? overrides.c_str() : nullptr;
    std::string out;
    constexpr size_t kOutMax = 1u << 20;
    const LottieSlotsStatus status = lottie_slots_resolve(document, given, &out, kOutMax);
    if(status != LottieSlotsStatusOk) return;
    if(out.size() > kOutMax) TIZO_FUZZ_FAULT();
    const std::string expected = whole_tree(document, given);
    if(expected.empty()) return;
    cJSON* resolved = cJSON_ParseWithLength(out.data(), out.size());
    if(!resolved) TIZO_FUZZ_FAULT();
    char* text = cJSON_PrintUnformatted(resolved);
    const bool same = expected == text;
    cJSON_free(text);
    cJSON_Delete(resolved);
    if(!same) fprintf(stderr, "EXPECTED %s\nGOT %s\n", expected.c_str(), out.c_str());
    if(!same) TIZO_FUZZ_FAULT();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_setup([] { json_use_firmware_heap(); });
    tizo_fuzz_run([&] { check(data, size); });
    return 0;
}
