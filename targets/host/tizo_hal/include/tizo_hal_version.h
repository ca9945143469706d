/* The device's factory identity from the OTP blocks (hardware model and revision, USB MAC,
 * production and quality-control times, colour and region, signing key, signatures, the
 * chip's unique id), read once at early start. A block is valid when its used bytes are not
 * all 0xFF, its magic is 0x3713 and its index is its number; getters of an invalid block give
 * 0, NULL or "Unknown" (the hardware target: the firmware's own). Any thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tizo_hal_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIZO_HAL_OTP_MAGIC 0x3713u

typedef struct __attribute__((packed)) {
    uint16_t magic;
    uint8_t index;
    uint8_t version;
} TizoHalFlashOtpHeader;

typedef struct __attribute__((packed)) {
    TizoHalFlashOtpHeader header;
    uint32_t hw_timestamp;
    uint8_t u5_usb_mac[6];
    char hw_model[8];
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} Otp1Data;

typedef struct __attribute__((packed)) {
    TizoHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;
    uint8_t hw_color;
    uint8_t hw_region;
} Otp2Data;

typedef struct __attribute__((packed)) {
    TizoHalFlashOtpHeader header;
    uint8_t hw_otp3_curve;
    uint8_t hw_otp3_pkey[56];
} Otp3Data;

typedef struct __attribute__((packed)) {
    TizoHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[12];
    uint8_t hw_otp1_signature[56];
    uint8_t hw_otp2_signature[56];
} Otp4Data;

typedef enum {
    TizoHalVersionColorUnknown = 0,
    TizoHalVersionColorWhite = 1,
} TizoHalVersionColor;

typedef enum {
    TizoHalVersionKeyCurveNone = 0,
    TizoHalVersionKeyCurveSecp224r1 = 1,
} TizoHalVersionKeyCurve;

/* Early bring-up: the unique id, the four validity flags, the derived texts and MAC; logs
 * "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s". */
void tizo_hal_version_init(void);

uint8_t tizo_hal_version_get_hw_version(void);
uint8_t tizo_hal_version_get_hw_target(void);
uint8_t tizo_hal_version_get_hw_target_otp(void);
uint8_t tizo_hal_version_get_hw_body(void);
uint8_t tizo_hal_version_get_hw_connect(void);
uint32_t tizo_hal_version_get_hw_timestamp(void);
const char* tizo_hal_version_get_hw_version_code(void);
const char* tizo_hal_version_get_model_code(void);
const char* tizo_hal_version_get_name_ptr(void);
uint32_t tizo_hal_version_get_hw_timestamp_qc(void);
TizoHalVersionColor tizo_hal_version_get_hw_color(void);
uint8_t tizo_hal_version_get_hw_region(void);
TizoHalVersionKeyCurve tizo_hal_version_get_sign_curve(void);
const uint8_t* tizo_hal_version_get_sign_pubkey(void);
size_t tizo_hal_version_get_sign_pubkey_size(void);
const uint8_t* tizo_hal_version_get_otp_mcu_uid(void);
const uint8_t* tizo_hal_version_get_otp1_signature(void);
const uint8_t* tizo_hal_version_get_otp2_signature(void);
size_t tizo_hal_version_get_signature_size(void);
const uint8_t* tizo_hal_version_get_usb_mac(void);
const uint8_t* tizo_hal_version_uid(void);
size_t tizo_hal_version_uid_size(void);
bool tizo_hal_version_is_otp_valid(TizoHalFlashOtpBlock block);
/* Regulatory identification texts of the compliance page. */
const char* tizo_hal_version_get_fcc_id(void);
const char* tizo_hal_version_get_ic_id(void);

#ifdef __cplusplus
}
#endif
