/*
 * Centres an icon and a title in a row, with a wave animation drawn beneath them. The constructor
 * builds two animation players and a label under the card; callers then set the icon and the text
 * and start either animation. The wave also sets the pace of the motion: its player hands
 * background_frame_cb the index of a frame, and the callback shifts icon and title by the matching
 * table entry. At the end of the wave the callback hides and pauses the wave's player, so a new
 * run has to show it again.
 */
#include "anim_title_card.h"

#include "anim_player.h"
#include "widget_module_i.h"

using namespace widget_module;

#define TAG "AnimTitleCard"
#define ANIM_TITLE_CARD_WAVE "/ext/shared/animations/wave_invitation_72x16.anim"

struct AnimTitleCard {
    Widget base;
    AnimPlayer* background_anim;
    AnimPlayer* icon_anim;
    lv_obj_t* title_label;
};

namespace {

/* Pixels the icon and the title move down at each frame of the wave. */
const uint8_t kBounce[] = {0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};

lv_obj_t* player_obj(AnimPlayer* player) {
    return &anim_player_get_base(player)->obj;
}

void background_frame_cb(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    AnimTitleCard* card = static_cast<AnimTitleCard*>(context);
    // A frame flagged as an error moves nothing: icon and title keep the offset of the frame
    // before.
    if(info->flags & AnimFileFrameFlagError) return;
    // The table holds bytes, so sizeof is its number of entries. Frame 6 gives 2 pixels; an index
    // past the end gives 0.
    int32_t offset = info->index < sizeof(kBounce) ? kBounce[info->index] : 0;
    lv_obj_set_style_translate_y(card->title_label, offset, 0);
    lv_obj_set_style_translate_y(player_obj(card->icon_anim), offset, 0);
    if(info->flags & AnimFileFrameFlagFinished) {
        lv_obj_add_flag(player_obj(player), LV_OBJ_FLAG_HIDDEN);
        anim_player_pause(player);
    }
}

void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    AnimTitleCard* card = reinterpret_cast<AnimTitleCard*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    card->background_anim = anim_player_alloc(&card->base);
    lv_obj_t* background = player_obj(card->background_anim);
    // Left out of the flex row, the wave takes no room from icon and title; created first, it is
    // drawn under them.
    lv_obj_add_flag(background, LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_HIDDEN);
    lv_obj_set_style_blend_mode(background, LV_BLEND_MODE_ADDITIVE, 0);
    anim_player_set_source(card->background_anim, ANIM_TITLE_CARD_WAVE);
    anim_player_pause(card->background_anim);
    // The callback uses icon_anim and title_label, which are created below, so both must exist
    // before the wave plays a frame.
    anim_player_set_frame_callback(card->background_anim, background_frame_cb, card);

    card->icon_anim = anim_player_alloc(&card->base);
    card->title_label = create(&anim_title_card_label_lvgl_class, obj);
    lv_label_set_text(card->title_label, "");
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), 0);
}

} // namespace

extern "C" {

const lv_obj_class_t anim_title_card_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class,
    anim_title_card_constructor, nullptr, nullptr, "widget-anim-title-card", LV_PCT(100), LV_PCT(100), AnimTitleCard,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t anim_title_card_label_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr,
    nullptr, "anim-title-card-label", 0, 0, lv_label_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    return create_as<AnimTitleCard>(&anim_title_card_lvgl_class, parent);
}

void anim_title_card_free(AnimTitleCard* instance) {
    // The players and the label were created under the card and go with its object.
    lv_obj_delete(obj_of(instance));
}

Widget* anim_title_card_get_base(AnimTitleCard* instance) {
    obj_of(instance);
    return &instance->base;
}

void anim_title_card_set_icon(AnimTitleCard* instance, const char* path) {
    obj_of(instance);
    tizo_check(path);
    anim_player_set_source(instance->icon_anim, path);
    // Holds the new icon still until anim_title_card_run_icon_anim starts it.
    anim_player_pause(instance->icon_anim);
}

void anim_title_card_set_title(AnimTitleCard* instance, const char* text) {
    obj_of(instance);
    tizo_check(text);
    lv_label_set_text(instance->title_label, text);
}

void anim_title_card_run_background_anim(AnimTitleCard* instance) {
    obj_of(instance);
    // Undoes the hiding at the end of the previous run; without this the wave would play unseen.
    lv_obj_remove_flag(player_obj(instance->background_anim), LV_OBJ_FLAG_HIDDEN);
    if(!anim_player_set_section(instance->background_anim, AnimFilePlayFlagNone, "default")) {
        TIZO_LOG_E(TAG, "failed to reset icon animation");
    }
    anim_player_start(instance->background_anim);
}

void anim_title_card_run_icon_anim(AnimTitleCard* instance, const char* section) {
    obj_of(instance);
    tizo_check(section);
    if(!anim_player_set_section(instance->icon_anim, AnimFilePlayFlagNone, section)) {
        TIZO_LOG_E(TAG, "icon doesn't have \"%s\" section", section);
    }
    anim_player_start(instance->icon_anim);
}

} // extern "C"
