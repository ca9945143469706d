#include "lottie_slots.h"

#include <cJSON.h>
#include <tizo.h>

#include <memory>

namespace {

struct JsonDeleter {
    void operator()(cJSON* json) const {
        cJSON_Delete(json);
    }
};

/* Replaces every slot reference under node; slots may be NULL. */
void resolve(cJSON* node, const cJSON* slots) {
    for(cJSON* child = node->child; child; child = child->next) {
        if(child == slots) continue;
        if(cJSON_IsObject(child)) {
            const cJSON* sid = cJSON_GetObjectItemCaseSensitive(child, "sid");
            const cJSON* slot = cJSON_IsString(sid) ? cJSON_GetObjectItemCaseSensitive(slots, sid->valuestring) : nullptr;
            const cJSON* value = cJSON_GetObjectItemCaseSensitive(slot, "p");
            if(value) {
                cJSON* copy = cJSON_Duplicate(value, true);
                /* In an object the replacement takes over the key (the function copies it). */
                bool replaced = copy && (cJSON_IsObject(node) ?
                                             cJSON_ReplaceItemInObjectCaseSensitive(node, child->string, copy) :
                                             cJSON_ReplaceItemViaPointer(node, child, copy));
                if(replaced) {
                    child = copy;
                    continue;
                }
                cJSON_Delete(copy);
            }
        }
        if(cJSON_IsObject(child) || cJSON_IsArray(child)) resolve(child, slots);
    }
}

} // namespace

namespace {

bool resolve_document(const std::string& document, const char* overrides, std::string* out) {
    std::unique_ptr<cJSON, JsonDeleter> doc(cJSON_ParseWithLength(document.data(), document.size()));
    if(!cJSON_IsObject(doc.get())) return false;
    cJSON* slots = cJSON_GetObjectItemCaseSensitive(doc.get(), "slots");
    if(overrides) {
        std::unique_ptr<cJSON, JsonDeleter> given(cJSON_Parse(overrides));
        if(!cJSON_IsObject(given.get()) || !given->child) return false;
        for(const cJSON* slot = given->child; slot; slot = slot->next) {
            if(!cJSON_IsObject(slot) || !cJSON_GetObjectItemCaseSensitive(slot, "p")) return false;
        }
        int matched = 0;
        for(const cJSON* slot = given->child; slot; slot = slot->next) {
            cJSON* target = cJSON_GetObjectItemCaseSensitive(slots, slot->string);
            if(!cJSON_IsObject(target)) continue;
            cJSON* copy = cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(slot, "p"), true);
            if(!copy) return false;
            if(cJSON_GetObjectItemCaseSensitive(target, "p"))
                cJSON_ReplaceItemInObjectCaseSensitive(target, "p", copy);
            else
                cJSON_AddItemToObject(target, "p", copy);
            matched++;
        }
        if(matched == 0) return false;
    }
    if(slots) resolve(doc.get(), slots);
    char* text = cJSON_PrintUnformatted(doc.get());
    if(!text) return false;
    out->assign(text);
    cJSON_free(text);
    return true;
}

} // namespace

LottieSlotsStatus lottie_slots_resolve(const std::string& document, const char* overrides, std::string* out) {
    /* The tree, its copies and its printed text all grow with the document, which comes from a
     * file anyone with storage access may have written. */
    MemmgrBudget budget;
    memmgr_budget_begin(&budget, memmgr_budget_input_limit());
    const bool resolved = resolve_document(document, overrides, out);
    memmgr_budget_end(&budget);
    if(budget.refused) return LottieSlotsStatusNoMemory;
    return resolved ? LottieSlotsStatusOk : LottieSlotsStatusInvalid;
}
