/* QR code: a card holding a library QR code object; the caller sets the code's size, colours
 * and data on that object (lv_qrcode_set_size, lv_qrcode_update). Sized to its content. All
 * calls under gui_lock; a null instance is a crash. */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QrCode QrCode;

/* Class "widget-qr_code" (the card); the code is of class "qr_code-qr", a library QR code. */
extern const lv_obj_class_t qr_code_card_lvgl_class;
extern const lv_obj_class_t qr_code_qr_lvgl_class;

QrCode* qr_code_alloc(Widget* parent);
void qr_code_free(QrCode* instance);
Widget* qr_code_get_base(QrCode* instance);
/* The library QR code object inside the card. */
lv_obj_t* qr_code_get_qr(QrCode* instance);

#ifdef __cplusplus
}
#endif
