/* The supervisor's instance, events and warning table, shared by its sources. */
#pragma once

#include <gui.h>
#include <intercom.h>
#include <label.h>
#include <power.h>
#include <storage.h>

#include "supervisor.h"

#define SUPERVISOR_TAG "Supervisor"

typedef enum : uint8_t {
    SupervisorWarningTypeBatteryNotReady = 0,
    SupervisorWarningTypeBatteryCritical = 1,
    SupervisorWarningTypeStorageNoPartitions = 2,
    SupervisorWarningTypeStorageNoBackup = 3,
    SupervisorWarningTypeStorageNoExternal = 4,
    SupervisorWarningTypeBatteryLow = 5,
    SupervisorWarningTypeIntercomError = 6,
    SupervisorWarningTypeCount = 7,
} SupervisorWarningType;

typedef enum : uint8_t {
    SupervisorEventTypeBatteryCriticalStart = 0,
    SupervisorEventTypeBatteryCriticalStop = 1,
    SupervisorEventTypeBatteryLowStart = 2,
    SupervisorEventTypeBatteryLowStop = 3,
    SupervisorEventTypeBatteryNotPresent = 4,
    SupervisorEventTypeBatteryPresent = 5,
    SupervisorEventTypeTickToDie = 6,
    SupervisorEventTypeIntercomStatusChanged = 7,
    SupervisorEventTypeOKPressed = 8,
    SupervisorEventTypeStorageMounted = 9,
} SupervisorEventType;

typedef struct {
    uint8_t type; /* SupervisorEventType */
    uint8_t status; /* IntercomStatus, for IntercomStatusChanged */
} SupervisorEvent;

typedef struct Supervisor Supervisor;
typedef void (*SupervisorOkCallback)(Supervisor* supervisor);

typedef struct {
    Gui* gui;
    Label* labels[GuiDisplayIdMax]; /* present only while a warning is shown */
    bool input_locked;
    SupervisorOkCallback ok_callback;
    uint32_t current_warnings; /* bit n: warning type n active; read atomically */
} SupervisorGui;

struct Supervisor {
    TizoEventLoop* event_loop;
    TizoMessageQueue* event_queue; /* 8 SupervisorEvent */
    TizoEventLoopTimer* battery_low_timer;
    TizoEventLoopTimer* battery_critical_timer;
    size_t battery_critical_counter;
    /* The link's outage: from its first error until the link has worked again for a while. */
    TizoEventLoopTimer* link_timer; /* every second while an outage lasts */
    uint8_t link_status; /* IntercomStatus, the last seen */
    bool link_ok;
    uint32_t link_ok_since;
    bool link_outage;
    uint32_t link_outage_since; /* moved on while the co-processor is in its boot loader */
    Power* power;
    Storage* storage;
    Intercom* intercom;
    SupervisorGui gui;
};

/* The warning shown: the active one with the lowest type, or SupervisorWarningTypeCount. */
SupervisorWarningType supervisor_shown_warning(SupervisorGui* gui);
/* Sets or clears the type's bit and shows the warning that wins, under gui_lock. */
void supervisor_update_warning(SupervisorGui* gui, SupervisorWarningType type, bool active);
/* Replaces the shown texts (the countdown, the progress of an OK action), under gui_lock. */
void supervisor_set_texts(SupervisorGui* gui, const char* front, const char* back);
/* The System-layer key callback: Gui thread under gui_lock. */
bool supervisor_input_callback(const InputEvent* event, void* context);

/* The OK actions of the storage warnings (on "Supervisor"; each ends in a reboot). */
void supervisor_ok_make_filesystems(Supervisor* supervisor);
void supervisor_ok_format_backup(Supervisor* supervisor);
void supervisor_ok_format_external(Supervisor* supervisor);
/* Queues an event; waits when the queue is full unless timeout is 0 (then false). */
bool supervisor_queue_event(Supervisor* supervisor, SupervisorEventType type, uint8_t status, uint32_t timeout);
