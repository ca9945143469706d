/* PNG files (pushed images, downloaded icons) through the header probe and the decoder. */
#include <cstdint>

#include "lvgl.h"
#include "memory_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool decoder = false;
    memory_drive_set(data, size);
    if(!decoder) {
        lv_libpng_init();
        decoder = true;
    }
    const char* path = "M:/input.png";
    /* Every input is a new file under the same name. */
    lv_image_cache_drop(path);
    lv_image_header_t header;
    if(lv_image_decoder_get_info(path, &header) != LV_RESULT_OK) return 0;
    lv_image_decoder_dsc_t dsc;
    if(lv_image_decoder_open(&dsc, path, nullptr) != LV_RESULT_OK) return 0;
    lv_image_decoder_close(&dsc);
    lv_image_cache_drop(path);
    return 0;
}
