/* A settings structure with one value of every type, shared by the type and provider tests. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <setting_provider.h>

namespace sample {

/* Describes one settings structure through tables: each entry ties a key and a field's offset to
   an interface holding its default and, where needed, a check or converters. kRoot leads to
   kSample, whose kMembers lead on to nested tables for the range and the shape, so a Sample can be
   walked by offsets alone. defaults() and custom() build two contrasting values, and same()
   compares what a load produced with them. The defaults are stated twice, in the interfaces and in
   defaults(), and must be changed together. */
enum Color : uint8_t { ColorRed = 0, ColorGreen = 1 };
enum ShapeKind : uint8_t { ShapeKindCircle = 0, ShapeKindLabel = 1 };

struct Clock {
    uint8_t hour;
    uint8_t minute;
};

struct Range {
    int min;
    int max;
};

/* The kind says which union member is live; radius and text share storage, so writing one
   overwrites the other. */
struct Shape {
    ShapeKind kind;
    union {
        int radius;
        char text[16];
    };
};

struct Point {
    int x;
    int y;
};

struct Sample {
    bool enabled;
    int level; /* 0 to 10 */
    float gain; /* 0 to 2 */
    /* Room for 20 characters and the terminator; kName repeats the 21. */
    char name[21];
    Clock wake; /* "HH:MM" */
    Color color;
    int32_t mode; /* a four-byte enumeration */
    Range range; /* min <= max */
    Shape shape;
    Point origin;
};

inline bool level_valid(const SettingProviderSetting*, int value) {
    return value >= 0 && value <= 10;
}

/* Both ends are accepted; a NaN fails both comparisons and is refused. */
inline bool gain_valid(const SettingProviderSetting*, float value) {
    return value >= 0.0f && value <= 2.0f;
}

/* Checks the pair, which a check on a single bound could not do: {5, 1} is refused, while equal
   bounds such as {0, 0} pass. */
inline bool range_valid(const SettingProviderSetting*, const void* value) {
    const Range* range = static_cast<const Range*>(value);
    return range->min <= range->max;
}

/* Zero padding keeps the text at the five characters clock_deserialize demands: {7, 30} becomes
   "07:30". An hour or minute out of range fails before anything is printed. */
inline bool clock_serialize(const SettingProviderSetting*, const void* value, TizoString* out) {
    const Clock* clock = static_cast<const Clock*>(value);
    if(clock->hour > 23 || clock->minute > 59) return false;
    tizo_string_printf(out, "%02u:%02u", clock->hour, clock->minute);
    return true;
}

inline bool clock_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    unsigned hour, minute;
    char end;
    /* The trailing %c catches leftovers: "07:30" converts two items, but "7:30x", also five long,
       converts three and is refused. The numbers are compared only once both were read, and the
       value is written only after every test passed. */
    if(strlen(text) != 5 || sscanf(text, "%2u:%2u%c", &hour, &minute, &end) != 2 || hour > 23 || minute > 59) return false;
    *static_cast<Clock*>(value) = Clock{(uint8_t)hour, (uint8_t)minute};
    return true;
}

inline bool point_serialize(const SettingProviderSetting*, const void* value, cJSON* out) {
    const Point* point = static_cast<const Point*>(value);
    cJSON_AddNumberToObject(out, "x", point->x);
    cJSON_AddNumberToObject(out, "y", point->y);
    return true;
}

inline bool point_deserialize(const SettingProviderSetting*, const cJSON* item, void* value) {
    const cJSON* x = cJSON_GetObjectItemCaseSensitive(item, "x");
    const cJSON* y = cJSON_GetObjectItemCaseSensitive(item, "y");
    /* A missing key gives a null item, which fails the number test just as a wrong type does, so
       the value stays untouched. */
    if(!cJSON_IsNumber(x) || !cJSON_IsNumber(y)) return false;
    *static_cast<Point*>(value) = Point{x->valueint, y->valueint};
    return true;
}

/* Names stand in the order of the enumeration's values: index 1, "Green", is ColorGreen. */
inline const char* const kColorNames[] = {"Red", "Green"};
inline const char* const kModeNames[] = {"off", "auto", "manual"};
inline const char* const kShapeNames[] = {"Circle", "Label"};
/* Enumeration defaults are handed over by address, so each object's width must match the size in
   its interface: 1 byte for kColor, 4 for kMode. */
inline const Color kDefaultColor = ColorRed;
inline const int32_t kDefaultMode = 1;
inline const ShapeKind kDefaultShape = ShapeKindCircle;
inline const Clock kDefaultWake = {7, 30};
inline const Point kDefaultOrigin = {1, 2};

inline const SettingProviderBoolInterface kEnabled = {false};
inline const SettingProviderIntInterface kLevel = {level_valid, 5};
inline const SettingProviderFloatInterface kGain = {gain_valid, 1.0f};
/* The last number is the size of the whole field, terminator included. */
inline const SettingProviderStringInterface kName = {nullptr, "device", 21};
inline const SettingProviderCustomInterface kWake = {nullptr, clock_serialize, clock_deserialize, &kDefaultWake, sizeof(Clock)};
inline const SettingProviderEnumInterface kColor = {kColorNames, 2, 1, &kDefaultColor};
inline const SettingProviderEnumInterface kMode = {kModeNames, 3, 4, &kDefaultMode};
/* Shared by both ends of the range; its default of 0 for each gives {0, 0}, which range_valid
   accepts. */
inline const SettingProviderIntInterface kBound = {nullptr, 0};
inline const SettingProviderIntInterface kRadius = {nullptr, 3};
inline const SettingProviderStringInterface kText = {nullptr, "", 16};
inline const SettingProviderRawInterface kOrigin = {nullptr, point_serialize, point_deserialize, &kDefaultOrigin, sizeof(Point)};

/* Offsets here count from the start of Range, not of Sample. */
inline const SettingProviderSetting kRangeMembers[] = {
    {"min", &kBound, nullptr, offsetof(Range, min), SettingProviderSettingTypeInt},
    {"max", &kBound, nullptr, offsetof(Range, max), SettingProviderSettingTypeInt},
};
inline const SettingProviderStructInterface kRange = {range_valid, kRangeMembers, 2};

inline const SettingProviderEnumInterface kShapeKind = {kShapeNames, 2, 1, &kDefaultShape};
inline const SettingProviderSetting kShapeKindSetting = {"kind", &kShapeKind, nullptr, offsetof(Shape, kind), SettingProviderSettingTypeEnum};
/* Variants follow the order of ShapeKind, radius for 0 and text for 1. kShape carries no count of
   them, so keep one entry for each name in kShapeNames. */
inline const SettingProviderSetting kShapeVariants[] = {
    {"radius", &kRadius, nullptr, offsetof(Shape, radius), SettingProviderSettingTypeInt},
    {"text", &kText, nullptr, offsetof(Shape, text), SettingProviderSettingTypeString},
};
inline const SettingProviderUnionInterface kShape = {&kShapeKindSetting, kShapeVariants};

inline const SettingProviderSetting kMembers[] = {
    {"enabled", &kEnabled, nullptr, offsetof(Sample, enabled), SettingProviderSettingTypeBool},
    {"level", &kLevel, nullptr, offsetof(Sample, level), SettingProviderSettingTypeInt},
    {"gain", &kGain, nullptr, offsetof(Sample, gain), SettingProviderSettingTypeFloat},
    {"name", &kName, nullptr, offsetof(Sample, name), SettingProviderSettingTypeString},
    {"wake", &kWake, nullptr, offsetof(Sample, wake), SettingProviderSettingTypeCustom},
    {"color", &kColor, nullptr, offsetof(Sample, color), SettingProviderSettingTypeEnum},
    {"mode", &kMode, nullptr, offsetof(Sample, mode), SettingProviderSettingTypeEnum},
    {"range", &kRange, nullptr, offsetof(Sample, range), SettingProviderSettingTypeStruct},
    {"shape", &kShape, nullptr, offsetof(Sample, shape), SettingProviderSettingTypeUnion},
    {"origin", &kOrigin, nullptr, offsetof(Sample, origin), SettingProviderSettingTypeRaw},
};
/* The count comes from the array, so a new member needs no change here. */
inline const SettingProviderStructInterface kSample = {nullptr, kMembers, sizeof(kMembers) / sizeof(kMembers[0])};
/* The usual root: an unnamed structure whose members sit directly in "values". */
inline const SettingProviderSetting kRoot = {nullptr, &kSample, nullptr, 0, SettingProviderSettingTypeStruct};

/* The zeroed start supplies enabled = false and the range {0, 0}, matching kEnabled and kBound. */
inline Sample defaults() {
    Sample s = {};
    s.level = 5;
    s.gain = 1.0f;
    strcpy(s.name, "device");
    s.wake = kDefaultWake;
    s.color = ColorRed;
    s.mode = 1;
    s.shape.kind = ShapeKindCircle;
    s.shape.radius = 3;
    s.origin = kDefaultOrigin;
    return s;
}

/* Every value away from its default. */
inline Sample custom() {
    Sample s = {};
    s.enabled = true;
    s.level = 9;
    s.gain = 0.5f;
    /* Exactly 20 characters, so the terminator takes the last byte of name; a longer text would
       overrun it. */
    strcpy(s.name, "twenty characters!!!");
    s.wake = Clock{22, 5};
    s.color = ColorGreen;
    s.mode = 2;
    s.range = Range{-4, 12};
    s.shape.kind = ShapeKindLabel;
    strcpy(s.shape.text, "hello");
    s.origin = Point{-7, 8};
    return s;
}

inline bool same(const Sample& a, const Sample& b) {
    /* Only the live member is compared, and text only up to its terminator, so stale bytes in the
       union cannot make equal shapes differ. */
    bool shape = a.shape.kind == b.shape.kind &&
                 (a.shape.kind == ShapeKindCircle ? a.shape.radius == b.shape.radius : strcmp(a.shape.text, b.shape.text) == 0);
    /* Exact float comparison works for gains such as 0.5 and 1.0, which binary floats hold without
       rounding. */
    return a.enabled == b.enabled && a.level == b.level && a.gain == b.gain && strcmp(a.name, b.name) == 0 &&
           a.wake.hour == b.wake.hour && a.wake.minute == b.wake.minute && a.color == b.color && a.mode == b.mode &&
           a.range.min == b.range.min && a.range.max == b.range.max && shape && a.origin.x == b.origin.x &&
           a.origin.y == b.origin.y;
}

}
