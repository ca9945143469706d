/*
 * Wraps LVGL's QR code widget in a card that shrinks to its content. The card's constructor
 * creates the code object, and callers reach it through the getter to give it a size and data.
 */
#include "qr_code.h"

#include "widget_module_i.h"

using namespace widget_module;

struct QrCode {
    Widget base;
    lv_obj_t* qr;
};

namespace {

void qr_code_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    UNUSED(class_p);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    reinterpret_cast<QrCode*>(obj)->qr = create(&qr_code_qr_lvgl_class, obj);
}

} // namespace

extern "C" {

const lv_obj_class_t qr_code_card_lvgl_class = WIDGET_MODULE_CLASS(&widget_lvgl_class, qr_code_constructor,
    nullptr, nullptr, "widget-qr_code", LV_SIZE_CONTENT, LV_SIZE_CONTENT, QrCode, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

const lv_obj_class_t qr_code_qr_lvgl_class = WIDGET_MODULE_CLASS(&lv_qrcode_class, nullptr, nullptr, nullptr,
    "qr_code-qr", 0, 0, lv_qrcode_t, LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);

QrCode* qr_code_alloc(Widget* parent) {
    return create_as<QrCode>(&qr_code_card_lvgl_class, parent);
}

void qr_code_free(QrCode* instance) {
    lv_obj_delete(obj_of(instance));
}

Widget* qr_code_get_base(QrCode* instance) {
    obj_of(instance);
    return &instance->base;
}

// The returned object is a child of the card and is deleted with it, so the pointer must not be
// used after qr_code_free().
lv_obj_t* qr_code_get_qr(QrCode* instance) {
    obj_of(instance);
    return instance->qr;
}

} // extern "C"
