/*
 * Routes file and directory calls to the driver registered for a drive letter. Opening picks the
 * driver from the path, checks that it is ready and stores it with its handle in the caller's
 * object; later calls go through that stored driver. A null drv marks an object as not open, so
 * using one after a failed open or a close gives LV_FS_RES_INV_PARAM. A callback that the driver
 * leaves out is reported as not implemented.
 */
#include "../lv_global_i.h"

#include <cstring>

namespace {

/* Splits "X:rest" into the letter and the rest; other paths go to the default drive as they
 * are. */
char drive_of(const char* path, const char** rest)
{
    // Only a capital letter counts as a drive: "S:/a.txt" gives 'S' and "/a.txt", while "s:/a.txt"
    // goes whole to the default drive.
    if(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *rest = path + 2;
        return path[0];
    }
    *rest = path;
    return LV_FS_DEFAULT_DRIVE_LETTER;
}

/* The ready driver of path's drive, and the path on that drive. */
lv_fs_res_t ready_drive(const char* path, lv_fs_drv_t** drv, const char** rest)
{
    if(path == nullptr) return LV_FS_RES_INV_PARAM;
    *drv = lv_fs_get_drv(drive_of(path, rest));
    // An unknown drive and a drive that is not ready get different codes, so callers can tell them
    // apart.
    if(*drv == nullptr) return LV_FS_RES_NOT_EX;
    if((*drv)->ready_cb && !(*drv)->ready_cb(*drv)) return LV_FS_RES_HW_ERR;
    return LV_FS_RES_OK;
}

} // namespace

void lv_fs_core_deinit()
{
    // The list holds pointers to drivers owned by whoever registered them, so nothing is freed
    // here but the list entries.
    lv_global().fs_drivers.clear();
}

// Data is appended after what out already holds. On a failure partway, the chunks read so far stay
// in out, so the caller must check the result before using it.
bool lv_fs_read_all(const char* path, LvVector<uint8_t>& out)
{
    lv_fs_file_t f;
    if(lv_fs_open(&f, path, LV_FS_MODE_RD) != LV_FS_RES_OK) return false;
    /* The whole file lands in the heap: one that cannot fit is refused before reading. */
    uint32_t size = 0;
    // The size comes from seeking to the end and back. A driver without seek or tell skips this
    // block, and the check per chunk below limits the growth instead.
    if(lv_fs_seek(&f, 0, LV_FS_SEEK_END) == LV_FS_RES_OK && lv_fs_tell(&f, &size) == LV_FS_RES_OK &&
       lv_fs_seek(&f, 0, LV_FS_SEEK_SET) == LV_FS_RES_OK) {
        // The sum is made in 64 bits so that it cannot wrap. Existing content counts too, because
        // a growing vector allocates the new block before it gives up the old one.
        if(!lv_mem_can_allocate((uint64_t)out.size() + size)) {
            LV_LOG_WARN("lv_fs_read_all: %s (%lu bytes) does not fit in memory", path, (unsigned long)size);
            lv_fs_close(&f);
            return false;
        }
        out.reserve(out.size() + size);
    }
    uint8_t chunk[1024];
    bool ok = true;
    for(;;) {
        uint32_t br = 0;
        if(lv_fs_read(&f, chunk, sizeof(chunk), &br) != LV_FS_RES_OK) {
            ok = false;
            break;
        }
        /* A file that grows while it is read must not outgrow the check (what was reserved
         * above is already taken from the heap). */
        if(out.size() + br > out.capacity() && !lv_mem_can_allocate((uint64_t)out.size() + br)) {
            LV_LOG_WARN("lv_fs_read_all: %s does not fit in memory", path);
            ok = false;
            break;
        }
        out.insert(out.end(), chunk, chunk + br);
        // A short read is taken as the end of the file: 2500 bytes arrive as 1024, 1024 and 452. A
        // file of exactly 2048 bytes needs a third read that returns 0.
        if(br < sizeof(chunk)) break;
    }
    // The error exits of the loop arrive here as well, so the file is closed in each case.
    lv_fs_close(&f);
    return ok;
}

extern "C" {

void lv_fs_drv_init(lv_fs_drv_t* drv)
{
    // Call this before filling in the driver: it wipes the struct, and the null callbacks it
    // leaves are what the wrappers test for.
    lv_memzero(drv, sizeof(*drv));
}

// The pointer itself is stored, so the driver must outlive its registration. Registering a letter
// again replaces the earlier driver in its slot, which keeps letters unique.
void lv_fs_drv_register(lv_fs_drv_t* drv)
{
    LV_ASSERT_NULL(drv);
    LvGlobal& g = lv_global();
    if(drv->cache_size != 0) LV_LOG_WARN("lv_fs_drv_register: drive %c: no file cache is kept", drv->letter);
    for(auto& d : g.fs_drivers) {
        if(d->letter == drv->letter) {
            d = drv;
            return;
        }
    }
    g.fs_drivers.push_back(drv);
}

lv_fs_drv_t* lv_fs_get_drv(char letter)
{
    for(lv_fs_drv_t* d : lv_global().fs_drivers)
        if(d->letter == letter) return d;
    return nullptr;
}

bool lv_fs_is_ready(char letter)
{
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if(drv == nullptr) return false;
    // A driver without a ready_cb counts as ready.
    return drv->ready_cb == nullptr || drv->ready_cb(drv);
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode)
{
    // Cleared first, so that each failing return leaves an object that later calls recognise as
    // not open.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    const char* rest = nullptr;
    lv_fs_drv_t* drv = nullptr;
    lv_fs_res_t res = ready_drive(path, &drv, &rest);
    if(res != LV_FS_RES_OK) return res;
    if(drv->open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* f = drv->open_cb(drv, rest, mode);
    // Both null and -1 are accepted as a driver's way to report failure; the cause is not known,
    // hence the general code.
    if(f == nullptr || f == (void*)-1) return LV_FS_RES_UNKNOWN;
    file_p->file_d = f;
    file_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p)
{
    if(file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res = file_p->drv->close_cb ? file_p->drv->close_cb(file_p->drv, file_p->file_d) : LV_FS_RES_NOT_IMP;
    // The object is cleared even if the driver's close fails or is missing, so a second close
    // cannot pass the same handle on again.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br)
{
    uint32_t dummy = 0;
    // The count is optional for the caller, but the driver always gets a valid pointer. It is
    // zeroed before the checks, so an early error reports 0 bytes.
    if(br == nullptr) br = &dummy;
    *br = 0;
    if(file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw)
{
    uint32_t dummy = 0;
    if(bw == nullptr) bw = &dummy;
    *bw = 0;
    if(file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->write_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, bw);
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence)
{
    if(file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->seek_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

// Unlike the byte counts of read and write, pos is required. It reads 0 when the call fails before
// reaching the driver.
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos)
{
    *pos = 0;
    if(file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if(file_p->drv->tell_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

// Follows the same steps as opening a file, with the same failure codes and the same cleared
// object on failure.
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path)
{
    rddir_p->dir_d = nullptr;
    rddir_p->drv = nullptr;
    const char* rest = nullptr;
    lv_fs_drv_t* drv = nullptr;
    lv_fs_res_t res = ready_drive(path, &drv, &rest);
    if(res != LV_FS_RES_OK) return res;
    if(drv->dir_open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* d = drv->dir_open_cb(drv, rest);
    if(d == nullptr || d == (void*)-1) return LV_FS_RES_UNKNOWN;
    rddir_p->dir_d = d;
    rddir_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len)
{
    // The name is emptied up front, so a call that fails before the driver runs leaves an empty
    // string; a zero length leaves the buffer untouched.
    if(fn_len) fn[0] = '\0';
    if(rddir_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if(rddir_p->drv->dir_read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p)
{
    if(rddir_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res = rddir_p->drv->dir_close_cb ? rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d)
                                                  : LV_FS_RES_NOT_IMP;
    rddir_p->dir_d = nullptr;
    rddir_p->drv = nullptr;
    return res;
}

// Searches backwards and returns a pointer into fn, valid as long as fn is: "a.tar.gz" gives "gz".
// A separator ends the search, so the dot in "dir.d/file" is not taken for an extension.
const char* lv_fs_get_ext(const char* fn)
{
    size_t len = strlen(fn);
    for(size_t i = len; i > 0; i--) {
        char c = fn[i - 1];
        if(c == '.') return &fn[i];
        if(c == '/' || c == '\\' || c == ':') break;
    }
    return "";
}

} // extern "C"
