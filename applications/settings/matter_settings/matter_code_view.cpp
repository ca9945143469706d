/* MatterCodeView: the setup codes on the back display, a white card with the logo, the wordmark,
 * the manual pairing code and the QR code. */
#include "matter_settings_i.h"

#include <lv_qrcode.h>
#include <widget_module.h>

#include <cstring>

using namespace widget_module;

// Builds the card once, in constructor, as a tree of LVGL children; the setters then fill in what
// varies: the logo's source, the QR code and the manual code. matter_code_view_alloc creates the
// object, which runs constructor, so the setters find their children in place. The struct extends
// Widget, and base has to stay first because constructor casts the lv_obj_t pointer it gets
// straight to MatterCodeView.
struct MatterCodeView {
    Widget base;
    lv_obj_t* logo;
    Label* wordmark;
    lv_obj_t* man_title;
    lv_obj_t* man_code;
    lv_obj_t* qr_code;
};

namespace {

constexpr const char* kWordmarkFont = "/ext/shared/fonts/mivo_regular_9.font";
constexpr int32_t kQrSide = 50;

// The text is cleared because LVGL gives a new label a default text of its own; man_code stays
// blank this way until matter_code_view_set_codes.
lv_obj_t* small_label(const lv_obj_class_t* class_p, lv_obj_t* parent, uint32_t colour) {
    lv_obj_t* label = create(class_p, parent);
    lv_obj_set_style_text_color(label, lv_color_hex(colour), 0);
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(parent), 0);
    lv_label_set_text(label, "");
    return label;
}

void constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    MatterCodeView* view = reinterpret_cast<MatterCodeView*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(obj, lv_color_white(), 0);
    lv_obj_set_style_radius(obj, 4, 0);
    // Children align to the area inside this padding, so the wordmark at x 19 begins 25 px from
    // the card's left edge.
    lv_obj_set_style_pad_all(obj, 6, 0);
    view->logo = create(&matter_code_view_logo_lvgl_class, obj);
    lv_obj_align(view->logo, LV_ALIGN_TOP_LEFT, 0, 0);
    view->wordmark = label_alloc(&view->base);
    label_set_font(view->wordmark, kWordmarkFont);
    label_set_text(view->wordmark, "matter");
    label_set_text_color(view->wordmark, color_hex_to_rgb(0x000000));
    lv_obj_align(&label_get_base(view->wordmark)->obj, LV_ALIGN_TOP_LEFT, 19, 0);
    view->man_title = small_label(&matter_code_view_man_title_lvgl_class, obj, 0x444444);
    lv_label_set_text(view->man_title, "Manual code");
    // Raised 11 px from the bottom to leave the lowest line to the code itself, which is aligned
    // at offset 0.
    lv_obj_align(view->man_title, LV_ALIGN_BOTTOM_LEFT, 0, -11);
    view->man_code = small_label(&matter_code_view_man_code_lvgl_class, obj, 0x000000);
    lv_obj_align(view->man_code, LV_ALIGN_BOTTOM_LEFT, 0, 0);
    view->qr_code = create(&matter_code_view_qr_code_lvgl_class, obj);
    // Sizing makes the canvas buffer that lv_qrcode_update draws into, so it has to come before
    // the first payload.
    lv_qrcode_set_size(view->qr_code, kQrSide);
    lv_obj_align(view->qr_code, LV_ALIGN_RIGHT_MID, 0, 0);
}

} // namespace

extern "C" {

const lv_obj_class_t matter_code_view_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, constructor, nullptr,
    nullptr, "widget-matter-code-view", LV_PCT(100), LV_PCT(100), MatterCodeView, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t matter_code_view_logo_lvgl_class = WIDGET_MODULE_CLASS(&lv_image_class, nullptr, nullptr, nullptr,
    "matter-code-view-logo", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_image_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t matter_code_view_wordmark_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr,
    nullptr, "matter-code-view-wordmark", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_label_t,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t matter_code_view_man_title_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr,
    nullptr, "matter-code-view-man-title", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_label_t,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t matter_code_view_man_code_lvgl_class = WIDGET_MODULE_CLASS(&lv_label_class, nullptr, nullptr,
    nullptr, "matter-code-view-man-code", LV_SIZE_CONTENT, LV_SIZE_CONTENT, lv_label_t,
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t matter_code_view_qr_code_lvgl_class = WIDGET_MODULE_CLASS(&lv_qrcode_class, nullptr, nullptr,
    nullptr, "matter-code-view-qr", kQrSide, kQrSide, lv_qrcode_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

} // extern "C"

MatterCodeView* matter_code_view_alloc(Widget* parent) {
    return create_as<MatterCodeView>(&matter_code_view_lvgl_class, parent);
}

// lv_obj_delete takes the children along, so the logo, labels and QR code go with the card; view
// must not be used afterwards.
void matter_code_view_free(MatterCodeView* view) {
    lv_obj_delete(obj_of(view));
}

void matter_code_view_set_logo_path(MatterCodeView* view, const char* path) {
    obj_of(view);
    tizo_check(path);
    lv_image_set_src(view->logo, path);
}

// strlen leaves the terminator out of the encoded payload. The QR code is drawn and the label text
// copied during the call, so the caller's strings may go away afterwards, as the pairing scene's
// local MatterCommissioningInfo does.
void matter_code_view_set_codes(MatterCodeView* view, const char* qr_payload, const char* manual_code) {
    obj_of(view);
    tizo_check(qr_payload && manual_code);
    lv_qrcode_update(view->qr_code, qr_payload, strlen(qr_payload));
    lv_label_set_text(view->man_code, manual_code);
}
