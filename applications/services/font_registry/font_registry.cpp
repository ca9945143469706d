/*
 * Shares fonts loaded from files between users and counts how many hold each one. A load looks the
 * path up in one map and either adds a reference or creates the font and stores it with a count of
 * one; an unload searches the same map by font pointer. The mutex covers each of these map
 * operations from start to end. The built-in font bypasses both map and mutex, so it can stand in
 * for a failed load without being counted. Startup must run before the record can be opened.
 */
#include "font_registry.h"

#include <core/mutex_guard.h>
#include <lvgl.h>
#include <tizo.h>

#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#define TAG "FontRegistry"

namespace {

/* Keeps the map's nodes on the firmware heap. */
template <typename T>
struct TizoAllocator {
    using value_type = T;
    TizoAllocator() = default;
    // The map rebinds its allocator to its own node and bucket types, which needs this conversion.
    template <typename U>
    TizoAllocator(const TizoAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(tizo_malloc(n * sizeof(T))); }
    void deallocate(T* p, size_t) { tizo_free(p); }
    template <typename U>
    bool operator==(const TizoAllocator<U>&) const { return true; }
};

// Hashes the text, not the pointer, so a caller's string finds the registry's separate copy of the
// same path.
struct PathHash {
    size_t operator()(const char* path) const { return std::hash<std::string_view>()(path); }
};

struct PathEqual {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};

struct LoadedFont {
    lv_font_t* font;
    size_t references;
};

/* Keys are the registry's own copies of the paths. */
using FontMap = std::unordered_map<const char*, LoadedFont, PathHash, PathEqual,
    TizoAllocator<std::pair<const char* const, LoadedFont>>>;

const lv_font_t* const kBuiltinFont = &lv_font_mivo_regular_5;

} // namespace

struct FontRegistry {
    TizoMutex* mutex;
    FontMap* loaded_fonts;
};

extern "C" {

void font_registry_startup(void) {
    FontRegistry* instance = static_cast<FontRegistry*>(tizo_malloc(sizeof(FontRegistry)));
    instance->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    instance->loaded_fonts = new(tizo_malloc(sizeof(FontMap))) FontMap();
    // Published last, so whoever opens the record finds the mutex and the map already built.
    tizo_record_create(RECORD_FONT_REGISTRY, instance);
}

const lv_font_t* font_registry_load_font(FontRegistry* instance, const char* font_path) {
    tizo_check(instance);
    tizo_check(font_path);
    if(strcmp(font_path, FONT_REGISTRY_BUILTIN_PATH) == 0) {
        TIZO_LOG_T(TAG, "Font \"%s\": baked", font_path);
        return kBuiltinFont;
    }
    // Held across the file load too: otherwise two threads asking for the same new path could both
    // miss and load it twice.
    TizoMutexGuard guard(instance->mutex);
    FontMap& fonts = *instance->loaded_fonts;
    auto found = fonts.find(font_path);
    if(found != fonts.end()) {
        found->second.references++;
        TIZO_LOG_T(TAG, "Font \"%s\": references=%zu (+1)", font_path, found->second.references);
        return found->second.font;
    }
    lv_font_t* font = lv_binfont_create(font_path);
    // Nothing is stored on failure, so the next request for this path tries the file again.
    if(font == nullptr) {
        TIZO_LOG_W(TAG, "Font \"%s\" failed to load, using default", font_path);
        return kBuiltinFont;
    }
    // The key is duplicated because the caller's string need not outlive this call.
    fonts.emplace(tizo_strdup(font_path), LoadedFont{font, 1});
    TIZO_LOG_T(TAG, "Font \"%s\": references=1 (newly loaded)", font_path);
    return font;
}

void font_registry_unload_font(FontRegistry* instance, const lv_font_t* font) {
    tizo_check(instance);
    tizo_check(font);
    if(font == kBuiltinFont) return;
    TizoMutexGuard guard(instance->mutex);
    FontMap& fonts = *instance->loaded_fonts;
    /* A font object sits under one path only, so the first match is the only one. */
    for(auto it = fonts.begin(); it != fonts.end(); ++it) {
        if(it->second.font != font) continue;
        it->second.references--;
        TIZO_LOG_T(TAG, "Font \"%s\": references=%zu (-1)", it->first, it->second.references);
        if(it->second.references == 0) {
            TIZO_LOG_T(TAG, "Font \"%s\": unloading", it->first);
            lv_binfont_destroy(it->second.font);
            // The key is saved first because erase invalidates the iterator, and freed last
            // because the map may still read it while erasing.
            char* key = const_cast<char*>(it->first);
            fonts.erase(it);
            tizo_free(key);
        }
        return;
    }
    tizo_crash("Font provided to `unload` is not loaded in this FontRegistry");
}

LvThemeFonts font_registry_theme_fonts(FontRegistry* instance) {
    tizo_check(instance);
    // The lambda captures nothing; the registry reaches it through the context argument, stored
    // beside it in the returned struct.
    auto load = [](void* context, const char* path) {
        return font_registry_load_font(static_cast<FontRegistry*>(context), path);
    };
    return {load, instance};
}

} // extern "C"
