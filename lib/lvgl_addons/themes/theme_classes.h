/* The widget classes the themes style by address, each defined by the widget module that owns it
 * (the GUI's modules, the settings helpers and two settings applications). X(name) is called for
 * each. */
#pragma once

#define THEME_STYLED_CLASSES(X) \
    X(widget_lvgl_class) \
    X(label_lvgl_class) \
    X(countdown_lvgl_class) \
    X(menu_lvgl_class) \
    X(menu_item_lvgl_class) \
    X(menu_icon_lvgl_class) \
    X(menu_icon_animated_lvgl_class) \
    X(menu_sublabel_lvgl_class) \
    X(menu_arrow_lvgl_class) \
    X(submenu_lvgl_class) \
    X(submenu_item_lvgl_class) \
    X(submenu_cursor_lvgl_class) \
    X(var_item_list_lvgl_class) \
    X(var_item_lvgl_class) \
    X(var_item_cursor_lvgl_class) \
    X(var_item_editor_lvgl_class) \
    X(var_item_arrow_lvgl_class) \
    X(wifi_info_view_arrow_lvgl_class) \
    X(dialog_lvgl_class) \
    X(dialog_text_lvgl_class) \
    X(dialog_text_sub_lvgl_class) \
    X(dialog_option_lvgl_class) \
    X(dialog_cursor_lvgl_class) \
    X(progress_bar_lvgl_class) \
    X(progress_bar_fill_lvgl_class) \
    X(title_card_label_lvgl_class) \
    X(title_card_container_lvgl_class) \
    X(anim_title_card_lvgl_class) \
    X(qr_code_card_lvgl_class) \
    X(slider_view_lvgl_class) \
    X(slider_view_bar_lvgl_class) \
    X(slider_view_image_lvgl_class) \
    X(slider_view_text_container_lvgl_class) \
    X(slider_view_arrow_label_lvgl_class) \
    X(status_view_lvgl_class) \
    X(status_view_icon_lvgl_class) \
    X(status_view_header_lvgl_class) \
    X(status_view_additional_text_lvgl_class)
