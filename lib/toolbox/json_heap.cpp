/* The JSON library on the firmware heap, and the parse of outside input within a budget of it. */
#include <cJSON.h>

#include "json_strings_i.h"
#include "toolbox.h"

#define TAG "Json"

void json_use_firmware_heap(void) {
    /* Under a budget in force (json_parse) these refuse instead of crashing, and the library
     * gives up the parse with what it had freed. */
    cJSON_Hooks hooks = {memmgr_budget_hook_alloc, memmgr_budget_hook_free};
    cJSON_InitHooks(&hooks);
}

JsonParseStatus json_parse(const char* text, size_t length, const char* name, struct cJSON** root) {
    tizo_check(root);
    *root = nullptr;
    if(!text) return JsonParseStatusInvalid;
    MemmgrBudget budget;
    const size_t limit = memmgr_budget_input_limit();
    memmgr_budget_begin(&budget, limit);
    cJSON* parsed = cJSON_ParseWithLength(text, length);
    memmgr_budget_end(&budget);
    if(budget.refused) {
        /* Refused on the way, the library returns what it had built so far, or nothing. */
        cJSON_Delete(parsed);
        if(!budget.too_large) return JsonParseStatusNotNow;
        /* Inside a budget of its own (a request's) the refusal is its owner's to answer: a
         * peer sending such bodies does not fill the log as well. */
        if(name && !budget.outer) {
            TIZO_LOG_E(TAG, "%s is too large to take: its %zu bytes of JSON need more than the %zu bytes of memory one input may have",
                name, length, limit);
        }
        return JsonParseStatusTooLarge;
    }
    if(!parsed) return JsonParseStatusInvalid;
    if(!json_strings_mark(text, length, parsed)) {
        cJSON_Delete(parsed);
        return JsonParseStatusInvalid;
    }
    *root = parsed;
    return JsonParseStatusOk;
}
