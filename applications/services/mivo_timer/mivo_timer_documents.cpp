/* The profile and snapshot JSON documents. */
#include <cJSON.h>

#include <cmath>
#include <cstring>

#include <toolbox.h>

#include "mivo_timer_documents.h"
#include "mivo_timer_documents_i.h"

namespace {

// Indexed by MivoTimerMode when writing, and the index found is cast back to the mode when
// reading, so the order must follow the enum.
const char* const kModeNames[] = {"INFINITE", "SIMPLE", "INTERVAL"};
// Indexed by MivoTimerSnapshotType. NOT_STARTED comes first, so the indexes are one higher than in
// kModeNames: "SIMPLE" is 1 there and 2 here, and the two tables cannot stand in for each other.
const char* const kSnapshotTypeNames[] = {"NOT_STARTED", "INFINITE", "SIMPLE", "INTERVAL"};

/* Numbers from outside are cut towards zero and held at the type's limits, as the processor's
 * own conversion does, so no text can make a conversion undefined. */
double cut(double number) {
    return std::isnan(number) ? 0.0 : std::trunc(number);
}

// For example 1500.9 gives 1500, -5 gives 0 and 1e10 gives 4294967295. The limits are tested
// before the cast, because casting a double that the integer type cannot hold is undefined.
uint32_t to_u32(double number) {
    number = cut(number);
    if(number <= 0) return 0;
    if(number >= 4294967295.0) return UINT32_MAX;
    return (uint32_t)number;
}

int32_t to_i32(double number) {
    number = cut(number);
    if(number <= -2147483648.0) return INT32_MIN;
    if(number >= 2147483647.0) return INT32_MAX;
    return (int32_t)number;
}

int64_t to_i64(double number) {
    number = cut(number);
    // The upper limit has no exact double and rounds up to 2^63, one more than INT64_MAX. Testing
    // with >= catches that value too; the next lower double is 2^63 - 1024, which fits the cast.
    if(number <= -9223372036854775808.0) return INT64_MIN;
    if(number >= 9223372036854775807.0) return INT64_MAX;
    return (int64_t)number;
}

// Copies at most size - 1 bytes and always terminates, so size must be at least 1. Longer text is
// shortened without notice, and strnlen keeps the read within that limit when the source has no
// terminator.
void copy_cut(char* field, size_t size, const char* text) {
    const size_t length = strnlen(text, size - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

/* A fixed-size text field as a C string, even when it lacks its terminator. */
void add_text(cJSON* object, const char* key, const char* field, size_t size) {
    // size must not exceed this buffer. A field filled to its last byte without a terminator loses
    // that byte: 33 such bytes come out as the first 32.
    char copy[256];
    copy_cut(copy, size, field);
    cJSON_AddStringToObject(object, key, copy);
}

// The plain cJSON lookup ignores case; this one makes "Title" and "title" different keys. A
// missing key gives null, which the cJSON type tests in the readers treat as a wrong type.
const cJSON* member(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

bool read_number(const cJSON* object, const char* key, double* number) {
    const cJSON* item = member(object, key);
    if(!cJSON_IsNumber(item)) return false;
    *number = item->valuedouble;
    return true;
}

// Fails only for a missing key or a wrong type. A number out of range is held at the limit and
// still counts as read, so range checks belong to the caller.
bool read_u32(const cJSON* object, const char* key, uint32_t* value) {
    double number;
    if(!read_number(object, key, &number)) return false;
    *value = to_u32(number);
    return true;
}

bool read_bool(const cJSON* object, const char* key, bool* value) {
    const cJSON* item = member(object, key);
    // Only JSON true and false pass; a 1 or "true" is refused.
    if(!cJSON_IsBool(item)) return false;
    *value = cJSON_IsTrue(item);
    return true;
}

const char* read_string(const cJSON* object, const char* key) {
    return json_text(member(object, key));
}

cJSON* app_config_object(const MivoAppConfig* config) {
    cJSON* object = cJSON_CreateObject();
    add_text(object, "theme", config->theme_name, sizeof(config->theme_name));
    cJSON_AddBoolToObject(object, "show_work_phase_only", config->is_show_work_only_enabled);
    cJSON_AddBoolToObject(object, "trigger_smart_home", config->is_smart_home_enabled);
    return object;
}

bool read_app_config_object(const cJSON* object, MivoAppConfig* config) {
    if(!cJSON_IsObject(object)) return false;
    const char* theme = read_string(object, "theme");
    // Filled aside and copied at the end, so config keeps its old content when a key is missing. A
    // theme name that is too long is shortened, not refused.
    MivoAppConfig read = {};
    if(!theme || !read_bool(object, "show_work_phase_only", &read.is_show_work_only_enabled) ||
       !read_bool(object, "trigger_smart_home", &read.is_smart_home_enabled)) {
        return false;
    }
    copy_cut(read.theme_name, sizeof(read.theme_name), theme);
    *config = read;
    return true;
}

void add_interval_keys(cJSON* object, const MivoTimerIntervalConfig* interval) {
    cJSON_AddNumberToObject(object, "interval_work_ms", interval->work_time_ms);
    cJSON_AddNumberToObject(object, "interval_rest_ms", interval->rest_time_ms);
    cJSON_AddNumberToObject(object, "interval_work_cycles_count", interval->cycles_count);
    cJSON_AddBoolToObject(object, "is_autostart_enabled", interval->is_autostart_enabled);
}

// Stops at the first key that fails, with the earlier fields already written. The caller must
// therefore discard the record on false or pass a temporary one.
bool read_interval_keys(const cJSON* object, MivoTimerIntervalConfig* interval) {
    return read_u32(object, "interval_work_ms", &interval->work_time_ms) &&
           read_u32(object, "interval_rest_ms", &interval->rest_time_ms) &&
           read_u32(object, "interval_work_cycles_count", &interval->cycles_count) &&
           read_bool(object, "is_autostart_enabled", &interval->is_autostart_enabled);
}

// Consumes the tree: root and everything attached to it is deleted here, and the caller owns only
// the returned text.
char* print(cJSON* root) {
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    tizo_check(text);
    return text;
}

cJSON* parse(const char* text, size_t length) {
    // Starts as null so that a text that yields no tree returns null. The readers refuse that
    // through cJSON_IsObject, and cJSON_Delete accepts it, so the callers need no branch of their
    // own.
    cJSON* root = nullptr;
    json_parse(text, length, "A Mivo timer document", &root);
    return root;
}

// Used when a snapshot has no usable settings object. It differs from the all-zero settings a
// profile gets in that case: here the theme is "mivo" and the smart home is on.
void fill_default_snapshot_app_config(MivoAppConfig* config) {
    memset(config, 0, sizeof(*config));
    copy_cut(config->theme_name, sizeof(config->theme_name), "mivo");
    config->is_smart_home_enabled = true;
    config->is_show_work_only_enabled = false;
}

bool read_snapshot(const cJSON* root, MivoTimerSnapshot* snapshot) {
    if(!cJSON_IsObject(root)) return false;
    const cJSON* body = member(root, "snapshot");
    if(!cJSON_IsObject(body)) return false;
    const char* type = read_string(body, "type");
    if(!type) return false;
    // -1 marks an unknown type, since 0 is already NOT_STARTED.
    int found = -1;
    for(int i = 0; i < (int)COUNT_OF(kSnapshotTypeNames); i++) {
        if(strcmp(type, kSnapshotTypeNames[i]) == 0) found = i;
    }
    if(found < 0) return false;
    // Clears the parts that the type does not use, so a NOT_STARTED snapshot ends up with an empty
    // card id and is_paused false.
    memset(snapshot, 0, sizeof(*snapshot));
    snapshot->type = (MivoTimerSnapshotType)found;
    if(snapshot->type != MivoTimerSnapshotTypeNotStarted) {
        const char* card_id = read_string(body, "card_id");
        // The length must match exactly, because the memcpy below takes the full field size
        // including the terminator. A shorter id would make it read past the string.
        if(!card_id || strlen(card_id) != MIVO_TIMER_CARD_ID_SIZE - 1) return false;
        memcpy(snapshot->common.card_id, card_id, MIVO_TIMER_CARD_ID_SIZE);
        if(!read_bool(body, "is_paused", &snapshot->common.is_paused)) return false;
    }
    if(snapshot->type == MivoTimerSnapshotTypeSimple) {
        if(!read_u32(body, "time_left_ms", &snapshot->simple.time_left_ms)) return false;
    }
    if(snapshot->type == MivoTimerSnapshotTypeInterval) {
        MivoTimerSnapshotInterval* interval = &snapshot->interval;
        if(!read_u32(body, "current_interval", &interval->state.index) ||
           !read_u32(body, "current_interval_time_total_ms", &interval->state.time_total_ms) ||
           !read_u32(body, "current_interval_time_left_ms", &interval->state.time_left_ms)) {
            return false;
        }
        // The configuration sits in its own object beside the running interval's state. Its "type"
        // key is written by the serializer but not looked at here.
        const cJSON* settings = member(body, "interval_settings");
        if(!cJSON_IsObject(settings) || !read_interval_keys(settings, &interval->config)) return false;
    }
    // Missing or malformed settings do not spoil the snapshot: the defaults replace the whole
    // object, even if only one of its keys was wrong.
    if(!read_app_config_object(member(body, "mivo_bar_settings"), &snapshot->app_config)) {
        fill_default_snapshot_app_config(&snapshot->app_config);
    }
    double timestamp;
    // The timestamp sits on the root, beside "snapshot" and not inside it, and is required for
    // every type, including NOT_STARTED.
    if(!read_number(root, "snapshot_timestamp_ms", &timestamp)) return false;
    snapshot->timestamp_ms = to_i64(timestamp);
    return true;
}

bool read_profile(const cJSON* root, MivoTimerProfile* profile) {
    if(!cJSON_IsObject(root)) return false;
    memset(profile, 0, sizeof(*profile));
    double sort_order;
    if(!read_number(root, "sort_order", &sort_order)) return false;
    profile->metadata.sort_order = to_i32(sort_order);
    const char* title = read_string(root, "title");
    const char* id = read_string(root, "id");
    if(!title || !id) return false;
    copy_cut(profile->metadata.title, sizeof(profile->metadata.title), title);
    // Unlike a snapshot's card id, this one may have any length here and is cut to the field; an
    // empty one also passes.
    copy_cut(profile->metadata.card_id, sizeof(profile->metadata.card_id), id);
    if(!mivo_timer_timer_config_from_json(member(root, "timer_settings"), &profile->timer_config)) return false;
    const cJSON* app_config = member(root, "mivo_bar_settings");
    // An absent or null settings object gives zeroed settings, while one that is present but
    // malformed refuses the whole profile.
    if(app_config == nullptr || cJSON_IsNull(app_config)) {
        memset(&profile->app_config, 0, sizeof(profile->app_config));
    } else if(!read_app_config_object(app_config, &profile->app_config)) {
        return false;
    }
    double timestamp;
    if(!read_number(root, "profile_timestamp_ms", &timestamp)) return false;
    profile->timestamp_ms = to_i64(timestamp);
    return true;
}

} // namespace

// The check keeps the mode within kModeNames. Infinite has no keys beyond "type". The caller owns
// the returned object until it attaches it to a parent.
cJSON* mivo_timer_timer_config_to_json(const MivoTimerConfig* config) {
    tizo_check(config->mode < MivoTimerModeMax);
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "type", kModeNames[config->mode]);
    if(config->mode == MivoTimerModeSimple) {
        cJSON_AddNumberToObject(object, "total_time_ms", config->simple.total_time_ms);
    } else if(config->mode == MivoTimerModeInterval) {
        add_interval_keys(object, &config->interval);
    }
    return object;
}

bool mivo_timer_timer_config_from_json(const cJSON* object, MivoTimerConfig* config) {
    if(!cJSON_IsObject(object)) return false;
    const char* type = read_string(object, "type");
    if(!type) return false;
    MivoTimerConfig read = {};
    // MivoTimerModeMax stands for "no name matched" and falls to the default case below. For
    // example {"type":"SIMPLE","total_time_ms":1500000} matches index 1 and gives a simple timer
    // of 25 minutes, while "simple" in lower case is refused.
    read.mode = MivoTimerModeMax;
    for(int i = 0; i < (int)COUNT_OF(kModeNames); i++) {
        if(strcmp(type, kModeNames[i]) == 0) read.mode = (MivoTimerMode)i;
    }
    switch(read.mode) {
    case MivoTimerModeInfinite: break;
    case MivoTimerModeSimple:
        if(!read_u32(object, "total_time_ms", &read.simple.total_time_ms)) return false;
        break;
    case MivoTimerModeInterval:
        if(!read_interval_keys(object, &read.interval)) return false;
        break;
    default: return false;
    }
    *config = read;
    return true;
}

extern "C" {

char* mivo_timer_profile_serialize(const MivoTimerProfile* profile) {
    tizo_check(profile);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "sort_order", profile->metadata.sort_order);
    add_text(root, "title", profile->metadata.title, sizeof(profile->metadata.title));
    add_text(root, "id", profile->metadata.card_id, sizeof(profile->metadata.card_id));
    // Attaching hands the object over to root, so the single delete in print frees the whole tree.
    cJSON_AddItemToObject(root, "timer_settings", mivo_timer_timer_config_to_json(&profile->timer_config));
    cJSON_AddItemToObject(root, "mivo_bar_settings", app_config_object(&profile->app_config));
    // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53
    // (9007199254740992), far above present-day millisecond timestamps.
    cJSON_AddNumberToObject(root, "profile_timestamp_ms", (double)profile->timestamp_ms);
    return print(root);
}

char* mivo_timer_snapshot_serialize(const MivoTimerSnapshot* snapshot) {
    tizo_check(snapshot);
    // Keeps the type within kSnapshotTypeNames, which it indexes below.
    tizo_check(snapshot->type < MivoTimerSnapshotTypeMax);
    cJSON* root = cJSON_CreateObject();
    cJSON* body = cJSON_AddObjectToObject(root, "snapshot");
    cJSON_AddStringToObject(body, "type", kSnapshotTypeNames[snapshot->type]);
    if(snapshot->type != MivoTimerSnapshotTypeNotStarted) {
        add_text(body, "card_id", snapshot->common.card_id, sizeof(snapshot->common.card_id));
        cJSON_AddBoolToObject(body, "is_paused", snapshot->common.is_paused);
    }
    if(snapshot->type == MivoTimerSnapshotTypeSimple) {
        cJSON_AddNumberToObject(body, "time_left_ms", snapshot->simple.time_left_ms);
    } else if(snapshot->type == MivoTimerSnapshotTypeInterval) {
        const MivoTimerSnapshotInterval* interval = &snapshot->interval;
        cJSON_AddNumberToObject(body, "current_interval", interval->state.index);
        cJSON_AddNumberToObject(body, "current_interval_time_total_ms", interval->state.time_total_ms);
        cJSON_AddNumberToObject(body, "current_interval_time_left_ms", interval->state.time_left_ms);
        cJSON* settings = cJSON_AddObjectToObject(body, "interval_settings");
        cJSON_AddStringToObject(settings, "type", "INTERVAL");
        add_interval_keys(settings, &interval->config);
    }
    cJSON_AddItemToObject(body, "mivo_bar_settings", app_config_object(&snapshot->app_config));
    cJSON_AddNumberToObject(root, "snapshot_timestamp_ms", (double)snapshot->timestamp_ms);
    return print(root);
}

// The tree is deleted whether or not the reading succeeded; the profile holds copies of the texts,
// so nothing in it points into the tree.
bool mivo_timer_profile_deserialize(MivoTimerProfile* profile, const char* text, size_t length) {
    tizo_check(profile);
    cJSON* root = parse(text, length);
    const bool ok = read_profile(root, profile);
    cJSON_Delete(root);
    return ok;
}

// A false result can come after some fields were written, as late as the timestamp, so the caller
// must not use the snapshot then.
bool mivo_timer_snapshot_deserialize(MivoTimerSnapshot* snapshot, const char* text, size_t length) {
    tizo_check(snapshot);
    cJSON* root = parse(text, length);
    const bool ok = read_snapshot(root, snapshot);
    cJSON_Delete(root);
    return ok;
}

} // extern "C"
