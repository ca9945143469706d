/*
 * Holds a theme as a name with a background path and kind, and loads one by name from its folder
 * in storage. mivo_theme_read fills a theme only after the name, the folder, its theme.json and
 * the background file have all passed, so a failed read leaves the old values in place. The
 * setters change the three fields together, while the name alone decides equality. The picker
 * model is an ordered list of pointers to themes that it never frees. Nothing here takes a lock,
 * so callers must not change a theme or model from two threads at once.
 */
#include "mivo_theme.h"

#include <cstring>
#include <new>
#include <vector>

#include <storage.h>
#include <toolbox.h>

#define TAG "MivoTheme"

struct MivoTheme {
    TizoString* name;
    TizoString* bg_path;
    MivoThemeFileType bg_type;
};

namespace {

struct BgSpec {
    const char* extension;
    MivoThemeFileType type;
};

/* Tried in order. Only kinds the image decoders and the animation player read: a file the
 * preview could not draw is never offered. */
const BgSpec mivo_theme_bg_specs[] = {
    {"image", MivoThemeFileTypeImage},
    {"png", MivoThemeFileTypeImage},
    {"anim", MivoThemeFileTypeAnim},
};

/* The name becomes a folder under MIVO_THEMES_PATH and comes from profiles that peers and the
 * cloud send: it must stay one folder name. */
bool theme_name_is_plain(const char* name) {
    // Only the whole names "." and ".." are refused, so "a..b" passes.
    if(name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for(const char* c = name; *c; c++) {
        // The cast matters where char is signed: without it the bytes of UTF-8 letters, 0x80 and
        // up, would be negative and count as control characters.
        if(*c == '/' || *c == '\\' || *c == ':' || (unsigned char)*c < 0x20) return false;
    }
    return true;
}

} // namespace

MivoTheme* mivo_theme_alloc(void) {
    MivoTheme* theme = (MivoTheme*)tizo_malloc(sizeof(MivoTheme));
    theme->name = tizo_string_alloc();
    theme->bg_path = tizo_string_alloc();
    theme->bg_type = MivoThemeFileTypeImage;
    return theme;
}

// The caller owns the result and releases it with mivo_theme_free, as with the other alloc
// functions.
MivoTheme* mivo_theme_alloc_default(void) {
    MivoTheme* theme = mivo_theme_alloc();
    mivo_theme_set_default(theme);
    return theme;
}

MivoTheme* mivo_theme_alloc_set(const MivoTheme* source) {
    tizo_check(source);
    MivoTheme* theme = mivo_theme_alloc();
    mivo_theme_set(theme, source);
    return theme;
}

void mivo_theme_free(MivoTheme* theme) {
    tizo_check(theme);
    tizo_string_free(theme->name);
    tizo_string_free(theme->bg_path);
    tizo_free(theme);
}

// Copies the text into the strings theme already owns, so the two themes stay independent and
// source may be freed afterwards.
void mivo_theme_set(MivoTheme* theme, const MivoTheme* source) {
    tizo_check(theme && source);
    tizo_string_set(theme->name, source->name);
    tizo_string_set(theme->bg_path, source->bg_path);
    theme->bg_type = source->bg_type;
}

void mivo_theme_set_default(MivoTheme* theme) {
    tizo_check(theme);
    tizo_string_set_str(theme->name, MIVO_THEME_DEFAULT_NAME);
    tizo_string_set_str(theme->bg_path, MIVO_THEME_DEFAULT_BG_PATH);
    // The kind is fixed here, not parsed from the path, so it must be changed together with
    // MIVO_THEME_DEFAULT_BG_PATH.
    theme->bg_type = MivoThemeFileTypeAnim;
}

// Matches the end of path against each extension, case included, and leaves *type untouched when
// none fits. "bg.png" gives Image; "bg.PNG" and "png" give false.
bool mivo_theme_parse_file_type(const char* path, MivoThemeFileType* type) {
    tizo_check(path && type);
    size_t length = strlen(path);
    for(const BgSpec& spec : mivo_theme_bg_specs) {
        size_t ext_length = strlen(spec.extension);
        // Room is needed for the extension and its dot, or tail[-1] below would read before the
        // start of path. For "png" the length 3 is less than 3 + 1, so the entry is skipped.
        if(length < ext_length + 1) continue;
        const char* tail = path + length - ext_length;
        if(tail[-1] == '.' && strcmp(tail, spec.extension) == 0) {
            *type = spec.type;
            return true;
        }
    }
    return false;
}

bool mivo_theme_read(MivoTheme* theme, const char* name) {
    tizo_check(theme && name);
    // The built-in theme needs no folder, so this succeeds without opening storage.
    if(strcmp(name, MIVO_THEME_DEFAULT_NAME) == 0) {
        mivo_theme_set_default(theme);
        return true;
    }
    if(!theme_name_is_plain(name)) {
        TIZO_LOG_D(TAG, "Refused theme name %s", name);
        return false;
    }

    Storage* storage = (Storage*)tizo_record_open(RECORD_STORAGE);
    TizoString* folder = tizo_string_alloc_printf("%s/%s", MIVO_THEMES_PATH, name);
    TizoString* config_path = tizo_string_alloc_printf("%s/theme.json", tizo_string_get_cstr(folder));
    TizoString* bg_path = tizo_string_alloc();
    // Results gather in locals, and theme is written only once every check has passed.
    MivoThemeFileType type = MivoThemeFileTypeImage;
    bool ok = false;

    do {
        if(!storage_dir_exists(storage, tizo_string_get_cstr(folder))) {
            TIZO_LOG_D(TAG, "Failed to find theme folder %s", tizo_string_get_cstr(folder));
            break;
        }
        /* Opening a missing file succeeds with an empty object: only a file that is there counts. */
        JsonConfig* config = json_config_alloc();
        bool opened = storage_file_exists(storage, tizo_string_get_cstr(config_path)) &&
                      json_config_open(config, tizo_string_get_cstr(config_path)) == JsonConfigStatusOk;
        // The key is read only from a config that opened. Both results are kept in flags so that
        // config is freed once, ahead of either break.
        bool has_key = opened && json_config_read_str(config, "bg_path", bg_path, nullptr) == JsonConfigStatusOk;
        json_config_free(config);
        if(!opened) {
            TIZO_LOG_D(TAG, "Failed to open config file: %s", tizo_string_get_cstr(config_path));
            break;
        }
        if(!has_key) {
            TIZO_LOG_D(TAG, "Failed to read %s key", "bg_path");
            break;
        }
        if(!mivo_theme_parse_file_type(tizo_string_get_cstr(bg_path), &type)) {
            TIZO_LOG_D(TAG, "Failed to parse file type from path %s", tizo_string_get_cstr(bg_path));
            break;
        }
        // bg_path is used as it stands in the config, without the theme folder put in front, so it
        // has to be a full path.
        if(!storage_file_exists(storage, tizo_string_get_cstr(bg_path))) {
            TIZO_LOG_D(TAG, "Failed to find file %s", tizo_string_get_cstr(bg_path));
            break;
        }
        ok = true;
    } while(false);

    if(ok) {
        tizo_string_set_str(theme->name, name);
        // The move hands bg_path over to the theme, which is why only the failure branch frees it.
        tizo_string_move(theme->bg_path, bg_path);
        theme->bg_type = type;
    } else {
        tizo_string_free(bg_path);
    }
    tizo_string_free(config_path);
    tizo_string_free(folder);
    tizo_record_close(RECORD_STORAGE);
    return ok;
}

// The pointers in info lead into the theme's own strings: use them only until the theme is next
// changed or freed.
void mivo_theme_get_info(const MivoTheme* theme, MivoThemeInfo* info) {
    tizo_check(theme && info);
    info->name = tizo_string_get_cstr(theme->name);
    info->bg_path = tizo_string_get_cstr(theme->bg_path);
    info->bg_type = theme->bg_type;
}

const char* mivo_theme_get_name(const MivoTheme* theme) {
    tizo_check(theme);
    return tizo_string_get_cstr(theme->name);
}

bool mivo_theme_is_default(const MivoTheme* theme) {
    tizo_check(theme);
    return tizo_string_equal_str(theme->name, MIVO_THEME_DEFAULT_NAME);
}

// Two themes with the same name are equal even if their backgrounds differ.
bool mivo_theme_is_equal(const MivoTheme* a, const MivoTheme* b) {
    tizo_check(a && b);
    return tizo_string_equal(a->name, b->name);
}

struct ThemePickerModel {
    std::vector<const MivoTheme*> items;
};

ThemePickerModel* theme_picker_model_alloc(void) {
    ThemePickerModel* model = (ThemePickerModel*)tizo_malloc(sizeof(ThemePickerModel));
    // tizo_malloc gives raw memory, so the vector has to be constructed in place;
    // theme_picker_model_free runs the destructor by hand to match.
    new(model) ThemePickerModel();
    return model;
}

void theme_picker_model_free(ThemePickerModel* model) {
    tizo_check(model);
    model->~ThemePickerModel();
    tizo_free(model);
}

// Stores the pointer without copying the theme, so the theme must stay alive as long as the model
// uses it. Duplicates are kept.
void theme_picker_model_add_item(ThemePickerModel* model, const MivoTheme* theme) {
    tizo_check(model && theme);
    model->items.push_back(theme);
}

// An index at or past the item count is a crash, so check it against
// theme_picker_model_get_item_count first.
const MivoTheme* theme_picker_model_get_item(const ThemePickerModel* model, uint32_t index) {
    tizo_check(model && index < model->items.size());
    return model->items[index];
}

uint32_t theme_picker_model_get_item_count(const ThemePickerModel* model) {
    tizo_check(model);
    return (uint32_t)model->items.size();
}

// Compares by name, so theme need not be one of the stored pointers. With duplicates the lowest
// index wins.
uint32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const MivoTheme* theme) {
    tizo_check(model && theme);
    for(size_t i = 0; i < model->items.size(); i++) {
        if(mivo_theme_is_equal(model->items[i], theme)) return (uint32_t)i;
    }
    return THEME_PICKER_MODEL_NO_ITEM;
}
