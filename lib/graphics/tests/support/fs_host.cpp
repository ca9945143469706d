/*
 * Gives the library access to files and directories of the host through drive letters. Registering
 * a drive fills a callback table and stores the HostDrive in user_data, from which the open
 * callbacks take the root. They return a FILE or DIR pointer as the handle, which the library
 * passes to the other callbacks until the close callback ends it.
 */
#include "test_env.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>

namespace {

struct HostDrive {
    lv_fs_drv_t drv;
    std::string root;
};

// Owns the registered drives. The library keeps a pointer to drv, and holding the drives through
// unique_ptr keeps that address fixed when ownership moves into the map.
std::map<char, std::unique_ptr<HostDrive>> drives;

std::string full_path(lv_fs_drv_t* drv, const char* path)
{
    // Joins the strings without adding a separator: root /tmp/x and path a.bin give /tmp/xa.bin,
    // so one of them has to bring the slash.
    return static_cast<HostDrive*>(drv->user_data)->root + path;
}

void* open_cb(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode)
{
    const char* m = mode == LV_FS_MODE_RD ? "rb" : "r+b";
    return fopen(full_path(drv, path).c_str(), m);
}

lv_fs_res_t close_cb(lv_fs_drv_t*, void* f)
{
    return fclose(static_cast<FILE*>(f)) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t read_cb(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br)
{
    *br = (uint32_t)fread(buf, 1, btr, static_cast<FILE*>(f));
    // A short read at the end of the file is no error: with 10 bytes left and 16 asked for, br
    // becomes 10 and the result is OK.
    return ferror(static_cast<FILE*>(f)) ? LV_FS_RES_HW_ERR : LV_FS_RES_OK;
}

lv_fs_res_t write_cb(lv_fs_drv_t*, void* f, const void* buf, uint32_t btw, uint32_t* bw)
{
    *bw = (uint32_t)fwrite(buf, 1, btw, static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}

lv_fs_res_t seek_cb(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence)
{
    int w = whence == LV_FS_SEEK_SET ? SEEK_SET : whence == LV_FS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    return fseek(static_cast<FILE*>(f), (long)pos, w) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t tell_cb(lv_fs_drv_t*, void* f, uint32_t* pos)
{
    *pos = (uint32_t)ftell(static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}

void* dir_open_cb(lv_fs_drv_t* drv, const char* path)
{
    return opendir(full_path(drv, path).c_str());
}

lv_fs_res_t dir_read_cb(lv_fs_drv_t*, void* d, char* fn, uint32_t fn_len)
{
    for(;;) {
        dirent* e = readdir(static_cast<DIR*>(d));
        if(e == nullptr) {
            // An empty name together with OK is how the end of the directory is reported.
            fn[0] = '\0';
            return LV_FS_RES_OK;
        }
        if(strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        lv_strncpy(fn, e->d_name, fn_len);
        return LV_FS_RES_OK;
    }
}

lv_fs_res_t dir_close_cb(lv_fs_drv_t*, void* d)
{
    closedir(static_cast<DIR*>(d));
    return LV_FS_RES_OK;
}

} // namespace

void test_fs_register(char letter, const std::string& root)
{
    auto d = std::make_unique<HostDrive>();
    lv_fs_drv_init(&d->drv);
    d->root = root;
    d->drv.letter = letter;
    d->drv.open_cb = open_cb;
    d->drv.close_cb = close_cb;
    d->drv.read_cb = read_cb;
    d->drv.write_cb = write_cb;
    d->drv.seek_cb = seek_cb;
    d->drv.tell_cb = tell_cb;
    d->drv.dir_open_cb = dir_open_cb;
    d->drv.dir_read_cb = dir_read_cb;
    d->drv.dir_close_cb = dir_close_cb;
    d->drv.user_data = d.get();
    lv_fs_drv_register(&d->drv);
    drives[letter] = std::move(d);
}
