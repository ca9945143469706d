/* Fixtures for every test that needs files: eMMC images in a temporary folder and a runtime
 * with the storage service running on one of them, as the firmware brings it up. */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <storage.h>
#include <tizo_test.h>

namespace storage_test {

/* 1 GiB: a 256 MiB backup volume and a 767 MiB external one. */
constexpr uint32_t kSectors = 2097152;

/* The folder for this program's files, removed when it ends. */
const std::string& temp_dir();
/* A new image file named name in the folder: blank, or partitioned and formatted as the
 * firmware does it on a first boot (a copy of one made once per program). */
std::string make_image(const std::string& name, bool formatted = true, uint32_t sectors = kSectors);

/* Boots a runtime, starts "StorageSrv" on the image and runs body with the service's record.
 * The image stays attached to the simulated board until the next run. */
TizoTestResult run_storage(
    const std::string& image, const std::function<void(Storage*)>& body, TizoTestOptions options = {});

/* Runs fn on a new thread with application id appid and waits for it to end. */
void run_as(const char* appid, const std::function<void()>& fn);

/* Runs a shell command; its exit status, with its standard output and error in *out. */
int shell(const std::string& command, std::string* out = nullptr);
std::string quote(const std::string& text);

/* Whole-file helpers through the client (reads at most 64 KiB). */
bool write_text(Storage* storage, const std::string& path, const std::string& text);
std::string read_text(Storage* storage, const std::string& path);

/* Copies sectors [start, start + count) of an image into a new sparse file, for checkers that
 * take one volume. */
void extract(const std::string& image, uint64_t start, uint64_t count, const std::string& out);
/* First sector and sector count of MBR partition index (0-based) of an image. */
bool partition(const std::string& image, int index, uint64_t* start, uint64_t* count);

}
