/* .image files (uploaded later over the network among them) from memory through the decoder:
 * as a file on drive M, whole or row by row, indexed data kept or converted, and the same bytes
 * as a descriptor in memory (header first). Nothing is read or written outside the buffers. */
#include <cstdint>
#include <cstring>

#include <lv_bin_decoder.h>
#include <lvgl_testing.h>
#include <tizo_fuzz.h>

namespace {

const uint8_t* g_data;
size_t g_size;
lv_fs_drv_t g_drive;

struct Cursor {
    size_t position;
};

void* open_cb(lv_fs_drv_t*, const char*, lv_fs_mode_t mode) {
    return mode == LV_FS_MODE_RD ? new Cursor{0} : nullptr;
}
lv_fs_res_t close_cb(lv_fs_drv_t*, void* f) {
    delete static_cast<Cursor*>(f);
    return LV_FS_RES_OK;
}
lv_fs_res_t read_cb(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    Cursor* c = static_cast<Cursor*>(f);
    size_t left = c->position < g_size ? g_size - c->position : 0;
    size_t n = btr < left ? btr : left;
    if(n) memcpy(buf, g_data + c->position, n);
    c->position += n;
    *br = (uint32_t)n;
    return LV_FS_RES_OK;
}
lv_fs_res_t seek_cb(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
    Cursor* c = static_cast<Cursor*>(f);
    size_t base = whence == LV_FS_SEEK_SET ? 0 : whence == LV_FS_SEEK_CUR ? c->position : g_size;
    c->position = whence == LV_FS_SEEK_END ? (pos > base ? 0 : base - pos) : base + pos;
    return LV_FS_RES_OK;
}
lv_fs_res_t tell_cb(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = (uint32_t)static_cast<Cursor*>(f)->position;
    return LV_FS_RES_OK;
}

void decode(const void* src, bool use_indexed) {
    lv_image_decoder_args_t args = {};
    args.no_cache = true;
    args.use_indexed = use_indexed;
    lv_image_decoder_dsc_t dsc;
    if(lv_image_decoder_open(&dsc, src, &args) != LV_RESULT_OK) return;
    if(!dsc.decoded && dsc.header.w && dsc.header.h) {
        lv_area_t full = {0, 0, dsc.header.w - 1, dsc.header.h - 1};
        lv_area_t part = {LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
        while(lv_image_decoder_get_area(&dsc, &full, &part) == LV_RESULT_OK) {
        }
    }
    lv_image_decoder_close(&dsc);
}

/* The library once for every input (its render thread is never given back): no input leaves
 * anything in it, since nothing decoded is cached. */
void start_library() {
    lvgl_test_library_start();
    lv_fs_drv_init(&g_drive);
    g_drive.letter = 'M';
    g_drive.open_cb = open_cb;
    g_drive.close_cb = close_cb;
    g_drive.read_cb = read_cb;
    g_drive.seek_cb = seek_cb;
    g_drive.tell_cb = tell_cb;
    lv_fs_drv_register(&g_drive);
    lv_bin_decoder_init();
}

void run(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    for(bool indexed : {false, true})
        decode("M:/input.image", indexed);
    if(size >= sizeof(lv_image_header_t)) {
        lv_image_dsc_t image = {};
        memcpy(&image.header, data, sizeof(image.header));
        image.data = data + sizeof(image.header);
        image.data_size = (uint32_t)(size - sizeof(image.header));
        /* Only a descriptor's magic marks it as one. */
        image.header.magic = LV_IMAGE_HEADER_MAGIC;
        for(bool indexed : {false, true})
            decode(&image, indexed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_setup(start_library);
    tizo_fuzz_run([&] { run(data, size); });
    return 0;
}
