/*
 * Boots tests on storage images: run_with_storage makes a fresh image, hands it to run_on_image
 * and unlinks it afterwards, while run_on_image itself leaves the file for another boot.
 */
#include "settings_fixture.h"

#include <unistd.h>

#include <host_emmc.h>
#include <toolbox.h>

namespace settings_test {

std::string fresh_image() {
    // Counts over the whole process, so successive calls copy to case0.img, case1.img and so on.
    static int count = 0;
    return storage_test::make_image("case" + std::to_string(count++) + ".img");
}

TizoTestResult run_on_image(
    const std::string& image, const std::function<void(Storage*)>& body, TizoTestOptions options, const char* appid) {
    TizoTestResult result = storage_test::run_storage(
        image,
        [&](Storage* storage) {
            json_use_firmware_heap();
            storage_test::run_as(appid, [&] { body(storage); });
        },
        options);
    host_emmc_close();
    return result;
}

TizoTestResult run_with_storage(const std::function<void(Storage*)>& body, TizoTestOptions options) {
    const std::string image = fresh_image();
    TizoTestResult result = run_on_image(image, body, options);
    unlink(image.c_str());
    return result;
}

}
