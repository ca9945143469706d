/* Private parts of the co-processor shell relay. */
#pragma once

#include <atomic>
#include <vector>

#include <cli.h>
#include <intercom.h>
#include <tizo.h>

#include "cli_intercom.h"

#define CLI_INTERCOM_QUEUE_DEPTH 4
#define CLI_INTERCOM_RX_STREAM_SIZE 4096
#define CLI_INTERCOM_DRAIN_CHUNK 126
#define CLI_INTERCOM_MAX_PAYLOAD 63
#define CLI_INTERCOM_SPAWN_TIMEOUT_MS 100
#define CLI_INTERCOM_DATA_TIMEOUT_MS 2000
#define CLI_INTERCOM_DISCONNECT_TIMEOUT_MS 100
#define CLI_INTERCOM_TX_WAIT_MS 100
#define CLI_INTERCOM_PROMPT "\r\n917>: "

/* Status byte of a channel 4 message: type * 64 + payload length. */
typedef enum {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

typedef enum {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
    CliIntercomInternalEventTypeMax = 5,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
    TizoApiLock api_lock;
    PipeSide* pipe;
    bool close_pipe_on_detach;
    CliIntercomSpawnStatus* status;
} CliIntercomInternalEvent;

struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    TizoMessageQueue* msg_queue;
    TizoStreamBuffer* intercom_rx_stream;
    TizoEventLoop* event_loop;
    PipeSide* own_pipe;
    bool close_pipe_on_detach;
    TizoThread* tx_thread;
    TizoSemaphore* tx_data_available;
    volatile bool tx_shutdown;
    /* The api locks of waiting joins, released when the session ends. */
    std::vector<TizoApiLock> join_locks;
    /* Read by the intercom receive thread. */
    std::atomic<bool> attached;
};

/* The channel 4 receive callback. */
void cli_intercom_receive(const uint8_t* data, size_t size, void* context);
/* Queues an event of the link or the protocol without ever waiting. */
void cli_intercom_signal(CliIntercom* cli, CliIntercomInternalEventType type);
