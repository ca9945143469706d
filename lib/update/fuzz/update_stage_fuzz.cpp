/* Stage images and firmware images as a bundle brings them: any bytes, walked as both. */
#include <cstdint>

#include <tizo.h>
#include <tizo_fuzz.h>

#include "update_stage.h"

namespace {

bool count_step(const UpdateStageStep* step, void* context) {
    tizo_check(step->kind >= UpdateStageStepLog && step->kind <= UpdateStageStepInstallResources);
    ++*static_cast<size_t*>(context);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tizo_fuzz_run([&] {
        size_t steps = 0;
        if(update_stage_parse(data, size, count_step, &steps)) tizo_check(steps * UPDATE_STAGE_STEP_HEADER_SIZE <= size);
        UpdateFirmwareImage image;
        if(update_firmware_image_parse(data, size, &image)) {
            tizo_check(image.payload + image.payload_size == data + size);
        }
    });
    return 0;
}
