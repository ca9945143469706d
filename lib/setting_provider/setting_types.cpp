/* The nine setting types: validate, save, load and reset of one value on one JSON object node.
 * String values are never logged: they may be pass-phrases or tokens. */
#include <cstdio>
#include <cstring>

#include "setting_provider_i.h"
#include <toolbox.h>

// Moves single settings between a structure in memory and a JSON object node. Each entry point at
// the end checks the descriptor, adds its field_offset to the base address and picks the handler
// from kActions by type. The structure and union handlers call those entry points again for their
// members, so one call on the root walks the whole tree. A load handler that reports failure has
// its type's reset run on the same node and address, and the need to rewrite the file travels back
// up as the result. Structures and unions are saved into an object of their own, which joins the
// node only once it is complete.
#define TAG SETTING_PROVIDER_TAG

namespace {

// For log lines only: a structure or union may have no name, and a null pointer must not reach a
// "%s". JSON lookups use setting->name itself.
const char* name_of(const SettingProviderSetting* setting) {
    return setting->name ? setting->name : "<anonymous>";
}

// The cast is unchecked: T has to be the interface type that belongs to setting->type. The
// handlers keep to this because kActions pairs each type with the functions written for its
// interface.
template <typename T>
const T* interface_of(const SettingProviderSetting* setting) {
    return static_cast<const T*>(setting->interface);
}

// Byte pointers, so that a field_offset can be added directly. The overload below does the same
// for constant values and keeps them constant.
uint8_t* at(void* value) {
    return static_cast<uint8_t*>(value);
}

const uint8_t* at(const void* value) {
    return static_cast<const uint8_t*>(value);
}

/* Drops every member named key: a document from the card may name a key twice, and a copy left
 * behind would be the one read next time. */
void drop_members(cJSON* node, const char* key) {
    while(cJSON_GetObjectItemCaseSensitive(node, key)) cJSON_DeleteItemFromObjectCaseSensitive(node, key);
}

/* Writing a value always replaces the key's member: one of the same kind is updated in place,
 * anything else is deleted and a new member added at the end. */
void write_bool(cJSON* node, const char* key, bool value) {
    cJSON* member = cJSON_GetObjectItemCaseSensitive(node, key);
    if(member && cJSON_IsBool(member)) {
        // The low byte of a cJSON type holds the kind and the higher bits hold flags about who
        // owns the node's data and key. Only the low byte may change here, or the library would
        // free the wrong things later.
        member->type = (member->type & ~0xFF) | (value ? cJSON_True : cJSON_False);
        return;
    }
    // Reached when the key is absent or its first member is of another kind. An add does not look
    // for an existing key, so without the drop the old member would stay in front and be found
    // first.
    drop_members(node, key);
    cJSON_AddItemToObject(node, key, cJSON_CreateBool(value));
}

// A double holds every 32-bit int and every float exactly, so one writer serves both number types
// without loss.
void write_number(cJSON* node, const char* key, double value) {
    cJSON* member = cJSON_GetObjectItemCaseSensitive(node, key);
    if(member && cJSON_IsNumber(member)) {
        // Sets the node's double and its integer view together. Assigning valuedouble alone would
        // leave the old number in valueint, which Number<int>::from_json reads.
        cJSON_SetNumberHelper(member, value);
        return;
    }
    drop_members(node, key);
    cJSON_AddItemToObject(node, key, cJSON_CreateNumber(value));
}

void write_string(cJSON* node, const char* key, const char* value) {
    cJSON* member = cJSON_GetObjectItemCaseSensitive(node, key);
    // cJSON_SetValuestring returns null when it cannot change the node's text; the member is then
    // dropped and added anew like one of another kind.
    if(member && cJSON_IsString(member) && cJSON_SetValuestring(member, value)) return;
    drop_members(node, key);
    cJSON_AddItemToObject(node, key, cJSON_CreateString(value));
}

/* An object member: replaced where it stands, or added at the end. */
void write_object(cJSON* node, const char* key, cJSON* object) {
    // The node owns object from here on, so the caller must not delete it. The replace takes over
    // the old member's position and frees the old member with everything below it.
    if(cJSON_GetObjectItemCaseSensitive(node, key)) {
        cJSON_ReplaceItemInObjectCaseSensitive(node, key, object);
    } else {
        cJSON_AddItemToObject(node, key, object);
    }
}

/* Moves the members of an unnamed structure's or union's object into the parent. */
void merge_into(cJSON* node, cJSON* object) {
    // Takes the first child each round until none is left, so members new to the parent arrive in
    // their order. One whose name the parent already has replaces the parent's member. The emptied
    // object is then deleted, as nothing else owns it.
    while(object->child) {
        cJSON* member = cJSON_DetachItemViaPointer(object, object->child);
        /* The library frees the member's own key before copying the one it is given. */
        char* key = tizo_strdup(member->string);
        write_object(node, key, member);
        tizo_free(key);
    }
    cJSON_Delete(object);
}

/* Stores a structure's or union's object: as the named member, or merged into the node. */
void store_object(cJSON* node, const SettingProviderSetting* setting, cJSON* object) {
    // Takes ownership of object on both paths: it becomes part of the node, or is emptied and
    // deleted.
    if(setting->name) {
        write_object(node, setting->name, object);
    } else {
        merge_into(node, object);
    }
}

/* A structure's or union's object to load from: the named member, or the node itself for an
 * unnamed one. NULL, logged, when the named member is no object. */
cJSON* object_to_load(cJSON* node, const SettingProviderSetting* setting, const char* kind) {
    // The result is borrowed from the document, not a copy. Defaults that the members write into
    // it during the load are therefore already in place when the file is rewritten.
    if(!setting->name) return node;
    cJSON* object = cJSON_GetObjectItemCaseSensitive(node, setting->name);
    if(!cJSON_IsObject(object)) {
        TIZO_LOG_W(TAG, "Failed to load \"%s\" as %s.", name_of(setting), kind);
        return nullptr;
    }
    return object;
}

/* Where a structure's or union's defaults go: a new named member, or the node itself. */
cJSON* object_to_reset(cJSON* node, const SettingProviderSetting* setting) {
    // For an unnamed setting the parent's other members stay, and only the keys the members write
    // are touched. A named one starts from an empty object, so whatever the old one held is gone.
    if(!setting->name) return node;
    cJSON* object = cJSON_CreateObject();
    // Attached while still empty: the node owns the object, and the caller fills it through the
    // borrowed pointer.
    write_object(node, setting->name, object);
    return object;
}

/* True when the descriptor has no validity callback or its callback accepts the value. */
template <typename Interface, typename Value>
bool callback_accepts(const SettingProviderSetting* setting, Value value) {
    const auto* interface = interface_of<Interface>(setting);
    return !interface->is_valid_callback || interface->is_valid_callback(setting, value);
}

/* Bool. */

bool bool_validate(const SettingProviderSetting*, const void*) {
    // A bool has no validity callback in its interface, so there is nothing that could reject it.
    return true;
}

bool bool_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    write_bool(node, setting->name, *static_cast<const bool*>(value));
    return true;
}

// Only true and false count as a bool: a number such as 1 or a string such as "true" is refused,
// and the setting then gets its default. On failure value is left untouched.
SettingLoadResult bool_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(node, setting->name);
    if(!cJSON_IsBool(member)) {
        TIZO_LOG_W(TAG, "Failed to load \"%s\" as bool.", name_of(setting));
        return SettingLoadResultFailure;
    }
    *static_cast<bool*>(value) = cJSON_IsTrue(member);
    return SettingLoadResultOk;
}

void bool_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const bool def = interface_of<SettingProviderBoolInterface>(setting)->default_value;
    TIZO_LOG_T(TAG, "Loading default for \"%s\" bool: \"%s\"...", name_of(setting), def ? "true" : "false");
    write_bool(node, setting->name, def);
    if(value) *static_cast<bool*>(value) = def;
}

/* Int and float: the same rules, apart from the C type, how a JSON number is read and how the
 * value is printed in the log. */

/* Room for any float with two decimals: the largest takes 42 characters. */
struct NumberText {
    // An array inside a structure can be returned by value. The temporary that text() gives back
    // owns the characters until the end of the expression using them, so no static buffer is
    // shared and nothing has to be freed.
    char c_str[64];
};

// Declared without a body on purpose of the two specializations below: the number templates
// compile for int and float and for no other type.
template <typename T>
struct Number;

template <>
struct Number<int> {
    using Interface = SettingProviderIntInterface;
    static constexpr const char* kName = "int";
    /* The library's integer view: truncated, saturating at the int limits. */
    static int from_json(const cJSON* member) { return member->valueint; }
    static NumberText text(int value) {
        NumberText t;
        snprintf(t.c_str, sizeof(t.c_str), "%d", value);
        return t;
    }
};

template <>
struct Number<float> {
    using Interface = SettingProviderFloatInterface;
    static constexpr const char* kName = "float";
    // A float that was widened to double on saving narrows back to the same float. A number
    // written by hand is rounded to the nearest float first, and the validity callback sees the
    // rounded value.
    static float from_json(const cJSON* member) { return (float)member->valuedouble; }
    static NumberText text(float value) {
        NumberText t;
        snprintf(t.c_str, sizeof(t.c_str), "%.2f", (double)value);
        return t;
    }
};

template <typename T>
bool number_valid(const SettingProviderSetting* setting, T value) {
    return callback_accepts<typename Number<T>::Interface>(setting, value);
}

template <typename T>
bool number_validate(const SettingProviderSetting* setting, const void* value) {
    return number_valid(setting, *static_cast<const T*>(value));
}

// The value is checked before the node is touched, so a refused save leaves the member as it was.
// The false result makes an enclosing structure or union discard its half-built object.
template <typename T>
bool number_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    const T number = *static_cast<const T*>(value);
    if(!number_valid(setting, number)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" %s save attempt with value: \"%s\".", name_of(setting), Number<T>::kName,
            Number<T>::text(number).c_str);
        return false;
    }
    write_number(node, setting->name, number);
    return true;
}

template <typename T>
SettingLoadResult number_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(node, setting->name);
    if(!cJSON_IsNumber(member)) {
        TIZO_LOG_W(TAG, "Failed to load \"%s\" as %s.", name_of(setting), Number<T>::kName);
        return SettingLoadResultFailure;
    }
    // Example for an int: 3.9 in the file is read as 3, and 1e12 as 2147483647. The validity
    // callback judges the converted number, so a range limit is what turns such input into the
    // default.
    const T number = Number<T>::from_json(member);
    if(!number_valid(setting, number)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" %s value: \"%s\".", name_of(setting), Number<T>::kName,
            Number<T>::text(number).c_str);
        return SettingLoadResultFailure;
    }
    *static_cast<T*>(value) = number;
    return SettingLoadResultOk;
}

template <typename T>
void number_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const T def = interface_of<typename Number<T>::Interface>(setting)->default_value;
    // A default that its own callback rejects crashes here. Were it accepted, it would be written
    // to the file and refused again at the next load, which would then rewrite the file each time.
    tizo_check(number_valid(setting, def));
    TIZO_LOG_T(TAG, "Loading default for \"%s\" %s: \"%s\"...", name_of(setting), Number<T>::kName,
        Number<T>::text(def).c_str);
    write_number(node, setting->name, def);
    if(value) *static_cast<T*>(value) = def;
}

/* String. */

bool string_valid(const SettingProviderSetting* setting, const char* text) {
    const auto* interface = interface_of<SettingProviderStringInterface>(setting);
    // Looks at no more than max_size bytes, so a buffer without a terminator is rejected instead
    // of being read past its end. With max_size 8, a text of 7 characters passes and one of 8 does
    // not, because the terminator needs the last byte. A max_size of 0 rejects everything. The
    // callback runs after this and can rely on a terminated text.
    if(strnlen(text, interface->max_size) >= interface->max_size) return false;
    return callback_accepts<SettingProviderStringInterface>(setting, text);
}

bool string_validate(const SettingProviderSetting* setting, const void* value) {
    return string_valid(setting, static_cast<const char*>(value));
}

bool string_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    const char* text = static_cast<const char*>(value);
    if(!string_valid(setting, text)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" string save attempt.", name_of(setting));
        return false;
    }
    write_string(node, setting->name, text);
    return true;
}

SettingLoadResult string_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(node, setting->name);
    // Has to come before valuestring is used: the member may be missing or of another kind.
    if(!json_text(member)) {
        TIZO_LOG_W(TAG, "Failed to load \"%s\" as string.", name_of(setting));
        return SettingLoadResultFailure;
    }
    if(!string_valid(setting, member->valuestring)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" string value.", name_of(setting));
        return SettingLoadResultFailure;
    }
    // The copy fits because string_valid has just shown that text and terminator take at most
    // max_size bytes. The value is the character buffer itself, not a pointer to one.
    strcpy(static_cast<char*>(value), member->valuestring);
    return SettingLoadResultOk;
}

void string_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = interface_of<SettingProviderStringInterface>(setting);
    tizo_check(interface->default_value);
    // The default obeys the same length limit and callback as a loaded text, and the strcpy below
    // relies on it.
    tizo_check(string_valid(setting, interface->default_value));
    TIZO_LOG_T(TAG, "Loading default for \"%s\" string...", name_of(setting));
    write_string(node, setting->name, interface->default_value);
    if(value) strcpy(static_cast<char*>(value), interface->default_value);
}

/* Custom. */

bool custom_validate(const SettingProviderSetting* setting, const void* value) {
    // The one place where a custom value's is_valid_callback is asked. Saving and loading go by
    // the results of the serialize and deserialize callbacks, so those have to refuse bad values
    // themselves.
    return callback_accepts<SettingProviderCustomInterface>(setting, value);
}

bool custom_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    const auto* interface = interface_of<SettingProviderCustomInterface>(setting);
    tizo_check(interface->serialize_callback);
    TizoString* text = tizo_string_alloc();
    // The callback fills a string owned by this function. It is copied into the node only on
    // success and freed on both paths.
    const bool ok = interface->serialize_callback(setting, value, text);
    if(ok) {
        write_string(node, setting->name, tizo_string_get_cstr(text));
    } else {
        TIZO_LOG_W(TAG, "Invalid \"%s\" custom value save attempt.", name_of(setting));
    }
    tizo_string_free(text);
    return ok;
}

SettingLoadResult custom_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = interface_of<SettingProviderCustomInterface>(setting);
    tizo_check(interface->deserialize_callback);
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(node, setting->name);
    if(!json_text(member)) {
        TIZO_LOG_W(TAG, "Failed to load \"%s\" as custom.", name_of(setting));
        return SettingLoadResultFailure;
    }
    // The callback writes straight into value. If it fails after changing part of it, the reset
    // that follows copies default_value_size bytes of the default over it.
    if(!interface->deserialize_callback(setting, member->valuestring, value)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" custom value.", name_of(setting));
        return SettingLoadResultFailure;
    }
    return SettingLoadResultOk;
}

void custom_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = interface_of<SettingProviderCustomInterface>(setting);
    tizo_check(interface->default_value_size > 0);
    tizo_check(interface->serialize_callback);
    tizo_check(interface->default_value);
    TizoString* text = tizo_string_alloc();
    // The default goes through the same callback as a save, so the file gets the form that
    // deserialize_callback has to read back. A default that cannot be serialized crashes.
    tizo_check(interface->serialize_callback(setting, interface->default_value, text));
    TIZO_LOG_T(TAG, "Loading default for \"%s\" custom: \"%s\"...", name_of(setting), tizo_string_get_cstr(text));
    write_string(node, setting->name, tizo_string_get_cstr(text));
    tizo_string_free(text);
    // A plain byte copy: the default must be a value that can be duplicated this way, and
    // default_value_size must not exceed the field.
    if(value) memcpy(value, interface->default_value, interface->default_value_size);
}

/* Enum. */

const SettingProviderEnumInterface* enum_interface(const SettingProviderSetting* setting) {
    const auto* interface = interface_of<SettingProviderEnumInterface>(setting);
    tizo_check(interface->type_size >= 1 && interface->type_size <= 4);
    tizo_check(interface->string_map);
    tizo_check(interface->string_map_length >= 1);
    return interface;
}

int64_t enum_read(const SettingProviderEnumInterface* interface, const void* value) {
    const uint8_t* bytes = at(value);
    uint32_t number = 0;
    // Starts at the last byte, the most significant. With type_size 2 and the bytes 0x02, 0x01,
    // number is first 0x01 and then 0x0102, that is 258.
    for(int i = interface->type_size - 1; i >= 0; i--) number = (number << 8) | bytes[i];
    // Only a four-byte value can come out negative: four bytes of 0xFF give -1, which enum_valid
    // rejects. A single byte of 0xFF gives 255 and is checked against the map's length like any
    // other.
    return interface->type_size == 4 ? (int64_t)(int32_t)number : (int64_t)number;
}

// The inverse of enum_read: 258 in two bytes is stored as 0x02, 0x01. Bytes of number above
// type_size are not stored, so the map's indexes must fit the type; one byte holds up to 255.
void enum_write(const SettingProviderEnumInterface* interface, void* value, uint32_t number) {
    uint8_t* bytes = at(value);
    for(int i = 0; i < interface->type_size; i++) bytes[i] = (uint8_t)(number >> (8 * i));
}

bool enum_valid(const SettingProviderEnumInterface* interface, int64_t number) {
    return number >= 0 && number < interface->string_map_length;
}

bool enum_validate(const SettingProviderSetting* setting, const void* value) {
    const auto* interface = enum_interface(setting);
    return enum_valid(interface, enum_read(interface, value));
}

bool enum_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    const auto* interface = enum_interface(setting);
    const int64_t number = enum_read(interface, value);
    // This check guards the index into string_map below. A negative or too large number ends the
    // save before the node is touched.
    if(!enum_valid(interface, number)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" enum save attempt with value: \"%d\".", name_of(setting), (int)number);
        return false;
    }
    const char* text = interface->string_map[number];
    tizo_check(text);
    write_string(node, setting->name, text);
    return true;
}

SettingLoadResult enum_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = enum_interface(setting);
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(node, setting->name);
    if(!json_text(member)) {
        TIZO_LOG_W(TAG, "Failed to load \"%s\" as enum.", name_of(setting));
        return SettingLoadResultFailure;
    }
    // The file holds names, not numbers, so values may be renumbered without invalidating old
    // files as long as the names stay. The comparison is case-sensitive, and where two values
    // share a name the lower one is loaded. A NULL entry crashes when the search reaches it.
    for(int i = 0; i < interface->string_map_length; i++) {
        const char* candidate = interface->string_map[i];
        tizo_check(candidate);
        if(strcmp(candidate, member->valuestring) == 0) {
            enum_write(interface, value, (uint32_t)i);
            return SettingLoadResultOk;
        }
    }
    TIZO_LOG_W(TAG, "Invalid \"%s\" enum value: \"%s\".", name_of(setting), member->valuestring);
    return SettingLoadResultFailure;
}

// The default is decoded and range-checked to find its name for the node, while memory gets the
// original type_size bytes. An out-of-range default crashes rather than indexing outside the map.
void enum_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = enum_interface(setting);
    tizo_check(interface->default_value);
    const int64_t def = enum_read(interface, interface->default_value);
    tizo_check(enum_valid(interface, def));
    const char* text = interface->string_map[def];
    tizo_check(text);
    TIZO_LOG_T(TAG, "Loading default for \"%s\" enum: \"%s\"...", name_of(setting), text);
    write_string(node, setting->name, text);
    if(value) memcpy(value, interface->default_value, interface->type_size);
}

/* Struct. */

const SettingProviderStructInterface* struct_interface(const SettingProviderSetting* setting) {
    const auto* interface = interface_of<SettingProviderStructInterface>(setting);
    tizo_check(interface->inner_settings || interface->inner_settings_count == 0);
    return interface;
}

bool struct_validate(const SettingProviderSetting* setting, const void* value) {
    const auto* interface = struct_interface(setting);
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        // Members are addressed from the structure's own address, and the first invalid one ends
        // the check. The structure's callback runs last, when every member is known to be valid by
        // itself.
        if(!setting_provider_internal_validate(&interface->inner_settings[i], value)) return false;
    }
    return callback_accepts<SettingProviderStructInterface>(setting, value);
}

bool struct_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    const auto* interface = struct_interface(setting);
    if(!callback_accepts<SettingProviderStructInterface>(setting, value)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" struct save attempt.", name_of(setting));
        return false;
    }
    // Members collect in a separate object. If one refuses, that object is deleted and the node
    // has seen none of them, also for an unnamed structure that would have merged into it.
    cJSON* object = cJSON_CreateObject();
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        if(!setting_provider_internal_save(object, &interface->inner_settings[i], value)) {
            cJSON_Delete(object);
            return false;
        }
    }
    store_object(node, setting, object);
    return true;
}

SettingLoadResult struct_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = struct_interface(setting);
    cJSON* object = object_to_load(node, setting, "struct");
    if(!object) return SettingLoadResultFailure;
    bool rewrite = false;
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        // The |= matters: it calls the load for every member even after one was defaulted, where a
        // short-circuiting || would leave the rest unread. A bad member costs only its own value.
        rewrite |= setting_provider_internal_load(object, &interface->inner_settings[i], value);
    }
    // Checks the members together, after each has been loaded or defaulted. A minimum of 9 and a
    // maximum of 5 may each pass alone and still be refused here. The failure then resets the
    // whole structure, including members that were fine, since it is unknown which one is wrong.
    if(!callback_accepts<SettingProviderStructInterface>(setting, value)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" struct value.", name_of(setting));
        return SettingLoadResultFailure;
    }
    return rewrite ? SettingLoadResultFallback : SettingLoadResultOk;
}

void struct_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = struct_interface(setting);
    TIZO_LOG_T(TAG, "Loading default for \"%s\" struct...", name_of(setting));
    // A NULL value is handed down unchanged, so that only the JSON side is filled.
    cJSON* object = object_to_reset(node, setting);
    for(size_t i = 0; i < interface->inner_settings_count; i++) {
        setting_provider_internal_reset(object, &interface->inner_settings[i], value);
    }
}

/* Union. */

const SettingProviderUnionInterface* union_interface(const SettingProviderSetting* setting) {
    const auto* interface = interface_of<SettingProviderUnionInterface>(setting);
    tizo_check(interface->tag_setting);
    tizo_check(interface->tag_setting->type == SettingProviderSettingTypeEnum);
    tizo_check(interface->tag_setting->interface);
    tizo_check(interface->tag_setting->name);
    // Called for its checks alone; the result is not needed here.
    enum_interface(interface->tag_setting);
    tizo_check(interface->inner_settings);
    return interface;
}

/* The tag's value, or -1 when it is no valid enumeration value. */
int64_t union_tag(const SettingProviderUnionInterface* interface, const void* value) {
    const SettingProviderSetting* tag = interface->tag_setting;
    const auto* tag_interface = enum_interface(tag);
    const int64_t number = enum_read(tag_interface, at(value) + tag->field_offset);
    return enum_valid(tag_interface, number) ? number : -1;
}

bool union_validate(const SettingProviderSetting* setting, const void* value) {
    const auto* interface = union_interface(setting);
    const int64_t tag = union_tag(interface, value);
    if(tag < 0) return false;
    // Only the variant the tag selects is checked; the others share its memory and have no meaning
    // now. The tag test above has to come first, as -1 is no index.
    return setting_provider_internal_validate(&interface->inner_settings[tag], value);
}

bool union_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    const auto* interface = union_interface(setting);
    cJSON* object = cJSON_CreateObject();
    bool ok = setting_provider_internal_save(object, interface->tag_setting, value);
    // Saving the tag has already validated it, so union_tag cannot return -1 here and the index is
    // in range. The order of the two saves must stay. Tag and variant become members of the same
    // object.
    if(ok) ok = setting_provider_internal_save(object, &interface->inner_settings[union_tag(interface, value)], value);
    if(!ok) {
        cJSON_Delete(object);
        return false;
    }
    store_object(node, setting, object);
    return true;
}

SettingLoadResult union_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = union_interface(setting);
    cJSON* object = object_to_load(node, setting, "union");
    if(!object) return SettingLoadResultFailure;
    const SettingProviderSetting* tag = interface->tag_setting;
    const auto* tag_interface = enum_interface(tag);
    uint8_t tag_value[4] = {0};
    // Calls enum_load directly, not the general load, which would replace a bad tag by its default
    // and report only a rewrite. The stored variant would then be read as a different one. Failing
    // here resets tag and variant together. The tag goes to a local buffer so that value stays
    // untouched until the tag is known to be good.
    if(enum_load(object, tag, tag_value) != SettingLoadResultOk) return SettingLoadResultFailure;
    const int64_t selected = enum_read(tag_interface, tag_value);
    const bool rewrite = setting_provider_internal_load(object, &interface->inner_settings[selected], value);
    // Written after the variant, so nothing the variant's load or reset stores can leave a
    // different tag behind.
    memcpy(at(value) + tag->field_offset, tag_value, tag_interface->type_size);
    return rewrite ? SettingLoadResultFallback : SettingLoadResultOk;
}

void union_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = union_interface(setting);
    TIZO_LOG_T(TAG, "Loading default for \"%s\" union...", name_of(setting));
    cJSON* object = object_to_reset(node, setting);
    const SettingProviderSetting* tag = interface->tag_setting;
    const auto* tag_interface = enum_interface(tag);
    // Passing NULL writes the tag's name to the node only; its bytes go to memory last, as in
    // union_load. The variant reset in between is the one the default tag selects, so both sides
    // agree.
    enum_reset(object, tag, nullptr);
    const int64_t def = enum_read(tag_interface, tag_interface->default_value);
    setting_provider_internal_reset(object, &interface->inner_settings[def], value);
    if(value) memcpy(at(value) + tag->field_offset, tag_interface->default_value, tag_interface->type_size);
}

/* Raw. */

bool raw_validate(const SettingProviderSetting* setting, const void* value) {
    return callback_accepts<SettingProviderRawInterface>(setting, value);
}

bool raw_save(cJSON* node, const SettingProviderSetting* setting, const void* value) {
    const auto* interface = interface_of<SettingProviderRawInterface>(setting);
    tizo_check(interface->serialize_callback);
    cJSON* object = cJSON_CreateObject();
    // The callback gets an empty object to fill. When it refuses, the object is deleted with
    // whatever it had added, and the node keeps its previous member.
    if(!interface->serialize_callback(setting, value, object)) {
        cJSON_Delete(object);
        TIZO_LOG_W(TAG, "Invalid \"%s\" raw value save attempt.", name_of(setting));
        return false;
    }
    write_object(node, setting->name, object);
    return true;
}

SettingLoadResult raw_load(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = interface_of<SettingProviderRawInterface>(setting);
    tizo_check(interface->deserialize_callback);
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(node, setting->name);
    // Only a missing member is refused here. One of any JSON kind, null included, is passed on, so
    // the callback has to check what it is given.
    if(!member) {
        TIZO_LOG_W(TAG, "Failed to load \"%s\" as raw.", name_of(setting));
        return SettingLoadResultFailure;
    }
    if(!interface->deserialize_callback(setting, member, value)) {
        TIZO_LOG_W(TAG, "Invalid \"%s\" raw value.", name_of(setting));
        return SettingLoadResultFailure;
    }
    return SettingLoadResultOk;
}

void raw_reset(cJSON* node, const SettingProviderSetting* setting, void* value) {
    const auto* interface = interface_of<SettingProviderRawInterface>(setting);
    tizo_check(interface->serialize_callback);
    tizo_check(interface->default_value_size > 0);
    tizo_check(interface->default_value);
    TIZO_LOG_T(TAG, "Loading default for \"%s\" raw...", name_of(setting));
    cJSON* object = cJSON_CreateObject();
    // The serialize call sits inside tizo_check because a default that cannot be written is a
    // descriptor error, not bad input. The object it fills then belongs to the node.
    tizo_check(interface->serialize_callback(setting, interface->default_value, object));
    write_object(node, setting->name, object);
    if(value) memcpy(value, interface->default_value, interface->default_value_size);
}

// Indexed by SettingProviderSettingType, so the rows must stand in the order of that enumeration:
// type 5 is the enum row, type 7 the structure row. A new type needs its row at the matching
// place.
const SettingTypeActions kActions[SettingProviderSettingTypesCount] = {
    {bool_validate, bool_save, bool_load, bool_reset},
    {number_validate<int>, number_save<int>, number_load<int>, number_reset<int>},
    {number_validate<float>, number_save<float>, number_load<float>, number_reset<float>},
    {string_validate, string_save, string_load, string_reset},
    {custom_validate, custom_save, custom_load, custom_reset},
    {enum_validate, enum_save, enum_load, enum_reset},
    {union_validate, union_save, union_load, union_reset},
    {struct_validate, struct_save, struct_load, struct_reset},
    {raw_validate, raw_save, raw_load, raw_reset},
};

// All four entry points pass through here before the type is used as an index, so nested
// descriptors are checked as the walk reaches them. A name is required for the other types because
// it is their JSON key.
const SettingTypeActions* check_descriptor(const SettingProviderSetting* setting) {
    tizo_check(setting);
    tizo_check(setting->interface);
    tizo_check(setting->type < SettingProviderSettingTypesCount);
    if(setting->type != SettingProviderSettingTypeStruct && setting->type != SettingProviderSettingTypeUnion) {
        tizo_check(setting->name);
    }
    return &kActions[setting->type];
}

} // namespace

extern "C" {

bool setting_provider_internal_validate(const SettingProviderSetting* setting, const void* base) {
    const SettingTypeActions* actions = check_descriptor(setting);
    tizo_check(base);
    // Offsets add up level by level: a structure at offset 8 with a member at offset 4 puts the
    // member at base + 12, since the structure's handler passes its own address as the member's
    // base.
    return actions->validate(setting, at(base) + setting->field_offset);
}

bool setting_provider_internal_save(cJSON* node, const SettingProviderSetting* setting, const void* base) {
    const SettingTypeActions* actions = check_descriptor(setting);
    tizo_check(node);
    tizo_check(base);
    return actions->save(node, setting, at(base) + setting->field_offset);
}

bool setting_provider_internal_load(cJSON* node, const SettingProviderSetting* setting, void* base) {
    const SettingTypeActions* actions = check_descriptor(setting);
    tizo_check(node);
    tizo_check(base);
    void* value = at(base) + setting->field_offset;
    switch(actions->load(node, setting, value)) {
    case SettingLoadResultOk: return false;
    case SettingLoadResultFallback: return true;
    // The default goes to the node and to memory in one step, so the two stay equal. Returning
    // true makes the enclosing structure report a fallback, and so on up to the caller that writes
    // the file.
    case SettingLoadResultFailure: actions->reset(node, setting, value); return true;
    }
    tizo_crash("Invalid SettingLoadResult value");
}

void setting_provider_internal_reset(cJSON* node, const SettingProviderSetting* setting, void* base) {
    const SettingTypeActions* actions = check_descriptor(setting);
    tizo_check(node);
    // The offset is added only to a real address. NULL plus an offset of 4 would no longer be
    // NULL, and the handlers' "if(value)" tests would let them write there.
    actions->reset(node, setting, base ? at(base) + setting->field_offset : nullptr);
}

} // extern "C"
