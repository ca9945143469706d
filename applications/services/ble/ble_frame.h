/* The channel 5 wire: the frame header, its checks, and the service data pack. Pure functions on
 * byte buffers, shared by the service, the co-processor simulator and the fuzz target; they never
 * read outside the buffer they are given. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_FRAME_HEADER_SIZE 12
/* A whole message, header included, is shorter than 500 bytes in both directions. */
#define BLE_FRAME_MAX_SIZE 499
#define BLE_FRAME_MAX_DATA_SIZE (BLE_FRAME_MAX_SIZE - BLE_FRAME_HEADER_SIZE)
#define BLE_SERVICE_COUNT 5
/* The GetStatus and SetStatus payload: the status byte, the central's address text (18 bytes)
 * and whether it is bonded. A payload without the last byte means not bonded. */
#define BLE_STATUS_DATA_SIZE 20
#define BLE_STATUS_DATA_SIZE_UNBONDED 19

typedef enum : uint8_t {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum : uint8_t {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef enum : uint8_t {
    BleSystemCommandInit = 1,
    BleSystemCommandEnable = 2,
    BleSystemCommandDisable = 3,
    BleSystemCommandGetStatus = 4,
    BleSystemCommandSetStatus = 5,
    BleSystemCommandForgetPairing = 6,
    BleSystemCommandSetDeviceName = 7,
} BleSystemCommand;

typedef enum : uint8_t {
    BleServiceCommandInit = 1,
    BleServiceCommandRun = 2,
    BleServiceCommandUpdate = 3,
} BleServiceCommandEnum;

typedef enum : uint16_t {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexNordicUart = 2,
    BleServiceIndexHm10Uart = 3,
    BleServiceIndexDeviceEvents = 4,
} BleServiceIndex;

#pragma pack(push, 1)
typedef struct {
    uint8_t source;
    uint8_t frame_type;
    uint8_t command;
    uint8_t padding0;
    uint16_t service_index;
    uint8_t result;
    uint8_t padding1;
    uint32_t data_size;
} BleIntercomFrameHeader;
#pragma pack(pop)

typedef enum : uint8_t {
    BleFrameCheckOk = 0,
    BleFrameCheckTooShort = 1,
    BleFrameCheckTooLong = 2,
    BleFrameCheckSizeMismatch = 3,
    BleFrameCheckBadSource = 4,
    BleFrameCheckBadType = 5,
    BleFrameCheckBadCommand = 6,
    BleFrameCheckBadServiceIndex = 7,
} BleFrameCheck;

/* Whether size bytes are one whole frame: a header, data_size bytes after it and nothing more,
 * under 500 bytes, a known source and type, a command of that source, and for service frames a
 * service index below 5. */
BleFrameCheck ble_frame_check(const uint8_t* data, size_t size);
const char* ble_frame_check_get_text(BleFrameCheck check);
/* The header of a frame that passed the check (unaligned input is fine). */
BleIntercomFrameHeader ble_frame_get_header(const uint8_t* frame);
/* Writes a header and size bytes of data into out (room bytes); returns the frame's size, or 0
 * (nothing written) when it would not fit room or reach 500 bytes. */
size_t ble_frame_build(uint8_t* out, size_t room, BleIntercomFrameSource source, BleIntercomFrameType type, uint8_t command,
    uint16_t service_index, bool result, const void* data, size_t size);

/* The service data pack: char_count (1 byte), then per characteristic its index, its size (one
 * byte each) and the value. */
typedef void (*BlePackEntryCallback)(uint8_t index, const uint8_t* value, uint8_t size, void* context);
/* Calls back for each entry once the whole pack has been checked: char_count entries that fill
 * the buffer exactly. Returns the entry count, or -1 (no call made) for a pack that does not. */
int ble_pack_parse(const uint8_t* data, size_t size, BlePackEntryCallback callback, void* context);

/* Appends entries to a pack in a caller's buffer; refuses what would pass its room. */
typedef struct {
    uint8_t* buffer;
    size_t room;
    size_t size;
} BlePackWriter;
void ble_pack_begin(BlePackWriter* writer, uint8_t* buffer, size_t room);
/* False (pack unchanged) when the entry does not fit, or the pack holds 255 entries. */
bool ble_pack_add(BlePackWriter* writer, uint8_t index, const uint8_t* value, uint8_t size);

#ifdef __cplusplus
}
#endif
