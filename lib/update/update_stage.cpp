#include "update_stage.h"

#include <cstdio>
#include <cstring>

namespace {

uint16_t u16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

const char* const kPartNames[UpdateStagePartCount] = {
    "format", "firmware", "radio", "application", "resources_unpacked", "resources", "resources_moving"};

bool known(uint8_t kind) {
    return kind >= UpdateStageStepLog && kind <= UpdateStageStepInstallResources;
}

} // namespace

extern "C" {

uint32_t update_crc32(uint32_t crc, const uint8_t* data, size_t size) {
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for(int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool update_stage_parse(const uint8_t* image, size_t size, UpdateStageStepCallback callback, void* context) {
    if(!image || size < UPDATE_STAGE_HEADER_SIZE || size > UPDATE_STAGE_SIZE_MAX) return false;
    if(memcmp(image, UPDATE_STAGE_MAGIC, 8) != 0 || u16(image + 8) != UPDATE_STAGE_FORMAT_VERSION) return false;
    uint16_t count = u16(image + 10);
    uint32_t body = u32(image + 12);
    if(body != size - UPDATE_STAGE_HEADER_SIZE) return false;
    /* The whole image first: a stage must not start steps it cannot finish reading. */
    size_t at = UPDATE_STAGE_HEADER_SIZE;
    for(uint16_t i = 0; i < count; i++) {
        if(size - at < UPDATE_STAGE_STEP_HEADER_SIZE) return false;
        uint16_t length = u16(image + at + 2);
        if(!known(image[at]) || image[at + 1] != 0 || size - at - UPDATE_STAGE_STEP_HEADER_SIZE < length) return false;
        at += UPDATE_STAGE_STEP_HEADER_SIZE + length;
    }
    if(at != size) return false;
    at = UPDATE_STAGE_HEADER_SIZE;
    for(uint16_t i = 0; i < count; i++) {
        UpdateStageStep step = {(UpdateStageStepKind)image[at], image + at + UPDATE_STAGE_STEP_HEADER_SIZE, u16(image + at + 2)};
        if(callback && !callback(&step, context)) return false;
        at += UPDATE_STAGE_STEP_HEADER_SIZE + step.size;
    }
    return true;
}

bool update_firmware_image_parse(const uint8_t* image, size_t size, UpdateFirmwareImage* out) {
    if(!image || !out || size < UPDATE_FIRMWARE_IMAGE_HEADER_SIZE) return false;
    if(memcmp(image, UPDATE_FIRMWARE_IMAGE_MAGIC, 8) != 0 || u16(image + 10) != 0) return false;
    uint16_t version_size = u16(image + 8);
    uint32_t payload_size = u32(image + 12);
    if(version_size == 0 || version_size > UPDATE_FIRMWARE_VERSION_SIZE_MAX) return false;
    if((uint64_t)UPDATE_FIRMWARE_IMAGE_HEADER_SIZE + version_size + payload_size != size) return false;
    const uint8_t* text = image + UPDATE_FIRMWARE_IMAGE_HEADER_SIZE;
    if(update_crc32(0, text, version_size + (size_t)payload_size) != u32(image + 16)) return false;
    for(uint16_t i = 0; i < version_size; i++) {
        if(text[i] < 0x20 || text[i] > 0x7E) return false;
    }
    memcpy(out->version, text, version_size);
    out->version[version_size] = 0;
    out->payload = text + version_size;
    out->payload_size = payload_size;
    return true;
}

const char* update_stage_part_name(UpdateStagePart part) {
    return part < UpdateStagePartCount ? kPartNames[part] : "";
}

UpdateStageParts update_stage_parts_parse(const char* text) {
    UpdateStageParts parts = 0;
    if(!text) return parts;
    while(*text) {
        const char* end = strchr(text, ',');
        const size_t length = end ? (size_t)(end - text) : strlen(text);
        for(uint8_t p = 0; p < UpdateStagePartCount; p++) {
            if(strlen(kPartNames[p]) == length && strncmp(kPartNames[p], text, length) == 0) parts |= 1u << p;
        }
        if(!end) break;
        text = end + 1;
    }
    return parts;
}

bool update_stage_parts_format(UpdateStageParts parts, char* out, size_t out_size) {
    if(!out || out_size == 0) return false;
    out[0] = 0;
    size_t used = 0;
    for(uint8_t p = 0; p < UpdateStagePartCount; p++) {
        if(!(parts & (1u << p))) continue;
        const int n = snprintf(out + used, out_size - used, "%s%s", used ? "," : "", kPartNames[p]);
        if(n < 0 || (size_t)n >= out_size - used) {
            out[used] = 0;
            return false;
        }
        used += (size_t)n;
    }
    return true;
}

} // extern "C"
