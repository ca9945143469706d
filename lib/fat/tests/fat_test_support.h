/* Test disks and helpers for the FAT layer's tests. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diskio.h"
#include "ff.h"

namespace fat_test {

/* A disk image file in the test's temporary directory, linked as a physical drive while the
 * object lives. Writes can be made to stop after a budget of sectors, like a power cut. */
class ImageDisk {
public:
    /* Creates a sparse image of sectors 512-byte sectors, or opens an existing one (sectors 0). */
    ImageDisk(const std::string& path, uint64_t sectors);
    ~ImageDisk();
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;

    const std::string& path() const { return path_; }
    BYTE pdrv() const { return pdrv_; }
    uint64_t sectors() const { return sectors_; }
    /* Lets budget more sectors be written, then fails every write (-1: no limit). */
    void cut_after(int64_t budget) { budget_ = budget; }
    /* At the cut the process kills itself with SIGKILL, as a power cut ends a device (for a
     * forked child). */
    void kill_at_cut(bool on) { kill_ = on; }
    bool was_cut() const { return cut_; }
    uint64_t sectors_written() const { return written_; }
    void set_ready(bool ready) { ready_ = ready; }
    void set_protected(bool on) { protected_ = on; }
    void fail_reads(bool on) { fail_reads_ = on; }

    DSTATUS status() const;
    DRESULT read(BYTE* buff, LBA_t sector, UINT count);
    DRESULT write(const BYTE* buff, LBA_t sector, UINT count);
    DRESULT ioctl(BYTE cmd, void* buff);

private:
    std::string path_;
    int fd_ = -1;
    uint64_t sectors_ = 0;
    BYTE pdrv_ = 0xFF;
    char drive_[4] = {};
    int64_t budget_ = -1;
    bool cut_ = false;
    bool kill_ = false;
    uint64_t written_ = 0;
    bool ready_ = true;
    bool protected_ = false;
    bool fail_reads_ = false;
};

/* The directory for this test program's files, emptied when the program ends. */
const std::string& temp_dir();
std::string temp_path(const std::string& name);

/* Runs a shell command; returns its exit status, with its standard output in *out. */
int run(const std::string& cmd, std::string* out = nullptr);
std::string quote(const std::string& s);

/* The clock get_fattime reports. */
void set_time(int year, int month, int day, int hour, int minute, int second);

std::vector<uint8_t> pattern(size_t size, uint32_t seed);
/* Writes data to a new file through the layer; FR_OK or the first failure. */
FRESULT write_file(const std::string& path, const std::vector<uint8_t>& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS);
/* Reads a whole file through the layer. */
FRESULT read_file(const std::string& path, std::vector<uint8_t>* data);
/* Names in a directory, in directory order. */
std::vector<std::string> list_dir(const std::string& path);

/* Copies sectors [start, start + count) of an image into a new sparse file (for checkers that
 * take a whole volume). */
void extract(const std::string& image, uint64_t start, uint64_t count, const std::string& out);

}
