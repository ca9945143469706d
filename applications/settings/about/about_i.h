/* About's instance, texts and scenes, shared by its sources. */
#pragma once

#include <core/tizo_string.h>
#include <flex_layout.h>
#include <image.h>
#include <label.h>
#include <settings_frame.h>
#include <settings_views.h>

#include "about.h"

/* The maker's compliance page named on the regulatory page. */
#define ABOUT_COMPLIANCE_URL "https://mivo.example/compliance"
#define ABOUT_API_VERSION_MAJOR 17U
#define ABOUT_API_VERSION_MINOR 0U
#define ABOUT_API_VERSION_PATCH 0U

typedef enum : uint32_t {
    AboutSceneIdMain = 0,
    AboutSceneIdGeneral = 1,
    AboutSceneIdFirmware = 2,
    AboutSceneIdCompliance = 3,
    AboutSceneIdCount = 4,
} AboutSceneId;

typedef enum : uint32_t {
    AboutEventGeneral = 1,
    AboutEventFirmware = 2,
    AboutEventCompliance = 3,
} AboutEvent;

typedef struct {
    SettingsFrame frame; /* first: the scenes' context is the instance */
} About;

typedef struct {
    SettingsSubmenus menus;
    uint32_t menu_index;
} AboutSceneMain;

typedef struct {
    Label* info[2]; /* front, back */
    TizoString* text;
} AboutSceneText;
typedef AboutSceneText AboutSceneGeneral;
typedef AboutSceneText AboutSceneFirmware;

typedef struct {
    StatusView* front_status_view;
    FlexLayout* info_flex;
    Label* compliance_info_label;
    TizoString* compliance_info_str;
    Label* compliance_message_label;
    TizoString* compliance_message_str;
    FlexLayout* images_flex;
    Image* images[5];
} AboutSceneCompliance;

/* The page texts (captions in grey colour codes). */
void about_device_text(TizoString* text);
void about_firmware_text(TizoString* text);
/* Seconds as "Uptime" shows them: days, hours of the day, minutes of the hour. */
void about_uptime_text(TizoString* text, uint64_t seconds);
void about_compliance_texts(TizoString* info, TizoString* message);

extern const SceneArray about_scenes[AboutSceneIdCount];
