/*
 * Serves the current input bytes to the graphics library as a read-only file. memory_drive_set
 * stores their pointer and size in g_input, which all open files share without copying. Each open
 * allocates a Cursor holding just its own position, and close frees it.
 */
#include "memory_drive.h"

#include <cstring>

#include "lvgl.h"

namespace {

struct Input {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct Cursor {
    size_t position = 0;
};

Input g_input;
lv_fs_drv_t g_drive;

void* open_cb(lv_fs_drv_t*, const char*, lv_fs_mode_t mode)
{
    if(mode != LV_FS_MODE_RD) return nullptr;
    return new Cursor();
}

lv_fs_res_t close_cb(lv_fs_drv_t*, void* file)
{
    delete static_cast<Cursor*>(file);
    return LV_FS_RES_OK;
}

lv_fs_res_t read_cb(lv_fs_drv_t*, void* file, void* buf, uint32_t btr, uint32_t* br)
{
    Cursor* c = static_cast<Cursor*>(file);
    // Zero at or past the end, which seek allows, so the subtraction cannot wrap. With 10 bytes
    // and position 8, a request for 4 copies 2.
    size_t left = c->position < g_input.size ? g_input.size - c->position : 0;
    size_t n = btr < left ? btr : left;
    // An empty input may come with null data, which memcpy must not receive even for zero bytes.
    if(n) memcpy(buf, g_input.data + c->position, n);
    c->position += n;
    *br = (uint32_t)n;
    return LV_FS_RES_OK;
}

lv_fs_res_t seek_cb(lv_fs_drv_t*, void* file, uint32_t pos, lv_fs_whence_t whence)
{
    Cursor* c = static_cast<Cursor*>(file);
    size_t base = whence == LV_FS_SEEK_SET ? 0 : whence == LV_FS_SEEK_CUR ? c->position : g_input.size;
    c->position = base + pos;
    return LV_FS_RES_OK;
}

lv_fs_res_t tell_cb(lv_fs_drv_t*, void* file, uint32_t* pos)
{
    *pos = (uint32_t)static_cast<Cursor*>(file)->position;
    return LV_FS_RES_OK;
}

} // namespace

void memory_drive_set(const uint8_t* data, size_t size)
{
    // The drive is registered on the first call; later calls just replace the input.
    static bool initialised = false;
    if(!initialised) {
        lv_init();
        lv_fs_drv_init(&g_drive);
        g_drive.letter = 'M';
        g_drive.open_cb = open_cb;
        g_drive.close_cb = close_cb;
        g_drive.read_cb = read_cb;
        g_drive.seek_cb = seek_cb;
        g_drive.tell_cb = tell_cb;
        lv_fs_drv_register(&g_drive);
        initialised = true;
    }
    g_input.data = data;
    g_input.size = size;
}
