/* The Mivo application's scenes, in the order of MivoAppSceneId. Each scene's handlers run on the
 * application thread with the MivoApp as context; key and widget callbacks that a scene
 * registers run on the Gui thread and only queue scene events. */
#pragma once

#include <scene_manager.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoAppSceneIdStart = 0,
    MivoAppSceneIdOverview = 1,
    MivoAppSceneIdTimer = 2,
    MivoAppSceneIdNext = 3,
    MivoAppSceneIdProgress = 4,
    MivoAppSceneIdEnding = 5,
    MivoAppSceneIdFinish = 6,
    MivoAppSceneIdSetup = 7,
    MivoAppSceneIdSetupTimer = 8,
    MivoAppSceneIdSetupTheme = 9,
    MivoAppSceneIdSetupSmartHome = 10,
    MivoAppSceneIdShowTimer = 11,
    MivoAppSceneIdMax = 12,
} MivoAppSceneId;

/* Indexed by MivoAppSceneId. */
extern const SceneArray mivo_scenes[MivoAppSceneIdMax];

#ifdef __cplusplus
}
#endif
