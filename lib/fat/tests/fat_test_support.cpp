/*
 * Puts disk image files under FatFs and gives the tests their file, clock and shell helpers. FatFs
 * calls the drv_ functions with a drive's lun, g_disks maps the lun to the live ImageDisk, and
 * that object does the file I/O and acts out cuts, write protection and read errors. The helpers
 * for whole files go through the mounted volume, while extract reads the image directly.
 */
#include "fat_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace fat_test {

namespace {

constexpr UINT kSS = 512;
// Indexed by lun and null where free. The callbacks below use the entry without a check, so a
// linked drive must have its object here.
ImageDisk* g_disks[FF_VOLUMES];
// FAT packs the year from 1980, month and day into the upper 16 bits; this is 1 January 2024,
// 00:00, or 0x58210000. It stands still until set_time, so repeated runs get the same timestamps.
DWORD g_time = DWORD(2024 - 1980) << 25 | DWORD(1) << 21 | DWORD(1) << 16;

DSTATUS drv_initialize(BYTE lun) {
    return g_disks[lun]->status();
}
DSTATUS drv_status(BYTE lun) {
    return g_disks[lun]->status();
}
DRESULT drv_read(BYTE lun, BYTE* buff, LBA_t sector, UINT count) {
    return g_disks[lun]->read(buff, sector, count);
}
DRESULT drv_write(BYTE lun, const BYTE* buff, LBA_t sector, UINT count) {
    return g_disks[lun]->write(buff, sector, count);
}
DRESULT drv_ioctl(BYTE lun, BYTE cmd, void* buff) {
    return g_disks[lun]->ioctl(cmd, buff);
}

const DiskioDriver kDriver = {drv_initialize, drv_status, drv_read, drv_write, drv_ioctl};

struct TempDir {
    std::string path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/fat_test.XXXXXX";
        if(!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() { run("rm -rf " + quote(path)); }
};

}

// C linkage gives this the plain global name FatFs links against, even though it is defined inside
// a namespace.
extern "C" DWORD get_fattime(void) {
    return g_time;
}

// A nonzero size creates or empties the file and extends it without writing data. Zero opens an
// existing file and takes the size from its length, with a partial last sector dropped: 1000 bytes
// count as 1 sector.
ImageDisk::ImageDisk(const std::string& path, uint64_t sectors) : path_(path), sectors_(sectors) {
    fd_ = open(path.c_str(), sectors ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0644);
    if(fd_ < 0) throw std::runtime_error("open " + path);
    if(sectors) {
        if(ftruncate(fd_, off_t(sectors * kSS)) != 0) throw std::runtime_error("ftruncate");
    } else {
        sectors_ = uint64_t(lseek(fd_, 0, SEEK_END)) / kSS;
    }
    BYTE lun = 0;
    while(lun < FF_VOLUMES && g_disks[lun]) lun++;
    if(lun == FF_VOLUMES) throw std::runtime_error("no free drive");
    g_disks[lun] = this;
    if(FATFS_LinkDriverEx(&kDriver, drive_, lun) != 0) throw std::runtime_error("link");
    pdrv_ = BYTE(drive_[0] - '0');
}

ImageDisk::~ImageDisk() {
    // Unlinked before the slot is cleared, so no callback can arrive for a null entry.
    FATFS_UnLinkDriver(drive_);
    for(ImageDisk*& d : g_disks) {
        if(d == this) d = nullptr;
    }
    close(fd_);
}

DSTATUS ImageDisk::status() const {
    return DSTATUS((ready_ ? 0 : STA_NOINIT) | (protected_ ? STA_PROTECT : 0));
}

DRESULT ImageDisk::read(BYTE* buff, LBA_t sector, UINT count) {
    if(!ready_) return RES_NOTRDY;
    // The sum is made in 64 bits, so a high sector number cannot wrap round and pass the range
    // check.
    if(fail_reads_ || sector + uint64_t(count) > sectors_) return RES_ERROR;
    ssize_t n = pread(fd_, buff, size_t(count) * kSS, off_t(sector) * kSS);
    return n == ssize_t(count * kSS) ? RES_OK : RES_ERROR;
}

// A write that crosses the budget is torn, not dropped: with budget 3 and count 8, three sectors
// reach the file, the budget becomes 0 and the call fails. A write that exactly uses up the budget
// succeeds, and the cut comes with the next one.
DRESULT ImageDisk::write(const BYTE* buff, LBA_t sector, UINT count) {
    if(!ready_) return RES_NOTRDY;
    if(protected_) return RES_WRPRT;
    if(sector + uint64_t(count) > sectors_) return RES_ERROR;
    UINT allowed = count;
    if(budget_ >= 0 && int64_t(count) > budget_) {
        allowed = UINT(budget_);
        cut_ = true;
    }
    if(allowed) {
        ssize_t n = pwrite(fd_, buff, size_t(allowed) * kSS, off_t(sector) * kSS);
        if(n != ssize_t(allowed * kSS)) return RES_ERROR;
        written_ += allowed;
        if(budget_ >= 0) budget_ -= allowed;
    }
    // Comes after pwrite, so the sectors within the budget are in the file when the process dies.
    if(cut_ && kill_) raise(SIGKILL);
    return allowed == count ? RES_OK : RES_ERROR;
}

DRESULT ImageDisk::ioctl(BYTE cmd, void* buff) {
    if(!ready_) return RES_NOTRDY;
    switch(cmd) {
    // Fails after the cut only while a limit is set. cut_ stays true, so without the budget test
    // syncs would go on failing after cut_after(-1).
    case CTRL_SYNC: return (cut_ && budget_ >= 0) ? RES_ERROR : RES_OK;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = LBA_t(sectors_); return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = kSS; return RES_OK;
    // Erase block size in sectors: 512 sectors are 256 KiB.
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 512; return RES_OK;
    default: return RES_PARERR;
    }
}

const std::string& temp_dir() {
    static TempDir dir;
    return dir.path;
}

std::string temp_path(const std::string& name) {
    return temp_dir() + "/" + name;
}

// Standard error is merged into the text. Returns -1 if the shell cannot be started or ends by a
// signal.
int run(const std::string& cmd, std::string* out) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if(!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if(out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes for the shell; a quote inside closes the string, adds an escaped one and reopens
// it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for(char c : s) {
        if(c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

void set_time(int year, int month, int day, int hour, int minute, int second) {
    // FAT time counts in steps of two seconds, so 59 is stored as 29 and reads back as 58.
    g_time = DWORD(year - 1980) << 25 | DWORD(month) << 21 | DWORD(day) << 16 | DWORD(hour) << 11 |
             DWORD(minute) << 5 | DWORD(second / 2);
}

// The same seed gives the same bytes, and a shorter size gives a prefix of a longer one.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    for(auto& b : v) b = uint8_t(rng());
    return v;
}

FRESULT write_file(const std::string& path, const std::vector<uint8_t>& data, BYTE mode) {
    FIL f;
    FRESULT res = f_open(&f, path.c_str(), mode);
    if(res != FR_OK) return res;
    UINT bw = 0;
    res = f_write(&f, data.data(), UINT(data.size()), &bw);
    FRESULT cres = f_close(&f);
    // On a full volume f_write returns FR_OK with a short count, so that case is turned into an
    // error here.
    if(res == FR_OK && bw != data.size()) res = FR_DENIED;
    return res != FR_OK ? res : cres;
}

FRESULT read_file(const std::string& path, std::vector<uint8_t>* data) {
    FIL f;
    FRESULT res = f_open(&f, path.c_str(), FA_READ);
    if(res != FR_OK) return res;
    // data is left as it was if the open fails; from here on it has the file's size, even when the
    // read fails.
    data->assign(size_t(f_size(&f)), 0);
    UINT br = 0;
    res = f_read(&f, data->data(), UINT(data->size()), &br);
    f_close(&f);
    if(res == FR_OK && br != data->size()) res = FR_INT_ERR;
    return res;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR d;
    if(f_opendir(&d, path.c_str()) != FR_OK) return names;
    FILINFO fi;
    while(f_readdir(&d, &fi) == FR_OK && fi.fname[0]) names.push_back(fi.fname);
    f_closedir(&d);
    return names;
}

void extract(const std::string& image, uint64_t start, uint64_t count, const std::string& out) {
    int in = open(image.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(o, 0);
    // Sets the full length first, so the holes skipped below read as zeros.
    ASSERT_EQ(ftruncate(o, off_t(count * kSS)), 0);
    /* Only the parts of the sparse image that hold data are copied. */
    const off_t begin = off_t(start * kSS), end = off_t((start + count) * kSS);
    std::vector<uint8_t> buf(1 << 20);
    for(off_t pos = begin; pos < end;) {
        off_t data = lseek(in, pos, SEEK_DATA);
        // lseek fails when no data follows pos, which is the normal end for an image with an empty
        // tail.
        if(data < 0 || data >= end) break;
        off_t hole = std::min<off_t>(lseek(in, data, SEEK_HOLE), end);
        for(off_t at = data; at < hole;) {
            size_t n = size_t(std::min<off_t>(hole - at, off_t(buf.size())));
            ASSERT_EQ(pread(in, buf.data(), n, at), ssize_t(n));
            ASSERT_EQ(pwrite(o, buf.data(), n, at - begin), ssize_t(n));
            at += off_t(n);
        }
        pos = hole;
    }
    close(in);
    close(o);
}

}
