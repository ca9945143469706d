/* A runtime with the storage service on a freshly formatted eMMC image, JSON on the firmware
 * heap as at start-up, and a thread of a test application to create providers on (its "/data"
 * is "/ext/apps_data/settings_test"). */
#pragma once

#include <functional>
#include <string>

#include <storage.h>
#include <storage_test_support.h>
#include <tizo_test.h>

namespace settings_test {

constexpr const char* kAppId = "settings_test";
constexpr const char* kDataDir = "/ext/apps_data/settings_test";

/* A new copy of a formatted image; removed when the program ends. */
std::string fresh_image();
/* Boots, starts "StorageSrv" on the image and runs body on a thread with application id appid.
 * The image keeps what the body wrote, for the next boot. */
TizoTestResult run_on_image(const std::string& image, const std::function<void(Storage*)>& body,
    TizoTestOptions options = {}, const char* appid = kAppId);
/* The same on a fresh image. */
TizoTestResult run_with_storage(const std::function<void(Storage*)>& body, TizoTestOptions options = {});

using storage_test::read_text;
using storage_test::write_text;

}
