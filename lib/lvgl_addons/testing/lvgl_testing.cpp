/*
 * Runs the graphics library inside a test: it starts and stops the library on the test runtime,
 * sends its log to the runtime's log and can serve drive C from a host folder. The drive is one
 * heap record shared by the callbacks through a global pointer, which is null until a test asks
 * for the drive. Start comes first, then the optional host drive, and stop ends the run and drops
 * the drive, so the next run registers a new one.
 */
#include "lvgl_testing.h"

#include <lvgl_osal.h>
#include <tizo.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>

namespace {

struct HostDrive {
    lv_fs_drv_t drv;
    std::string prefix;
    std::string dir;
    int opens;
};

HostDrive* drive = nullptr;

// Swaps the device prefix for the host folder: with prefix "/ext" and folder "/tmp/a",
// "/ext/x.font" becomes "/tmp/a/x.font". An empty result tells open_cb that the path lies outside
// the drive.
std::string host_path(const char* path) {
    if(strncmp(path, drive->prefix.c_str(), drive->prefix.size()) != 0) return "";
    return drive->dir + (path + drive->prefix.size());
}

void* open_cb(lv_fs_drv_t*, const char* path, lv_fs_mode_t mode) {
    std::string p = host_path(path);
    if(p.empty()) return nullptr;
    // Counted before fopen, so a path under the prefix counts even when the host file is missing.
    drive->opens++;
    return fopen(p.c_str(), mode == LV_FS_MODE_RD ? "rb" : "r+b");
}

lv_fs_res_t close_cb(lv_fs_drv_t*, void* f) {
    return fclose(static_cast<FILE*>(f)) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t read_cb(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    *br = (uint32_t)fread(buf, 1, btr, static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}

lv_fs_res_t seek_cb(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
    int w = whence == LV_FS_SEEK_SET ? SEEK_SET : whence == LV_FS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    return fseek(static_cast<FILE*>(f), (long)pos, w) == 0 ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t tell_cb(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = (uint32_t)ftell(static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}

void log_cb(lv_log_level_t level, const char* buf) {
    TizoLogLevel to = level == LV_LOG_LEVEL_ERROR ? TizoLogLevelError
                      : level == LV_LOG_LEVEL_WARN ? TizoLogLevelWarn
                                                   : TizoLogLevelInfo;
    std::string line(buf);
    // Drops the last character, where the library's log lines carry their line break.
    if(!line.empty()) line.pop_back();
    tizo_log_print_format(to, "Gui", "%s", line.c_str());
}

} // namespace

extern "C" lv_result_t __wrap_lv_thread_delete(lv_thread_t* thread) {
    /* The firmware never stops the library; a test does, once the thread has been told to end. */
    TizoThread* ending = static_cast<TizoThread*>(thread->handle);
    tizo_thread_join(ending);
    tizo_thread_free(ending);
    thread->handle = nullptr;
    return LV_RESULT_OK;
}

std::string lvgl_test_assets_dir() {
    return LVGL_TEST_ASSETS_DIR;
}

void lvgl_test_library_start() {
    // Goes before lv_init so that the library's first allocations already come from the runtime's
    // heap.
    lvgl_osal_set_heap_hooks();
    lv_log_register_print_cb(log_cb);
    lv_init();
    lv_tick_set_cb(tizo_get_tick);
    lv_delay_set_cb(tizo_delay_ms);
}

void lvgl_test_library_stop() {
    // Has to come before the delete, since the library holds a pointer to the driver record inside
    // drive.
    lv_deinit();
    lv_log_register_print_cb(nullptr);
    delete drive;
    drive = nullptr;
}

void lvgl_test_host_drive(const char* device_prefix, const std::string& host_dir) {
    /* The library keeps the registered record: a second call within a run changes it in place. */
    if(drive) {
        drive->prefix = device_prefix;
        drive->dir = host_dir;
        return;
    }
    // The parentheses zero the record first, so opens starts at 0; without them it would be
    // indeterminate.
    drive = new HostDrive();
    drive->prefix = device_prefix;
    drive->dir = host_dir;
    lv_fs_drv_init(&drive->drv);
    drive->drv.letter = 'C';
    drive->drv.open_cb = open_cb;
    drive->drv.close_cb = close_cb;
    drive->drv.read_cb = read_cb;
    drive->drv.seek_cb = seek_cb;
    drive->drv.tell_cb = tell_cb;
    lv_fs_drv_register(&drive->drv);
}

std::string lvgl_test_literal(const std::string& text) {
    std::string out;
    for(char c : text) {
        // Puts a backslash before each special character, so "a.b" becomes "a\.b" and the dot no
        // longer matches any character.
        if(strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

int lvgl_test_host_drive_opens() {
    return drive ? drive->opens : 0;
}
