/* Fixture of the toolbox tests that need files: a runtime with the storage service on a
 * formatted eMMC image in a temporary folder and JSON on the firmware heap as at start-up, and
 * the host side of the files for peers. */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <storage.h>
#include <storage_test_support.h>
#include <tizo_test.h>
#include <toolbox.h>

namespace toolbox_test {

using Bytes = std::vector<uint8_t>;

/* This program's folder, removed when it ends. */
using storage_test::temp_dir;

/* Boots a runtime with "StorageSrv" on a fresh copy of a formatted image and runs body with the
 * service. */
TizoTestResult run_with_storage(const std::function<void(Storage*)>& body, TizoTestOptions options = {});

/* A shell command's exit status, its standard output and error in *out. */
using storage_test::quote;
using storage_test::shell;

/* Whole files through the storage client. */
bool put_file(Storage* storage, const char* path, const Bytes& data);
Bytes get_file(Storage* storage, const char* path);
std::string get_text(Storage* storage, const char* path);

/* Whole files on the host. */
Bytes read_host_file(const std::string& path);
void write_host_file(const std::string& path, const Bytes& data);

}
