/*
 * Bridges the graphics library's file calls to the storage service through one driver record whose
 * callbacks are filled in once and then registered. Opening a file or directory allocates a
 * storage File and hands it to the library as an opaque handle; the other callbacks get it back as
 * a void pointer, and the matching close callback closes and frees it. The Storage pointer travels
 * in the driver's user_data. A storage failure reaches the library as a null handle on open and as
 * a hardware error on close or seek.
 */
#include "lvgl_fs.h"

#include <lvgl.h>
#include <storage.h>
#include <tizo.h>

namespace {

Storage* storage_of(lv_fs_drv_t* drv) {
    return static_cast<Storage*>(drv->user_data);
}

File* file_of(void* file_p) {
    tizo_check(file_p);
    return static_cast<File*>(file_p);
}

lv_fs_res_t result(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

void* open_cb(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(storage_of(drv));
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        // The library gets no handle from a failed open and so never calls close_cb for it;
        // without this the File would leak.
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t close_cb(lv_fs_drv_t* drv, void* file_p) {
    UNUSED(drv);
    File* file = file_of(file_p);
    bool ok = storage_file_close(file);
    // Freed even when the close failed, so ok has to be taken first.
    storage_file_free(file);
    return result(ok);
}

lv_fs_res_t read_cb(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    UNUSED(drv);
    *br = (uint32_t)storage_file_read(file_of(file_p), buf, btr);
    return LV_FS_RES_OK;
}

lv_fs_res_t write_cb(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    UNUSED(drv);
    *bw = (uint32_t)storage_file_write(file_of(file_p), buf, btw);
    return LV_FS_RES_OK;
}

lv_fs_res_t seek_cb(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    UNUSED(drv);
    File* file = file_of(file_p);
    uint64_t target = 0;
    switch(whence) {
    case LV_FS_SEEK_SET:
        target = pos;
        break;
    case LV_FS_SEEK_CUR:
        target = storage_file_tell(file) + pos;
        break;
    case LV_FS_SEEK_END: {
        uint64_t size = storage_file_size(file);
        // The offset counts back from the end: with size 10, pos 2 gives 8. A pos of 11 gives 0
        // instead of wrapping below zero.
        target = pos > size ? 0 : size - pos;
        break;
    }
    default:
        target = 0;
        break;
    }
    return result(storage_file_seek(file, (uint32_t)target, true));
}

lv_fs_res_t tell_cb(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p) {
    UNUSED(drv);
    *pos_p = (uint32_t)storage_file_tell(file_of(file_p));
    return LV_FS_RES_OK;
}

void* dir_open_cb(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(storage_of(drv));
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

/* The library takes an empty name as the end of the directory. */
lv_fs_res_t dir_read_cb(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len) {
    UNUSED(drv);
    File* dir = file_of(rddir_p);
    if(fn_len == 0) return LV_FS_RES_INV_PARAM;
    // The storage call takes a 16-bit length; a plain cast would turn a buffer of 65536 bytes into
    // length 0.
    uint16_t length = fn_len > UINT16_MAX ? UINT16_MAX : (uint16_t)fn_len;
    if(storage_dir_read(dir, nullptr, fn, length)) return LV_FS_RES_OK;
    fn[0] = '\0';
    // FSE_NOT_EXIST after a failed read means that the entries have run out, which is a success
    // with an empty name.
    return storage_file_get_error(dir) == FSE_NOT_EXIST ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t dir_close_cb(lv_fs_drv_t* drv, void* rddir_p) {
    UNUSED(drv);
    File* dir = file_of(rddir_p);
    bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return result(ok);
}

} // namespace

extern "C" {

void lv_storage_driver_init(void) {
    /* The library keeps the record by pointer for as long as it runs. */
    lv_fs_drv_t* drv = static_cast<lv_fs_drv_t*>(tizo_malloc(sizeof(lv_fs_drv_t)));
    lv_fs_drv_init(drv);
    drv->letter = 'C';
    drv->cache_size = 0;
    drv->ready_cb = nullptr;
    drv->open_cb = open_cb;
    drv->close_cb = close_cb;
    drv->read_cb = read_cb;
    drv->write_cb = write_cb;
    drv->seek_cb = seek_cb;
    drv->tell_cb = tell_cb;
    drv->dir_open_cb = dir_open_cb;
    drv->dir_read_cb = dir_read_cb;
    drv->dir_close_cb = dir_close_cb;
    // Has to be set before the driver is registered, because the open callbacks read it through
    // storage_of.
    drv->user_data = tizo_record_open(RECORD_STORAGE);
    lv_fs_drv_register(drv);
}

} // extern "C"
