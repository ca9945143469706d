/* Storage throughput on the host target, the storage client against the medium it sits on: a
 * 16 MiB file (2 MiB in the short mode) written and read through the client on an eMMC image, and beside it, in the same
 * run and on the same image file, a loop of pread/pwrite in this process with the same chunks
 * and the same durability (the client's close reaches fdatasync; the loop ends in fdatasync).
 * Both reads start with the image dropped from the page cache, so they measure the medium's
 * path, not the cache's. Rounds alternate between the two; the medians are reported, and the
 * client-to-loop ratio as the median of the rounds' ratios with their spread (this host's load
 * moves it). Also
 * the time to list a directory of 1000 files. */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <host_emmc.h>
#include <storage.h>
#include <storage_test_support.h>
#include <tizo.h>
#include <tizo_test.h>

#include "bench_checks.h"
#include "bench_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t kFileSize = bench_size<size_t>(16u << 20, 2u << 20);
constexpr size_t kChunk = 64u << 10;
const int kRounds = bench_size(5, 3);
const int kListFiles = bench_size(1000, 100);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_second(double seconds) {
    return (double)kFileSize / (1u << 20) / seconds;
}

/* The client's rate over the loop's, round by round. */
std::vector<double> ratios(const std::vector<double>& client, const std::vector<double>& loop) {
    std::vector<double> r;
    for(size_t i = 0; i < client.size(); i++) r.push_back(client[i] / loop[i]);
    return r;
}

/* The largest share of the image found in the page cache right after a drop. */
double g_resident_after_drop = 0;

/* The share of the image's pages in the page cache, or -1 when it cannot be told. */
double resident_share(int fd) {
    size_t size = (size_t)storage_test::kSectors * 512;
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if(map == MAP_FAILED) return -1;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages((size + page - 1) / page);
    size_t resident = 0;
    if(mincore(map, size, pages.data()) == 0) {
        for(unsigned char p : pages) resident += p & 1;
    }
    munmap(map, size);
    return (double)resident / (double)pages.size();
}

/* Puts the image's dirty pages on the medium, then drops all its pages from the cache. */
bool drop_from_cache(int fd) {
    if(fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) return false;
    g_resident_after_drop = std::max(g_resident_after_drop, resident_share(fd));
    return true;
}

/* The loop on the image file, at a place no volume uses yet (its last 32 MiB: the file system
 * allocates from the front). */
struct MediumLoop {
    int fd;
    off_t offset = (off_t)storage_test::kSectors * 512 - (32 << 20);
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kChunk, 0x5A);

    bool write(double* rate) {
        Clock::time_point start = Clock::now();
        for(size_t done = 0; done < kFileSize; done += kChunk) {
            if(pwrite(fd, buffer.data(), kChunk, offset + (off_t)done) != (ssize_t)kChunk) return false;
        }
        if(fdatasync(fd) != 0) return false;
        *rate = mib_per_second(seconds_since(start));
        return true;
    }

    bool read(double* rate) {
        if(!drop_from_cache(fd)) return false;
        Clock::time_point start = Clock::now();
        for(size_t done = 0; done < kFileSize; done += kChunk) {
            if(pread(fd, buffer.data(), kChunk, offset + (off_t)done) != (ssize_t)kChunk) return false;
        }
        *rate = mib_per_second(seconds_since(start));
        return true;
    }
};

bool client_write(Storage* storage, const std::vector<uint8_t>& buffer, double* rate) {
    File* file = storage_file_alloc(storage);
    Clock::time_point start = Clock::now();
    bool ok = storage_file_open(file, "/ext/bench.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    for(size_t done = 0; ok && done < kFileSize; done += kChunk) {
        ok = storage_file_write(file, buffer.data(), kChunk) == kChunk;
    }
    ok = storage_file_close(file) && ok;
    *rate = mib_per_second(seconds_since(start));
    storage_file_free(file);
    return ok;
}

bool client_read(Storage* storage, int image_fd, std::vector<uint8_t>& buffer, double* rate) {
    if(!drop_from_cache(image_fd)) return false;
    File* file = storage_file_alloc(storage);
    Clock::time_point start = Clock::now();
    size_t read = 0;
    if(storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING)) {
        size_t n;
        while((n = storage_file_read(file, buffer.data(), kChunk)) > 0) read += n;
    }
    storage_file_close(file);
    *rate = mib_per_second(seconds_since(start));
    storage_file_free(file);
    return read == kFileSize;
}

/* The directory is made by the first round. */
bool list_directory(Storage* storage, double* ms) {
    static bool made = false;
    if(!made) {
        storage_common_mkdir(storage, "/ext/list");
        for(int i = 0; i < kListFiles; i++) {
            std::string name = "/ext/list/file " + std::to_string(i) + ".json";
            if(!storage_simply_write_entire_file(storage, name.c_str(), "{}", 2)) return false;
        }
        made = true;
    }
    File* file = storage_file_alloc(storage);
    Clock::time_point start = Clock::now();
    int listed = 0;
    if(storage_dir_open(file, "/ext/list")) {
        char name[256];
        FileInfo info;
        while(storage_dir_read(file, &info, name, sizeof(name))) listed++;
    }
    storage_dir_close(file);
    *ms = seconds_since(start) * 1000;
    storage_file_free(file);
    return listed == kListFiles;
}

} // namespace

int main() {
    std::string image = storage_test::make_image("bench.img", false);
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if(fd < 0) {
        perror(image.c_str());
        return 1;
    }
    MediumLoop loop{fd};
    std::vector<double> client_w, client_r, loop_w, loop_r, list_ms;
    bool ok = true;
    TizoTestOptions options;
    options.virtual_time = false;
    options.timeout_ms = 600000;
    options.log_level = TizoLogLevelWarn;
    TizoTestResult r = storage_test::run_storage(
        image,
        [&](Storage* storage) {
            std::vector<uint8_t> buffer(kChunk);
            for(size_t i = 0; i < buffer.size(); i++) buffer[i] = (uint8_t)(i * 13);
            for(int round = 0; ok && round < kRounds; round++) {
                double cw = 0, cr = 0, lw = 0, lr = 0, ms = 0;
                ok = client_write(storage, buffer, &cw) && loop.write(&lw) && client_read(storage, fd, buffer, &cr) &&
                     loop.read(&lr) && list_directory(storage, &ms);
                list_ms.push_back(ms);
                client_w.push_back(cw);
                client_r.push_back(cr);
                loop_w.push_back(lw);
                loop_r.push_back(lr);
            }
        },
        options);
    host_emmc_close();
    close(fd);
    if(!r.finished || !ok) {
        fprintf(stderr, "storage bench failed\n%s\n", r.log.c_str());
        return 1;
    }
    unsigned mib = (unsigned)(kFileSize >> 20);
    printf("storage: write %u MiB in 64 KiB chunks, then on the medium (fdatasync), medians of %d rounds:\n", mib, kRounds);
    printf("storage:   client %6.1f MiB/s   pwrite loop on the same image %6.1f MiB/s   client/loop %s\n",
        bench_median(client_w), bench_median(loop_w), bench_spread(ratios(client_w, loop_w), "%.2f").c_str());
    printf("storage: read %u MiB in 64 KiB chunks, image dropped from the page cache first (at most %.2f %% of it "
           "still cached), medians of %d rounds:\n",
        mib, 100.0 * g_resident_after_drop, kRounds);
    printf("storage:   client %6.1f MiB/s   pread loop on the same image  %6.1f MiB/s   client/loop %s\n",
        bench_median(client_r), bench_median(loop_r), bench_spread(ratios(client_r, loop_r), "%.2f").c_str());
    printf("storage: listing a directory of %d files through the client: %s ms\n", kListFiles,
        bench_spread(list_ms, "%.1f").c_str());
    return bench_checks_status();
}
