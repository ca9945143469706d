/* The session of a packet-error-rate test on the co-processor's own command shell, shared by the
 * Bluetooth LE and Wi-Fi tests: a pipe thread that moves what the shell prints into a stream
 * buffer, and a worker that cuts it into lines and takes the test's counters from them. Commands
 * go to the shell from the application's thread. */
#pragma once

#include <atomic>

#include <cli_intercom.h>
#include <pipe.h>
#include <tizo.h>

#define RADIO_PER_STATS_COUNT 5
#define RADIO_PER_RX_SIZE 1024

/* One counter of a test: the key the co-processor prints before it, and its value. */
struct RadioPerStat {
    const char* key;
    std::atomic<int32_t> value;
};

/* Index 0, "start_app:", says the test application has started. */
enum : size_t { RadioPerStatStartApp = 0, RadioPerStatRssi = 4 };

typedef enum {
    RadioPerCliOk = 0,
    RadioPerCliShellTaken, /* another session holds the co-processor's shell */
    RadioPerCliShellTimeout, /* the co-processor did not take the session */
    RadioPerCliNoAnswer, /* the test application did not report its start in time */
    RadioPerCliBroken, /* the session ended under us */
} RadioPerCliResult;

struct RadioPerCliConfig {
    const char* tag; /* log tag of the session */
    const char* worker_name;
    const char* loop_name;
    const char* start_word; /* enters the test application */
    RadioPerStat* stats; /* RADIO_PER_STATS_COUNT, module-wide */
    /* Shows the counters; called from the worker and the application's thread. */
    void (*update)(void* app);
};

typedef struct CliCommandSlCli CliCommandSlCli;

/* Creates a session for app and enters the test application: the counters to 0, the threads
 * started, the start word sent, and up to 5 s for "start_app:" to become non-zero. Anything but
 * Ok leaves *session set when a session exists (NoAnswer, Broken), NULL otherwise. On the
 * application's thread. */
RadioPerCliResult radio_per_cli_create(const RadioPerCliConfig* config, void* app, CliCommandSlCli** session);
/* Ends the session: the worker and then the pipe thread are joined before it is freed. */
void radio_per_cli_destroy(CliCommandSlCli* session);
/* Sends text (a whole line with its "\r\n", not empty) to the shell and logs it at debug level.
 * False when the session has broken (the co-processor ended it). */
bool radio_per_cli_send(CliCommandSlCli* session, const char* text);
void radio_per_cli_reset_stats(const RadioPerCliConfig* config);
/* A text user's label for a result. */
const char* radio_per_cli_result_text(RadioPerCliResult result);

/* Takes one line of the shell's output: the key is the second word ("ble_per tx_dones: 5"), its
 * number the third; "rssi:" replaces its counter, the others add to theirs. True when the line
 * held one of the keys. Any thread. */
bool radio_per_cli_parse_msg(RadioPerStat* stats, TizoString* line);
